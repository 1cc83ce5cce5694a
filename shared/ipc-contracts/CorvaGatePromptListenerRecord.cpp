/*
 * Builds listener records for the two transports and decodes them from the manifest's JSON.
 * Decoding settles the transport first and then fills in what that transport lacks, so later code
 * finds its fields present, though perhaps blank. Whether the values are good enough is left to
 * the endpoint store's usability test.
 */
#include "ipc-contracts/CorvaGatePromptListenerRecord.hpp"

#include <utility>

#include "ipc-contracts/CorvaGatePromptEndpointStore.hpp"

namespace corvagate {
namespace {

// Keeps absent and empty apart: no text gives no path, while an empty text gives an empty path. A
// decoded file record that lacked a directory thus yields an empty path here, so having a value
// does not show that the path can be used.
std::optional<std::filesystem::path> directoryPath(const std::optional<Text>& path) {
    if (!path) return std::nullopt;
    return std::filesystem::path(path->str());
}

}  // namespace

CorvaGatePromptListenerRecord CorvaGatePromptListenerRecord::machServiceRecord(Text machServiceName) {
    CorvaGatePromptListenerRecord record;
    record.transport = CorvaGatePromptBridgeTransportKind::machServiceXPC;
    record.machServiceName = std::move(machServiceName);
    return record;
}

// Takes the texts as they are. A blank directory still produces a record, which isUsable then
// refuses.
CorvaGatePromptListenerRecord CorvaGatePromptListenerRecord::fileRequestResponseRecord(
    Text requestsDirectoryPath, Text responsesDirectoryPath, std::optional<Text> sessionIdentifier) {
    CorvaGatePromptListenerRecord record;
    record.transport = CorvaGatePromptBridgeTransportKind::fileRequestResponse;
    record.requestsDirectoryPath = std::move(requestsDirectoryPath);
    record.responsesDirectoryPath = std::move(responsesDirectoryPath);
    record.sessionIdentifier = std::move(sessionIdentifier);
    return record;
}

std::optional<std::filesystem::path> CorvaGatePromptListenerRecord::requestsDirectoryURL() const {
    return directoryPath(requestsDirectoryPath);
}

std::optional<std::filesystem::path> CorvaGatePromptListenerRecord::responsesDirectoryURL() const {
    return directoryPath(responsesDirectoryPath);
}

CorvaGatePromptListenerRecord JsonCoder<CorvaGatePromptListenerRecord>::decode(const JsonIn& in) {
    using Kind = CorvaGatePromptBridgeTransportKind;
    // A bare string is the short form of a service record.
    if (in.raw().is_string()) return CorvaGatePromptListenerRecord::machServiceRecord(Text(in.asString()));

    // Read in this order so that the first bad key named in the error is the same on every reader.
    const auto transport = in.get<std::optional<Kind>>("transport");
    auto requests = in.get<std::optional<Text>>("requestsDirectoryPath");
    auto responses = in.get<std::optional<Text>>("responsesDirectoryPath");
    auto service = in.get<std::optional<Text>>("machServiceName");
    auto session = in.get<std::optional<Text>>("sessionIdentifier");

    CorvaGatePromptListenerRecord record;
    // A transport that is named wins, even if directory paths are present. Without one, a single
    // path is enough for the file transport: {"requestsDirectoryPath":"/r"} becomes a file record,
    // and {} a service record.
    record.transport = transport.value_or(requests || responses ? Kind::fileRequestResponse : Kind::machServiceXPC);
    record.machServiceName = std::move(service);
    record.requestsDirectoryPath = std::move(requests);
    record.responsesDirectoryPath = std::move(responses);
    record.sessionIdentifier = std::move(session);
    // Defaults are filled in after the choice above, because an empty text put into a path earlier
    // would count as present and turn a service record into a file record.
    switch (record.transport) {
        case Kind::machServiceXPC:
            // The default stands in for an absent name, not for a blank one, which is kept and
            // later refused by isUsable.
            if (!record.machServiceName) {
                record.machServiceName = Text(CorvaGatePromptEndpointStore::defaultMachServiceName);
            }
            break;
        case Kind::fileRequestResponse:
            // With just "/r" given for requests, responses becomes the empty text. The record
            // decodes, and loadPublished reports it as invalid rather than unreadable.
            if (!record.requestsDirectoryPath) record.requestsDirectoryPath = Text();
            if (!record.responsesDirectoryPath) record.responsesDirectoryPath = Text();
            break;
    }
    return record;
}

}  // namespace corvagate
