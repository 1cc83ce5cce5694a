#pragma once

#include <cstddef>
#include <functional>
#include <map>

#include "core-models/ProcessNode.hpp"
#include "core-models/ProcessTag.hpp"
#include "foundation/Json.hpp"

namespace corvagate {

// A node with the tags the tagger found, and how sure it is of each tag found in that call.
struct TaggedProcess {
    ProcessNode node{};
    std::map<ProcessTag, double> confidenceByTag{};

    friend bool operator==(const TaggedProcess&, const TaggedProcess&) = default;
};

// {"node": <ProcessNode>, "confidenceByTag": ["shell", 1.0, "terminal", 0.95, ...]}: the confidence
// table is one flat array of alternating tag and number.
template <>
struct JsonCoder<TaggedProcess> {
    static Json encode(const TaggedProcess& value);
    static TaggedProcess decode(const JsonIn& in);
};

}  // namespace corvagate
