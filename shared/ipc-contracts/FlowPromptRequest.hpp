#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "core-models/FlowContext.hpp"
#include "core-models/Rule.hpp"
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
};

template <>
struct JsonCoder<FlowPromptRequest> {
    static Json encode(const FlowPromptRequest& value);
    static FlowPromptRequest decode(const JsonIn& in);
};

}  // namespace corvagate

template <>
struct std::hash<corvagate::FlowPromptRequest> {
    std::size_t operator()(const corvagate::FlowPromptRequest& value) const;
};
