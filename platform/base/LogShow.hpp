#pragma once

// The unified log's "show" for one subsystem and category, from a local start time on, as compact
// lines: "yyyy-MM-dd HH:mm:ss.SSS <pid> <message>" in local time, oldest first. On Linux the lines
// come from the systemd journal of the unit that runs the program writing them (reading another
// unit's journal takes membership of the group "adm" or "systemd-journal").

#include <optional>
#include <string>

#include "platform/base/CommandRunner.hpp"

namespace corvagate::platform {

struct LogShowRequest {
    // "yyyy-MM-dd HH:mm:ss", local time.
    std::string startText;
    std::string subsystem;
    std::string category;
};

class LogShow {
public:
    virtual ~LogShow() = default;
    // The lines, or nothing when the log cannot be read.
    virtual std::optional<std::string> show(const LogShowRequest& request) = 0;
};

// journalctl _SYSTEMD_UNIT=<unit> --since "<start>" -o json, through the command runner; an exit
// status other than 0 or an output above 64 MiB gives nothing. Of the unit's lines only those its
// log sink wrote for the subsystem and category are kept ("<time> <level> <subsystem> <category>:
// <message>"), with their message.
class JournalLogShow final : public LogShow {
public:
    static constexpr std::size_t outputCap = 64u * 1024u * 1024u;
    static constexpr const char* journalctl = "/usr/bin/journalctl";

    // The runner must outlive this object. `timeZone` as FixedPatternDateFormat takes it.
    JournalLogShow(CommandRunner& runner, std::string unit, std::string timeZone = {});

    std::optional<std::string> show(const LogShowRequest& request) override;

    // The journal's JSON lines to compact lines, for the subsystem and category.
    std::string compactLines(std::string_view journalJson, std::string_view subsystem, std::string_view category) const;

private:
    CommandRunner& runner_;
    std::string unit_;
    std::string timeZone_;
};

}  // namespace corvagate::platform
