#pragma once

#include <string>

#include "foundation/Published.hpp"

namespace corvagate {

// The smoke counter of the overview's automation card; it announces its own changes.
class CounterViewModel {
public:
    const Published<int>& tapCount() const { return tapCount_; }
    // "Taps: " and the count in decimal.
    std::string countLabelText() const;
    void increment();

private:
    Published<int> tapCount_{0};
};

}  // namespace corvagate
