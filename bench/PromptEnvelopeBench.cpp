// One prompt's envelopes, written and read as the filter and the agent do (encodeJsonCompact and
// decodeJson) against the generic writer and reader (through the document): the request for a flow
// whose process the observer's graph names, with three ancestors, and the answer with a rule.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "core-models/RuleDestination.hpp"
#include "core-models/RuleSubject.hpp"
#include "foundation/Json.hpp"
#include "ipc-contracts/CorvaGatePromptBridgeRequestEnvelope.hpp"
#include "ipc-contracts/CorvaGatePromptBridgeResponseEnvelope.hpp"
#include "testing/ProcessTokens.hpp"
#include "testing/RuleBuilder.hpp"

namespace corvagate {
namespace {

// A fixed instant instead of the clock's reading, so the launch times, the flow's timestamp and
// both creation times have the same value in each run. Only the Uuids differ between runs.
const Timestamp when{std::chrono::seconds{1767225600}};

// The pid doubles as the seed of the audit tokens: the node's own token is made from pid and its
// parent's from pid - 1. Nodes with descending pids therefore link up; nodeOf(4, ...) names as
// parent the token that nodeOf(3, ...) carries as its own. The pid is unsigned, so 0 would wrap to
// 4294967295 for the parent; the smallest used here is 1.
ProcessNode nodeOf(std::uint32_t pid, const char* path) {
    ProcessNode node;
    node.identity.pid = static_cast<std::int32_t>(pid);
    node.identity.auditToken = madeUpAuditToken(pid);
    node.identity.executablePath = Text(path);
    node.identity.userID = 1000;
    node.identity.tty = Text("/dev/pts/2");
    node.identity.cwd = Text("/home/dev/project");
    node.identity.argv = {Text(path), Text("--silent"), Text("https://api.example.test/v1/items")};
    node.identity.parentAuditToken = madeUpAuditToken(pid - 1);
    node.identity.launchTime = when;
    // The parent's token is held both in the identity and on the node, and copying it keeps the
    // two equal.
    node.parentAuditToken = node.identity.parentAuditToken;
    node.tags = {ProcessTag::shell};
    return node;
}

// The envelope is built on the first call and the same object is returned afterwards, so both
// request writers and both readers work on one id and one set of fields. The benchmarks call this
// while passing arguments, before the timed loop starts, so building it is not measured.
const CorvaGatePromptBridgeRequestEnvelope& request() {
    static const CorvaGatePromptBridgeRequestEnvelope envelope = [] {
        CorvaGatePromptBridgeRequestEnvelope result;
        result.request.id = Uuid::random();
        FlowContext& context = result.request.context;
        context.flow.extensionGeneratedID = Text(Uuid::random().string());
        // Seed 4 is the pid given to matchedProcessNode below, so the flow's token equals that
        // node's own.
        context.flow.sourceProcessAuditToken = madeUpAuditToken(4);
        context.flow.sourceAppAuditToken = madeUpAuditToken(4);
        context.flow.transportProtocol = TransportProtocol::tcp;
        context.flow.localEndpoint = NetworkEndpoint{Text("10.0.0.2"), 50000};
        context.flow.remoteEndpoint = NetworkEndpoint{Text("203.0.113.7"), 443};
        context.flow.hostText = Text("api.example.test");
        context.flow.port = 443;
        context.flow.timestamp = when;
        context.matchedProcessNode = nodeOf(4, "/usr/bin/curl");
        // Nearest ancestor first: 3 is the parent of 4, 2 of 3 and 1 of 2. A changed order or a
        // skipped pid would break the match between each node's parent token and the next node's
        // own.
        context.ancestorChain = {nodeOf(3, "/bin/bash"), nodeOf(2, "/usr/bin/login"), nodeOf(1, "/sbin/init")};
        context.matchedHostname = Text("api.example.test");
        result.createdAt = when;
        return result;
    }();
    return envelope;
}

// Takes its prompt id from request(), which is thereby built first if no request benchmark has run
// yet. request() must not call back into this function, or the two static initializers would wait
// on each other.
const CorvaGatePromptBridgeResponseEnvelope& response() {
    static const CorvaGatePromptBridgeResponseEnvelope envelope = [] {
        FlowPromptResponse answer;
        answer.promptID = request().request.id;
        answer.scope = RuleScope::persistent;
        answer.persist = true;
        answer.ruleSelection = FlowPromptRuleSelection{};
        answer.suggestedRule = RuleBuilder(Text("curl to api.example.test"))
                                   .subject({RuleSubject::exactExecutable(Text("/usr/bin/curl"))})
                                   .destination({RuleDestination::hostnameExact(Text("api.example.test")),
                                                 RuleDestination::portExact(443)});
        // The prompt id stands twice, in the envelope and in the answer inside it, and both come
        // from the same value.
        return CorvaGatePromptBridgeResponseEnvelope{answer.promptID, answer, std::nullopt, when};
    }();
    return envelope;
}

// DoNotOptimize keeps the compiler from dropping a result nobody reads. The string is created and
// destroyed within each iteration, so its allocation counts towards the time.
template <class T>
void encodeAsUsed(benchmark::State& state, const T& value) {
    for (auto _ : state) benchmark::DoNotOptimize(encodeJsonCompact(value));
}
// Both steps, building the document and writing it out, are inside the loop, because together they
// are the counterpart of the single call in encodeAsUsed.
template <class T>
void encodeGenerically(benchmark::State& state, const T& value) {
    for (auto _ : state) benchmark::DoNotOptimize(writeJsonCompact(toJson(value)));
}
// The text is encoded once before the loop, so only the reading is timed, along with the
// destruction of the decoded value. The value parameter also fixes T, which decodeJson could not
// deduce from the text.
template <class T>
void decodeAsUsed(benchmark::State& state, const T& value) {
    const std::string text = encodeJsonCompact(value);
    for (auto _ : state) benchmark::DoNotOptimize(decodeJson<T>(text));
}
// Uses the same compact encoder for its input as decodeAsUsed, so the two differ only in the
// reader.
template <class T>
void decodeGenerically(benchmark::State& state, const T& value) {
    const std::string text = encodeJsonCompact(value);
    for (auto _ : state) benchmark::DoNotOptimize(decodeJsonDocument<T>(text));
}

void BM_EncodeRequest(benchmark::State& state) { encodeAsUsed(state, request()); }
void BM_EncodeRequestGenerically(benchmark::State& state) { encodeGenerically(state, request()); }
void BM_DecodeRequest(benchmark::State& state) { decodeAsUsed(state, request()); }
void BM_DecodeRequestGenerically(benchmark::State& state) { decodeGenerically(state, request()); }
void BM_EncodeResponse(benchmark::State& state) { encodeAsUsed(state, response()); }
void BM_EncodeResponseGenerically(benchmark::State& state) { encodeGenerically(state, response()); }
void BM_DecodeResponse(benchmark::State& state) { decodeAsUsed(state, response()); }
void BM_DecodeResponseGenerically(benchmark::State& state) { decodeGenerically(state, response()); }

// Each benchmark is repeated five times and only the aggregates, such as mean, median and standard
// deviation, are printed. Registration happens during static initialization and does not call the
// benchmark, so request() is still unbuilt at this point.
BENCHMARK(BM_EncodeRequest)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_EncodeRequestGenerically)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DecodeRequest)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DecodeRequestGenerically)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_EncodeResponse)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_EncodeResponseGenerically)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DecodeResponse)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DecodeResponseGenerically)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace corvagate

// Expands to main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
