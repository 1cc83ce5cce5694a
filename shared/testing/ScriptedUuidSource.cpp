/*
 * Serves identifiers from a queue and falls back to a counter when the queue is empty, all under
 * one mutex. Identifiers appended after the fallback began are served first again, and the counter
 * later resumes where it stopped.
 */
#include "testing/ScriptedUuidSource.hpp"

#include <utility>

namespace corvagate::platform {

ScriptedUuidSource::ScriptedUuidSource(std::initializer_list<Uuid> script) : script_(script) {}

ScriptedUuidSource::ScriptedUuidSource(std::vector<Uuid> script) : script_(script.begin(), script.end()) {}

void ScriptedUuidSource::append(Uuid uuid) {
    std::lock_guard guard(mutex_);
    script_.push_back(uuid);
}

Uuid ScriptedUuidSource::next() {
    std::lock_guard guard(mutex_);
    if (!script_.empty()) {
        Uuid uuid = script_.front();
        script_.pop_front();
        return uuid;
    }
    Uuid uuid;
    uuid.bytes[6] = 0x40;  // version 4
    uuid.bytes[8] = 0x80;  // RFC 4122 variant
    // The low 48 bits go into the last six bytes, lowest byte last: 0x102 gives bytes[15] = 2 and
    // bytes[14] = 1.
    std::uint64_t value = ++counter_;
    for (int i = 15; i >= 10; --i) {
        uuid.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xff);
        value >>= 8;
    }
    return uuid;
}

}  // namespace corvagate::platform
