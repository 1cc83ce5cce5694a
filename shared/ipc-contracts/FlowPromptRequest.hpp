#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <tuple>

#include "core-models/FlowContext.hpp"
#include "core-models/Rule.hpp"
#include "foundation/Fields.hpp"
#include "foundation/Json.hpp"
#include "foundation/Uuid.hpp"

namespace corvagate {

// One flow put to the user. The answer names `id` as its promptID, and the file bridge names the
// request and response files after it.
struct FlowPromptRequest {
    Uuid id{};
    FlowContext context{};
    std::optional<Rule> suggestedRule{};

    friend bool operator==(const FlowPromptRequest&, const FlowPromptRequest&) = default;

    static constexpr auto fields() {
        return std::tuple{
            field("id", &FlowPromptRequest::id),
            field("context", &FlowPromptRequest::context),
            field("suggestedRule", &FlowPromptRequest::suggestedRule),
        };
    }
};

}  // namespace corvagate
