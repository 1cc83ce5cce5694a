#include "process-tagging/ObservedProcessNode.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/process/ProcessAuditToken.hpp"

namespace corvagate::ObservedProcessNode {

namespace {

AuditToken bytesOf(const platform::EndpointSecurityAuditToken& token) { return AuditToken(token.begin(), token.end()); }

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
    identity.cdHash = codeDirectoryHash(process.cdHash);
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

Text codeDirectoryHash(const platform::EndpointSecurityCodeDirectoryHash& hash) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(hash.size() * 2);
    for (const std::uint8_t byte : hash) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return Text(std::move(text));
}

ProcessNode tagged(const ProcessNode& node, const ProcessTagger& tagger) { return tagger.tag(node).node; }

std::vector<Text> execArguments(const platform::EndpointSecurityExecEvent& event) {
    const auto sizeOf = [](const platform::EndpointSecurityStringToken& token) {
        return token.data ? token.data->size() : std::size_t{0};
    };
    const std::size_t count = platform::execArgumentCount(event);
    std::vector<Text> arguments;
    std::size_t left = argumentByteLimit;
    std::size_t index = 0;
    for (; index < count; ++index) {
        const auto& argument = platform::execArgument(event, index);
        const std::size_t bytes = sizeOf(argument) + 1;  // with its NUL
        if (bytes > left) break;
        left -= bytes;
        arguments.push_back(string(argument));
    }
    if (index == count && !event.argumentAreaBytes) return arguments;

    std::uint64_t whole = argumentByteLimit - left;
    for (std::size_t rest = index; rest < count; ++rest) whole += sizeOf(platform::execArgument(event, rest)) + 1;
    if (event.argumentAreaBytes) whole = *event.argumentAreaBytes;
    std::size_t kept = argumentByteLimit - left;
    if (index < count) {
        // The argument that crosses the limit keeps what fits, up to a character boundary.
        const auto& crossing = platform::execArgument(event, index).data;
        const std::string_view bytes = crossing ? std::string_view(*crossing) : std::string_view();
        std::size_t end = std::min(left, bytes.size());
        while (end > 0 && end < bytes.size() && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) --end;
        if (end > 0) {
            const std::string_view piece = bytes.substr(0, end);
            arguments.push_back(isValidUtf8(piece) ? Text(piece) : Text());
            kept += end;
        }
    }
    if (whole <= kept) return arguments;
    arguments.emplace_back("[arguments cut after " + std::to_string(kept) + " of " + std::to_string(whole) + " bytes]");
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
