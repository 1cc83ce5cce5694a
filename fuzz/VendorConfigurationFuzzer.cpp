/*
 * Turns a JSON object into a vendor configuration dictionary, runs the decoders over it and merges
 * their results back into the same dictionary. The rule snapshot and the traffic mode are then
 * decoded again from the merged dictionary and must equal what was decoded first.
 */
#include <limits>

#include "ipc-contracts/CorvaGateFilterVendorConfiguration.hpp"

#include "DocumentFuzzing.hpp"

using namespace corvagate;
using Configuration = CorvaGateFilterVendorConfiguration;

namespace {

// The filter's configuration file is a JSON object of texts, integers, reals and booleans.
std::optional<VendorConfiguration> dictionaryOf(std::string_view text) {
    Json document;
    try {
        document = parseJson(text);
    } catch (const JsonReadError&) {
        return std::nullopt;
    }
    if (!document.is_object()) return std::nullopt;
    VendorConfiguration dictionary;
    // Nulls, arrays and nested objects match no branch, so their keys are left out of the
    // dictionary.
    for (const auto& [key, value] : document.items()) {
        if (value.is_string()) {
            dictionary.insert_or_assign(key, PropertyListValue(value.get<std::string>()));
        } else if (value.is_boolean()) {
            // Unsigned numbers are tested before integers because is_number_integer also holds for
            // unsigned values, which need the range check first.
            dictionary.insert_or_assign(key, PropertyListValue(value.get<bool>()));
        } else if (value.is_number_unsigned()) {
            const auto number = value.get<std::uint64_t>();
            // The dictionary holds signed integers: 9223372036854775807 is kept, while
            // 9223372036854775808 would not fit and its key is dropped.
            if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                dictionary.insert_or_assign(key, PropertyListValue(static_cast<std::int64_t>(number)));
            }
        } else if (value.is_number_integer()) {
            dictionary.insert_or_assign(key, PropertyListValue(value.get<std::int64_t>()));
        } else if (value.is_number_float()) {
            dictionary.insert_or_assign(key, PropertyListValue(value.get<double>()));
        }
    }
    return dictionary;
}

}  // namespace

// Every reader is pure and total: whatever the dictionary holds, it gives a value or nothing. The
// main application then merges into whatever was there.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Text that is not a JSON object gives nullopt here, and the decoders and the merge still run
    // on it.
    const Configuration::Dictionary dictionary = dictionaryOf(fuzzing::textOf(data, size));
    const auto snapshot = Configuration::decodedRuleSnapshot(dictionary);
    const auto mode = Configuration::decodedUnknownTrafficMode(dictionary);
    const auto graph = Configuration::decodedProcessGraphSnapshotJSON(dictionary);
    const auto home = Configuration::decodedConsoleUserHomeDirectoryPath(dictionary);
    const auto answer = Configuration::decodedPromptAutomationResponseRawValue(dictionary);
    const auto shadow = Configuration::decodedShadowPromptDropEnabled(dictionary);
    const auto focus = Configuration::decodedPromptAutomationFocus(dictionary);
    (void)Configuration::decodedPromptAutomationDirective(dictionary);
    // Without a decoded snapshot an empty envelope is merged in its place. The merged dictionary
    // may then hold a snapshot where the input had none, so the comparison below runs only when
    // one was decoded.
    const auto merged = Configuration::mergedConfiguration(
        dictionary, "filter", snapshot.value_or(RuleSnapshotEnvelope{}), mode, graph, home, answer, focus, shadow);
    // What the merge wrote reads back as what went in.
    if (snapshot && Configuration::decodedRuleSnapshot(merged) != snapshot) {
        fuzzing::fail("a merged rule snapshot reads back differently", std::string(fuzzing::textOf(data, size)));
    }
    // The mode is passed to the merge just as it was decoded, so this comparison needs no
    // condition.
    if (Configuration::decodedUnknownTrafficMode(merged) != mode) {
        fuzzing::fail("a merged traffic mode reads back differently", std::string(fuzzing::textOf(data, size)));
    }
    return 0;
}
