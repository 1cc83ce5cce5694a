/*
 * Formats the tap count and raises it by one through the published value.
 */
#include "CorvaGate/viewmodel/CounterViewModel.hpp"

namespace corvagate {

std::string CounterViewModel::countLabelText() const { return "Taps: " + std::to_string(tapCount_.value()); }

void CounterViewModel::increment() { tapCount_.set(tapCount_.value() + 1); }

}  // namespace corvagate
