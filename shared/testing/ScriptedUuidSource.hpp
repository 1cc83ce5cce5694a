#pragma once

// UUIDs in the order a test scripts them.

#include <mutex>
#include <vector>

#include "platform/base/UuidSource.hpp"

namespace corvagate::platform {

// Hands out the scripted identifiers in order; once they are used up, it counts on from
// 00000000-0000-4000-8000-000000000001 so that a test that needs more still gets distinct,
// predictable values. Thread-safe.
class ScriptedUuidSource final : public UuidSource {
public:
    ScriptedUuidSource() = default;
    ScriptedUuidSource(std::initializer_list<Uuid> script);
    explicit ScriptedUuidSource(std::vector<Uuid> script);

    void append(Uuid uuid);
    Uuid next() override;

private:
    std::mutex mutex_;
    std::deque<Uuid> script_;
    std::uint64_t counter_ = 0;
};

}  // namespace corvagate::platform
