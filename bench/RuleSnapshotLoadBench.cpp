// What the network filter spends on a rule snapshot it has not seen before: reading
// "RuleSnapshot.json" (10,000 stored rules of the realistic mix, pretty-printed as the stores write
// it, about 7 MB) into a RuleSnapshotEnvelope, and compiling the bootstrap rules followed by the
// stored ones. Beside the decoders stand two yardsticks: the JSON library's own scan of the text
// with a handler that keeps nothing, and building the generic document alone.
//
// Each step is timed on its own; medians and 99th percentiles in milliseconds, with the machine's
// load average before and after.

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BenchFigures.hpp"
#include "ipc-contracts/RuleSnapshotEnvelope.hpp"
#include "rules/rule-compiler/RuleCompiler.hpp"
#include "rules/rule-compiler/RuleOrdering.hpp"
#include "rules/rule-dsl/RuleDSLValidator.hpp"
#include "rules/rule-engine/BootstrapRuleCatalog.hpp"
#include "testing/StoredRuleMix.hpp"

namespace corvagate {
namespace {

constexpr int storedRuleCount = 10000;
constexpr int rounds = 40;

// Keeps nothing: what the library's lexer and parser cost by themselves.
struct DiscardingHandler {
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
    bool string(Json::string_t&) { return true; }
    bool binary(Json::binary_t&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool key(Json::string_t&) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

void row(const char* name, std::vector<double> samples) {
    const bench::Figures figures = bench::figuresOf(std::move(samples));
    std::printf("| %s | %.2f | %.2f | %.2f | %zu |\n", name, figures.median, figures.p99, figures.max, figures.count);
}

int run() {
    const std::string loadBefore = bench::loadAverage();
    const Timestamp generatedAt = truncatedToSeconds(std::chrono::system_clock::now());
    const RuleSnapshotEnvelope envelope{generatedAt, StoredRuleMix::rules(storedRuleCount)};
    const std::string text = writeJsonPretty(toJson(envelope));
    // As the filter holds them: the bootstrap rules once, and lists that share the stored rules.
    const RuleList bootstrapRules = BootstrapRuleCatalog::developerBootstrapRules();
    RuleList evaluationRules = bootstrapRules;
    evaluationRules.insert(evaluationRules.end(), envelope.rules.begin(), envelope.rules.end());

    if (decodeJson<RuleSnapshotEnvelope>(text) != envelope ||
        decodeJsonDocument<RuleSnapshotEnvelope>(text) != envelope) {
        std::fprintf(stderr, "The document does not read back as the envelope written.\n");
        return 1;
    }

    // Results are kept until the next round, so that no step is charged with freeing them.
    std::vector<double> scan, dom, domDecode, direct, changed, copy, compile, recompile, validate, order;
    std::optional<CompiledRuleSet> last;  // the set of the version before, for compiling the next one from it
    RuleSnapshotEnvelope growing = envelope;
    std::string current = text;
    for (int round = 0; round < rounds; ++round) {
        scan.push_back(bench::elapsed<std::milli>([&] {
            DiscardingHandler handler;
            (void)Json::sax_parse(text.data(), text.data() + text.size(), &handler);
        }));
        Json document;
        dom.push_back(bench::elapsed<std::milli>([&] { document = parseJson(text); }));
        std::optional<RuleSnapshotEnvelope> generic, first, next;
        domDecode.push_back(
            bench::elapsed<std::milli>([&] { generic = decodeJsonDocument<RuleSnapshotEnvelope>(text); }));

        // The decoder keeps the last document it read: a small one first, so that nothing is reused.
        (void)decodeJson<RuleSnapshotEnvelope>(R"({"generatedAt":"2026-03-01T08:30:05Z","rules":[]})");
        direct.push_back(bench::elapsed<std::milli>([&] { first = decodeJson<RuleSnapshotEnvelope>(current); }));
        growing.rules.push_back(StoredRuleMix::rules(1).front());
        current = writeJsonPretty(toJson(growing));
        changed.push_back(bench::elapsed<std::milli>([&] { next = decodeJson<RuleSnapshotEnvelope>(current); }));
        if (next != growing) {
            std::fprintf(stderr, "A new version does not read back as the envelope written.\n");
            return 1;
        }

        RuleList input;
        copy.push_back(bench::elapsed<std::milli>([&] { input = evaluationRules; }));
        const RuleList unordered = input;
        std::optional<CompiledRuleSet> compiled;
        compile.push_back(bench::elapsed<std::milli>([&] { compiled = RuleCompiler::compile(input); }));
        // The next version, one rule more, compiled from the last version's set.
        RuleList grown = bootstrapRules;
        grown.insert(grown.end(), std::as_const(growing.rules).begin(), std::as_const(growing.rules).end());
        if (!last) last = RuleCompiler::compile(RuleList(grown.cbegin(), grown.cend() - 1));
        std::optional<CompiledRuleSet> nextSet;
        recompile.push_back(bench::elapsed<std::milli>([&] { nextSet = RuleCompiler::compile(grown, *last); }));
        last = std::move(nextSet);
        validate.push_back(bench::elapsed<std::milli>([&] {
            for (const Rule& rule : std::as_const(evaluationRules)) (void)RuleDSLValidator::validate(rule);
        }));
        RuleList ordered;
        order.push_back(bench::elapsed<std::milli>([&] { ordered = RuleOrdering::sorted(unordered); }));
    }

    std::printf("Reading and compiling a rule snapshot: %d stored rules (+ %zu bootstrap), %zu bytes\n\n",
                storedRuleCount, evaluationRules.size() - envelope.rules.size(), text.size());
    std::printf("| step (ms) | median | p99 | max | samples |\n|---|---|---|---|---|\n");
    row("the JSON library's scan, nothing kept", scan);
    row("generic document only", dom);
    row("decode through the generic document", domDecode);
    row("decode straight from the text, nothing to reuse", direct);
    row("decode straight from the text, one rule more than the last read", changed);
    row("copying the rules to compile", copy);
    row("compiling bootstrap + stored rules", compile);
    row("compiling one rule more from the last version's set", recompile);
    row("of which: validating every rule", validate);
    row("of which: ordering the rules", order);
    std::printf("\nload average before: %s, after: %s\n", loadBefore.c_str(), bench::loadAverage().c_str());
    return 0;
}

}  // namespace
}  // namespace corvagate

int main() { return corvagate::run(); }
