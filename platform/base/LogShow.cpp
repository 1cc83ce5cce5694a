/*
 * Turns a unit's journal into compact lines in two steps. show() runs journalctl through the
 * command runner and gives up on a failed launch, a nonzero exit or too much output;
 * compactLines() then takes the JSON one entry per line, in the order given. An entry that cannot
 * be parsed, lacks a needed field or does not carry the wanted subsystem and category is skipped,
 * so one bad entry does not cost the rest.
 */
#include "platform/base/LogShow.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "foundation/FixedPatternDateFormat.hpp"
#include "foundation/Json.hpp"
#include "foundation/NumberParsing.hpp"
#include "foundation/Text.hpp"

namespace corvagate::platform {

namespace {

// A journal field as text: a string, or the array of bytes the journal gives for one that is not
// UTF-8 (repaired to U+FFFD).
std::optional<std::string> fieldText(const Json& entry, const char* name) {
    const auto found = entry.find(name);
    if (found == entry.end()) return std::nullopt;
    if (found->is_string()) return found->get<std::string>();
    if (!found->is_array()) return std::nullopt;
    std::string bytes;
    for (const auto& byte : *found) {
        // One element that is not a number from 0 to 255 voids the whole field, not just that
        // byte.
        if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255) return std::nullopt;
        bytes.push_back(static_cast<char>(byte.get<std::uint64_t>()));
    }
    return repairUtf8(bytes);
}

// The message of a line the log sink wrote for the subsystem and category: "<time> <level>
// <subsystem> <category>: <message>".
std::optional<std::string_view> sinkMessage(std::string_view text, std::string_view subsystem,
                                            std::string_view category) {
    // Drops the time and the level by cutting after the first two spaces: "T L app net: up"
    // becomes "app net: up", which for subsystem "app" and category "net" yields "up". The cut
    // relies on neither of those two fields holding a space.
    for (int field = 0; field < 2; ++field) {
        const auto space = text.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        text.remove_prefix(space + 1);
    }
    const std::string prefix = std::string(subsystem) + " " + std::string(category) + ": ";
    if (!text.starts_with(prefix)) return std::nullopt;
    return text.substr(prefix.size());
}

}  // namespace

JournalLogShow::JournalLogShow(CommandRunner& runner, std::string unit, std::string timeZone)
    : runner_(runner), unit_(std::move(unit)), timeZone_(std::move(timeZone)) {}

std::optional<std::string> JournalLogShow::show(const LogShowRequest& request) {
    CommandRequest command;
    command.program = journalctl;
    command.arguments = {"_SYSTEMD_UNIT=" + unit_, "--since", request.startText, "-o", "json", "--no-pager"};
    // One byte above the cap, so that output of exactly outputCap bytes still passes while longer
    // output shows as too large.
    command.outputCap = outputCap + 1;
    const CommandResult result = runner_.run(command);
    if (result.launchError || result.exitStatus != 0 || result.outputText.size() > outputCap) return std::nullopt;
    return compactLines(result.outputText, request.subsystem, request.category);
}

std::string JournalLogShow::compactLines(std::string_view journalJson, std::string_view subsystem,
                                         std::string_view category) const {
    const FixedPatternDateFormat lineTime("yyyy-MM-dd HH:mm:ss.SSS", timeZone_);
    std::string lines;
    for (const std::string& entryText : splitText(journalJson, '\n', true)) {
        Json entry;
        try {
            entry = parseJson(entryText);
        } catch (const std::exception&) {
            continue;
        }
        if (!entry.is_object()) continue;
        const auto message = fieldText(entry, "MESSAGE");
        const auto realtime = fieldText(entry, "__REALTIME_TIMESTAMP");
        const auto pid = fieldText(entry, "_PID");
        if (!message || !realtime) continue;
        const auto microseconds = parseInteger<std::int64_t>(*realtime);
        const auto body = sinkMessage(*message, subsystem, category);
        if (!microseconds || !body) continue;
        // The journal counts microseconds since the epoch: 1500000 is one and a half seconds after
        // it, shown with the fraction ".500".
        lines += lineTime.format(Timestamp(std::chrono::microseconds(*microseconds)));
        lines += ' ';
        // A missing pid does not drop the line; "0" holds its place so that the columns stay the
        // same.
        lines += pid.value_or("0");
        lines += ' ';
        lines += *body;
        lines += '\n';
    }
    return lines;
}

}  // namespace corvagate::platform
