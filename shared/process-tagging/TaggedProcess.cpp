/*
 * Writes a tagged node and its confidences as JSON and reads them back, the table flattened to
 * tag, number, tag, number, so both directions must keep the same pair order.
 */
#include "process-tagging/TaggedProcess.hpp"

namespace corvagate {

Json JsonCoder<TaggedProcess>::encode(const TaggedProcess& value) {
    Json object = Json::object();
    object["node"] = toJson(value.node);
    Json pairs = Json::array();
    for (const auto& [tag, confidence] : value.confidenceByTag) {
        pairs.push_back(toJson(tag));
        pairs.push_back(toJson(confidence));
    }
    object["confidenceByTag"] = std::move(pairs);
    return object;
}

TaggedProcess JsonCoder<TaggedProcess>::decode(const JsonIn& in) {
    TaggedProcess value;
    value.node = in.get<ProcessNode>("node");
    const JsonIn table = in.required("confidenceByTag");
    const std::vector<JsonIn> elements = table.elements();
    // The loop below reads element i + 1, so an odd count has to stop here: with three elements, i
    // = 2 would reach index 3.
    if (elements.size() % 2 != 0) {
        table.fail(JsonErrorKind::typeMismatch, "Expected an even number of elements: tag and confidence pairs.");
    }
    for (std::size_t i = 0; i < elements.size(); i += 2) {
        // A repeated tag keeps the confidence that comes last.
        value.confidenceByTag[elements[i].as<ProcessTag>()] = elements[i + 1].as<double>();
    }
    return value;
}

}  // namespace corvagate
