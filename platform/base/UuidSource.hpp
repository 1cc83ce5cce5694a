#pragma once

// Where new identifiers come from, so that tests can predict them.

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "foundation/Uuid.hpp"

namespace corvagate::platform {

class UuidSource {
public:
    virtual ~UuidSource() = default;
    virtual Uuid next() = 0;
};

class RandomUuidSource final : public UuidSource {
public:
    static RandomUuidSource& shared();
    Uuid next() override;  // a random version-4 identifier
};

}  // namespace corvagate::platform
