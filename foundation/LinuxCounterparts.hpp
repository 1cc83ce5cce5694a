#pragma once

// Texts written for the other operating system name its panels and the system itself. On Linux the
// desktop user is shown the counterpart instead, from this one table, wherever such a text is made.

#include <span>
#include <string>
#include <string_view>

namespace corvagate {

struct LinuxCounterpart {
    std::string_view written;  // as the text has it
    std::string_view shown;    // what a Linux user sees in its place
};

// In the order they are tried: a longer phrase before any phrase it contains.
std::span<const LinuxCounterpart> linuxCounterparts();

// The text with every phrase of the table replaced by its counterpart; other text unchanged.
std::string withLinuxCounterparts(std::string_view text);

}  // namespace corvagate
