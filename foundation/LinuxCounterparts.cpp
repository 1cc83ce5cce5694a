#include "foundation/LinuxCounterparts.hpp"

#include <array>

namespace corvagate {

namespace {

// Approval on Linux is the administrator prompt (polkit) that installing the extensions raises; the
// desktop's own settings stand for the system's settings elsewhere. The content filter's preference is
// the filter's configuration file, the observer follows the kernel's process events, a manifest
// naming an interprocess service is answered over loopback TCP, and the filter is a netfilter program
// rather than a network extension. The app's right to read that configuration is polkit's decision on
// the preferences helper's action, not an entitlement.
constexpr std::array table{
    LinuxCounterpart{
        "Make sure the app has the required Network Extension entitlement and retry the content-filter setup.",
        "polkit refused to let CorvaGate read the filter preferences: its action "
        "com.tovrel.CorvaGate.filter-preferences.load is allowed by default only in the active local session. Use "
        "CorvaGate from the active desktop session, or ask an administrator to allow that action for you with a "
        "polkit rule, then refresh the status."},
    LinuxCounterpart{"the right System Settings panel", "the administrator prompt"},
    LinuxCounterpart{"in System Settings > General > Login Items & Extensions",
                     "in the administrator prompt that Install Extensions raises"},
    LinuxCounterpart{"System Settings > General > Login Items & Extensions",
                     "the administrator prompt that Install Extensions raises"},
    LinuxCounterpart{"Open Login Items & Extensions and allow", "Answer the administrator prompt to allow"},
    LinuxCounterpart{"Approve In System Settings", "Approve As Administrator"},
    LinuxCounterpart{"System Settings steps", "approval steps"},
    LinuxCounterpart{"in System Settings", "in the administrator prompt"},
    LinuxCounterpart{"Login Items & Extensions", "the administrator prompt"},
    LinuxCounterpart{"System Settings", "Desktop Settings"},
    LinuxCounterpart{"on this Mac", "on this computer"},
    LinuxCounterpart{"on your Mac", "on your computer"},
    LinuxCounterpart{"macOS", "Linux"},
    LinuxCounterpart{"`NEFilterManager`", "content filter"},
    LinuxCounterpart{"an Endpoint Security", "a kernel process-event"},
    LinuxCounterpart{"Endpoint Security", "kernel process-event"},
    LinuxCounterpart{"Mach service", "Loopback TCP"},
    LinuxCounterpart{"Network Extension Entitlement", "Network Filter Entitlement"},
    LinuxCounterpart{"Network Extension", "network filter"},
};

}  // namespace

std::span<const LinuxCounterpart> linuxCounterparts() { return table; }

std::string withLinuxCounterparts(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        bool replaced = false;
        for (const auto& entry : table) {
            if (text.substr(at, entry.written.size()) == entry.written) {
                shown += entry.shown;
                at += entry.written.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) shown += text[at++];
    }
    return shown;
}

}  // namespace corvagate
