#include "process-tagging/ObservedProcessNode.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "platform/process/ProcessAuditToken.hpp"

namespace corvagate::ObservedProcessNode {

namespace {

AuditToken bytesOf(const platform::EndpointSecurityAuditToken& token) { return AuditToken(token.begin(), token.end()); }

std::string lowerHex(const platform::EndpointSecurityCodeDirectoryHash& hash) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(hash.size() * 2);
    for (const std::uint8_t byte : hash) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

// Keeps at most argumentByteLimit bytes of the arguments (an argument that crosses the limit cut at
// a character boundary) and says so in one more element.
void capArguments(std::vector<Text>& arguments) {
    std::size_t total = 0;
    for (const Text& argument : arguments) total += argument.view().size();
    if (total <= argumentByteLimit) return;

    std::vector<Text> kept;
    std::size_t left = argumentByteLimit;
    for (const Text& argument : arguments) {
        if (argument.view().size() <= left) {
            left -= argument.view().size();
            kept.push_back(argument);
            continue;
        }
        const std::string_view bytes = argument.view();
        std::size_t end = left;
        while (end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) --end;
        if (end > 0) kept.emplace_back(std::string(bytes.substr(0, end)));
        break;
    }
    std::size_t keptBytes = 0;
    for (const Text& argument : kept) keptBytes += argument.view().size();
    kept.emplace_back("[arguments cut after " + std::to_string(keptBytes) + " of " + std::to_string(total) + " bytes]");
    arguments = std::move(kept);
}

}  // namespace

ProcessNode untagged(const platform::EndpointSecurityProcess& process, Timestamp observedAt,
                     std::uint32_t messageVersion, std::vector<Text> argv, std::optional<Text> cwd,
                     std::optional<Text> scriptPath) {
    ProcessIdentity identity;
    identity.pid = static_cast<std::int32_t>(platform::ProcessAuditToken::fromBytes(process.auditToken)->pid);
    identity.auditToken = bytesOf(process.auditToken);
    identity.executablePath = process.executable ? string(process.executable->path) : Text{};
    identity.signingID = string(process.signingID);
    identity.teamID = string(process.teamID);
    identity.cdHash = lowerHex(process.cdHash);
    if (messageVersion >= 2) identity.tty = nonEmptyPath(process.tty);
    identity.cwd = std::move(cwd);
    identity.argv = std::move(argv);
    identity.scriptPath = std::move(scriptPath);
    if (messageVersion >= 4) {
        identity.parentAuditToken = bytesOf(process.parentAuditToken);
        identity.responsibleAuditToken = bytesOf(process.responsibleAuditToken);
    }
    identity.launchTime = messageVersion >= 3 ? Timestamp{std::chrono::duration_cast<Timestamp::duration>(
                                                    std::chrono::seconds{process.startTime.seconds} +
                                                    std::chrono::microseconds{process.startTime.microseconds})}
                                              : observedAt;

    ProcessNode node;
    node.parentAuditToken = identity.parentAuditToken;
    node.identity = std::move(identity);
    node.state = ProcessState::running;
    return node;
}

ProcessNode tagged(const ProcessNode& node, const ProcessTagger& tagger) {
    ProcessNode result = tagger.tag(node).node;
    capArguments(result.identity.argv);
    return result;
}

std::vector<Text> execArguments(const platform::EndpointSecurityExecEvent& event) {
    std::vector<Text> arguments;
    const std::size_t count = platform::execArgumentCount(event);
    arguments.reserve(count);
    for (std::size_t index = 0; index < count; ++index)
        arguments.push_back(string(platform::execArgument(event, index)));
    return arguments;
}

Text string(const platform::EndpointSecurityStringToken& token) {
    if (!token.data || token.data->empty() || !isValidUtf8(*token.data)) return Text{};
    return Text(*token.data);
}

std::optional<Text> nonEmptyPath(const std::optional<platform::EndpointSecurityFile>& file) {
    if (!file) return std::nullopt;
    Text text = string(file->path);
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace corvagate::ObservedProcessNode
