/*
 * Parses the input as JSON, tries the typed reads on the values in its tree, then writes it
 * compactly and parses that text back, which must give an equal value. Input that does not parse,
 * or that the writer refuses, ends the run quietly.
 */
#include "foundation/Json.hpp"

#include "DocumentFuzzing.hpp"

using namespace corvagate;

namespace {

// Every typed read of every value either gives a value or fails with the reader's own error.
void readEverything(const JsonIn& in, int depth) {
    // Swallows JsonReadError only; any other exception leaves the fuzz target and counts as a
    // crash.
    const auto attempt = [](auto read) {
        try {
            read();
        } catch (const JsonReadError&) {
        }
    };
    attempt([&] { (void)in.asBool(); });
    attempt([&] { (void)in.asString(); });
    attempt([&] { (void)in.asDouble(); });
    attempt([&] { (void)in.asInt64(); });
    attempt([&] { (void)in.asUInt64(); });
    attempt([&] { (void)in.asInteger<std::uint16_t>(); });
    attempt([&] { (void)in.asInteger<std::int32_t>(); });
    attempt([&] { (void)in.as<Timestamp>(); });
    attempt([&] { (void)in.as<Uuid>(); });
    attempt([&] { (void)in.as<Bytes>(); });
    // The root has depth 0, so values at depth 9 are still read but not entered, which bounds the
    // recursion.
    if (depth > 8) return;
    if (in.raw().is_array()) {
        for (const auto& element : in.elements()) readEverything(element, depth + 1);
    } else if (in.raw().is_object()) {
        for (const auto& member : in.raw().items()) readEverything(JsonIn(member.value(), member.key()), depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json value;
    try {
        value = parseJson(fuzzing::textOf(data, size));
    } catch (const JsonReadError&) {
        return 0;
    }
    readEverything(JsonIn(value), 0);
    std::string compact;
    try {
        compact = writeJsonCompact(value);
        (void)writeJsonPretty(value);
    } catch (const JsonWriteError&) {
        return 0;
    }
    Json again;
    try {
        // The writer accepted this value, so a parse error here is a failure and not a refusal.
        again = parseJson(compact);
    } catch (const JsonReadError& error) {
        fuzzing::fail("written JSON does not read back", compact + "\n" + error.what());
    }
    if (again != value) fuzzing::fail("written JSON reads back as another value", compact);
    return 0;
}
