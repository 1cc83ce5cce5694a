#pragma once

#include <chrono>

namespace corvagate::platform {

// The one bound of every wait in the tests for something to happen: it only keeps a broken test from
// hanging, and decides nothing. A machine busy with other builds made a sound test wait minutes for a
// sanitized program to start, so it is far past anything a working test waits.
inline constexpr std::chrono::seconds generousWait = std::chrono::minutes(5);

}  // namespace corvagate::platform
