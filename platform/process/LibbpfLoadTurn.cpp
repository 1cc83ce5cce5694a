/*
 * Lets one load at a time listen to libbpf: a turn holds the mutex from constructor to destructor,
 * and the callback's kept warning ends up in the failure text.
 */
#include "platform/process/LibbpfLoadTurn.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace corvagate::platform {

namespace {

std::mutex turnMutex;
std::string lastWarning;  // under turnMutex

int keepWarning(libbpf_print_level level, const char* format, va_list arguments) {
    if (level != LIBBPF_WARN) return 0;
    char line[512];
    if (std::vsnprintf(line, sizeof line, format, arguments) <= 0) return 0;
    lastWarning = line;
    while (!lastWarning.empty() && (lastWarning.back() == '\n' || lastWarning.back() == ' ')) lastWarning.pop_back();
    return 0;
}

}  // namespace

LibbpfLoadTurn::LibbpfLoadTurn() : lock_(turnMutex) {
    lastWarning.clear();
    previous_ = libbpf_set_print(keepWarning);
}

// The body runs before `lock_` is destroyed, so the earlier callback is back before the next turn
// can save it as its own.
LibbpfLoadTurn::~LibbpfLoadTurn() { libbpf_set_print(previous_); }

std::string LibbpfLoadTurn::failure(std::string why, int error) const {
    if (error != 0) why += std::string(": ") + std::strerror(error);
    if (!lastWarning.empty()) why += " (" + lastWarning + ")";
    return why;
}

}  // namespace corvagate::platform
