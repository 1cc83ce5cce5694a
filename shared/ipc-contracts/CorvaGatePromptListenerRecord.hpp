#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <tuple>

#include "foundation/Fields.hpp"
#include "foundation/Json.hpp"
#include "foundation/RawValueEnum.hpp"
#include "foundation/Text.hpp"

namespace corvagate {

// The transport a listener serves, as named in the agent's manifest.
enum class CorvaGatePromptBridgeTransportKind {
    fileRequestResponse,  // request and response files in two directories
    machServiceXPC,       // a named interprocess service
};

template <>
struct RawValueCases<CorvaGatePromptBridgeTransportKind> {
    using K = CorvaGatePromptBridgeTransportKind;
    static constexpr std::array cases{
        RawValueCase<K>{K::fileRequestResponse, "fileRequestResponse"},
        RawValueCase<K>{K::machServiceXPC, "machServiceXPC"},
    };
};

// The agent's published manifest ("CorvaGatePromptAgent.endpoint"). Whether a record can be used is
// the endpoint store's decision (CorvaGatePromptEndpointStore::isUsable), not this type's.
struct CorvaGatePromptListenerRecord {
    CorvaGatePromptBridgeTransportKind transport = CorvaGatePromptBridgeTransportKind::machServiceXPC;
    std::optional<Text> machServiceName{};
    std::optional<Text> requestsDirectoryPath{};
    std::optional<Text> responsesDirectoryPath{};
    std::optional<Text> sessionIdentifier{};  // informative only; never decides anything

    // Service transport with the given name, every other field absent.
    static CorvaGatePromptListenerRecord machServiceRecord(Text machServiceName);
    // File transport with the two directories; no service name.
    static CorvaGatePromptListenerRecord fileRequestResponseRecord(
        Text requestsDirectoryPath, Text responsesDirectoryPath, std::optional<Text> sessionIdentifier = std::nullopt);

    // The paths as directory paths, unchanged: no trimming, no existence or emptiness test.
    std::optional<std::filesystem::path> requestsDirectoryURL() const;
    std::optional<std::filesystem::path> responsesDirectoryURL() const;

    friend bool operator==(const CorvaGatePromptListenerRecord&, const CorvaGatePromptListenerRecord&) = default;

    static constexpr auto fields() {
        using R = CorvaGatePromptListenerRecord;
        return std::tuple{
            field("transport", &R::transport),
            field("machServiceName", &R::machServiceName),
            field("requestsDirectoryPath", &R::requestsDirectoryPath),
            field("responsesDirectoryPath", &R::responsesDirectoryPath),
            field("sessionIdentifier", &R::sessionIdentifier),
        };
    }
};

// Writing: "transport" always, the other keys only when present. Reading accepts a bare JSON string
// (a service record of that name) or an object whose keys are all optional: without "transport"
// the kind is the file transport when a directory path is there, else the service transport; a
// service record without a name gets the default service name, a file record gets the empty text
// for a missing directory path. A key of the wrong JSON type or an unknown transport text fails.
template <>
struct JsonCoder<CorvaGatePromptListenerRecord> {
    static Json encode(const CorvaGatePromptListenerRecord& value) { return encodeFields(value); }
    static CorvaGatePromptListenerRecord decode(const JsonIn& in);
};

}  // namespace corvagate
