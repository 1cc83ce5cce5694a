#pragma once

#include <string>

#include "foundation/Uuid.hpp"

namespace corvagate {

// One entry of the recent-decisions list.
struct PromptPreview {
    Uuid id;
    std::string title;
    std::string detail;
    std::string status;

    friend bool operator==(const PromptPreview&, const PromptPreview&) = default;
};

}  // namespace corvagate
