#include "flow-filter-extension/FlowFilterEventStore.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Json.hpp"
#include "ipc-contracts/JsonDocumentStore.hpp"
#include "platform/base/BackgroundThread.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/Executor.hpp"
#include "platform/base/LogSink.hpp"
#include "platform/base/Semaphore.hpp"
#include "platform/process/EndpointSecurity.hpp"
#include "process-tagging/ObservedProcessNode.hpp"
#include "testing/CapturingLogSink.hpp"
#include "testing/ManualClock.hpp"
#include "testing/ManualExecutor.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

using platform::LogLevel;

FlowFilterEvent makeEvent(int number, FlowFilterEventKind kind = FlowFilterEventKind::observed) {
    FlowFilterEvent event;
    event.id = Uuid::random();
    event.recordedAt = platform::ManualClock::defaultStart;
    event.mode = FlowFilterMode::enforce;
    event.unknownTrafficMode = UnknownTrafficMode::alerting;
    event.kind = kind;
    event.summary = "event " + std::to_string(number);
    event.context.flow.extensionGeneratedID = "flow-" + std::to_string(number);
    if (kind == FlowFilterEventKind::decided) {
        event.decision = FlowDecision{FlowDecisionAction::drop, "default_blocking_drop", std::nullopt, std::nullopt, 0};
        event.decisionSource = FlowFilterDecisionSource::defaultBlockingDrop;
    }
    return event;
}

// A flow as its thread hands it over, with texts the writer must escape or repair and the optionals
// present or absent by turns.
FlowFilterEventStore::FlowEvents variedFlow(int number) {
    ProcessNode node;
    node.identity.pid = number;
    node.identity.auditToken = AuditToken(32, static_cast<std::uint8_t>(number));
    node.identity.executablePath = "/usr/bin/caf\xc3\xa9 \"quoted\"";
    node.identity.argv = {"bad\xff", "tab\t\x01 back\\slash", ""};
    if (number % 2 == 0) node.identity.cwd = "/home/u";
    node.tags = {ProcessTag::shell};

    auto context = std::make_shared<FlowContext>();
    context->flow.extensionGeneratedID = "flow-" + std::to_string(number);
    context->flow.remoteEndpoint = NetworkEndpoint{"198.51.100.7", 443};
    if (number % 3 == 0) context->flow.hostText = "line\nbreak.example";
    context->matchedProcessNode = node;
    context->ancestorChain = {node, node};

    FlowFilterEventStore::FlowEvents flow;
    flow.context = number % 5 == 0 ? nullptr : context;
    if (number % 2 == 1) flow.unknownTrafficMode = UnknownTrafficMode::blocking;
    if (number % 4 == 0) flow.url = "https://example.com/?q=\"x\"&u=\u00e9";
    flow.observedID = Uuid::random();
    flow.observedAt = platform::ManualClock::defaultStart + std::chrono::seconds(number);
    flow.observedSummary = "observed \"" + std::to_string(number) + "\"";
    flow.decidedID = Uuid::random();
    flow.decidedAt = flow.observedAt;
    flow.decidedSummary = "decided\\" + std::to_string(number);
    flow.decision = FlowDecision{FlowDecisionAction::allow, "rule", std::nullopt, std::nullopt, 0};
    if (number % 2 == 0) flow.decisionSource = FlowFilterDecisionSource::explicitRule;
    return flow;
}

// A chain of `depth` processes (the flow's own first), each exec'd with its program's path and then
// one-byte arguments, `arguments` in all, with what a node keeps of them; the nodes are shared by
// every flow made from it, as the filter's caches share them.
std::vector<Shared<ProcessNode>> argumentHeavyChain(int depth, std::size_t arguments) {
    platform::EndpointSecurityExecEvent exec;
    exec.arguments.push_back({"/usr/bin/many-arguments"});
    exec.arguments.resize(arguments, {"x"});
    const std::vector<Text> argv = ObservedProcessNode::execArguments(exec);
    std::vector<Shared<ProcessNode>> chain;
    for (int level = 0; level < depth; ++level) {
        ProcessNode node;
        node.identity.pid = 5000 + level;
        node.identity.auditToken = AuditToken(32, static_cast<std::uint8_t>(level));
        node.identity.executablePath = "/usr/bin/many-arguments";
        node.identity.argv = argv;
        chain.emplace_back(std::move(node));
    }
    return chain;
}

FlowFilterEventStore::FlowEvents flowOfChain(int number, const std::vector<Shared<ProcessNode>>& chain) {
    auto context = std::make_shared<FlowContext>();
    context->flow.extensionGeneratedID = "flow-" + std::to_string(number);
    context->matchedProcessNode = chain.front();
    context->ancestorChain.assign(chain.begin() + 1, chain.end());
    FlowFilterEventStore::FlowEvents flow;
    flow.context = std::move(context);
    flow.observedID = Uuid::random();
    flow.observedSummary = "observed " + std::to_string(number);
    flow.decidedID = Uuid::random();
    flow.decidedSummary = "decided " + std::to_string(number);
    return flow;
}

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<platform::LogRecord> recordsAt(const platform::CapturingLogSink& sink, LogLevel level) {
    std::vector<platform::LogRecord> result;
    for (const auto& record : sink.records()) {
        if (record.level == level) result.push_back(record);
    }
    return result;
}

class FlowFilterEventStoreTest : public ::testing::Test {
protected:
    std::unique_ptr<FlowFilterEventStore> makeStore(std::optional<std::filesystem::path> url,
                                                    std::function<void()> returnFreeMemory = {}) {
        FlowFilterEventStore::Options options;
        options.queue = &queue;
        options.clock = &clock;
        options.logSink = sink;
        options.returnFreeMemory = std::move(returnFreeMemory);
        return std::make_unique<FlowFilterEventStore>(std::move(url), options);
    }

    platform::TemporaryDirectory directory{"flow-events"};
    std::filesystem::path documentPath = directory.path() / "container" / "FlowFilterMonitorSnapshot.json";
    platform::ManualClock clock;
    platform::ManualExecutor queue{clock};
    std::shared_ptr<platform::CapturingLogSink> sink = std::make_shared<platform::CapturingLogSink>();
};

TEST_F(FlowFilterEventStoreTest, FirstEventCreatesTheContainerAndAPrivateSortedDocument) {
    auto store = makeStore(documentPath);
    store->record({makeEvent(1), makeEvent(1, FlowFilterEventKind::decided)}, false);
    EXPECT_FALSE(std::filesystem::exists(documentPath)) << "recording waits for the store's queue";
    queue.runReady();

    const std::string text = readText(documentPath);
    EXPECT_LT(text.find("\"events\""), text.find("\"generatedAt\""));
    EXPECT_NE(text.find("\"generatedAt\": \"2026-01-01T00:00:00Z\""), std::string::npos);
    const auto snapshot = decodeJson<FlowFilterEventSnapshot>(text);
    ASSERT_EQ(snapshot.events.size(), 2U);

    const Json observed = parseJson(text).at("events").at(0);
    const Json decided = parseJson(text).at("events").at(1);
    EXPECT_EQ(observed.begin().key(), "context");
    EXPECT_FALSE(observed.contains("decision") || observed.contains("decisionSource"));
    EXPECT_TRUE(decided.contains("decision") && decided.contains("decisionSource"));
    for (const Json& event : {observed, decided}) {
        EXPECT_FALSE(event.contains("sourceAppIdentifier") || event.contains("sourceAppVersion"));
    }

    struct stat status {};
    ASSERT_EQ(::stat(documentPath.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600U);
}

TEST_F(FlowFilterEventStoreTest, KeepsTheNewest256OldestFirst) {
    auto store = makeStore(documentPath);
    for (int number = 1; number <= 300; ++number) store->record(makeEvent(number), false);
    queue.runReady();

    const auto snapshot = decodeJson<FlowFilterEventSnapshot>(readText(documentPath));
    ASSERT_EQ(snapshot.events.size(), 256U);
    EXPECT_EQ(snapshot.events.front().summary.str(), "event 45");
    EXPECT_EQ(snapshot.events.back().summary.str(), "event 300");
    EXPECT_EQ(store->events(), snapshot.events);
}

// Each event is encoded once and the document put together from the kept texts: after every write,
// through rounds that fill the ring, wrap it and push more than a whole ring through in one batch,
// the file holds the bytes of the whole document written afresh.
TEST_F(FlowFilterEventStoreTest, EveryWriteHasTheBytesOfTheWholeDocumentWrittenAfresh) {
    auto store = makeStore(documentPath);
    int number = 0;
    for (const int records : {1, 3, 120, 7, 300, 2}) {
        SCOPED_TRACE(records);
        clock.advance(std::chrono::seconds(1));  // past the interval: each round is one write
        for (int record = 0; record < records; ++record) {
            ++number;
            if (number % 3 == 0) {
                FlowFilterEvent event = makeEvent(number, FlowFilterEventKind::report);
                event.sourceAppIdentifier = "com.example.\"app\"";
                event.sourceAppVersion = std::nullopt;
                store->record(std::move(event), number % 2 == 0);
            } else {
                store->record(variedFlow(number), false);
            }
        }
        queue.runReady();
        const std::string expected = writeJsonPretty(toJson(FlowFilterEventSnapshot{clock.now(), store->events()}));
        const std::string written = readText(documentPath);
        const auto differ = std::mismatch(written.begin(), written.end(), expected.begin(), expected.end());
        EXPECT_TRUE(written == expected) << "sizes " << written.size() << " and " << expected.size()
                                         << ", first difference at byte " << (differ.first - written.begin());
    }
    EXPECT_EQ(store->events().size(), 256U);
}

// Where only the compact form fits the readers' cap, the document is written compactly, as every
// container document is.
TEST_F(FlowFilterEventStoreTest, ADocumentOverTheCapIndentedIsWrittenCompactly) {
    std::vector<FlowFilterEvent> events;
    for (int number = 1; number <= 4; ++number) events.push_back(makeEvent(number));
    const Json whole = toJson(FlowFilterEventSnapshot{clock.now(), events});
    const std::size_t cap = writeJsonCompact(whole).size();
    ASSERT_GT(writeJsonPretty(whole).size(), cap);

    FlowFilterEventStore::Options options;
    options.queue = &queue;
    options.clock = &clock;
    options.logSink = sink;
    FlowFilterEventStore store(
        DocumentFile::atPath(documentPath, *options.fileSystem, clock, {"the flow filter monitor snapshot", cap}),
        options);
    store.record(events, false);
    queue.runReady();
    EXPECT_EQ(readText(documentPath), containerDocumentText(whole, cap));
    EXPECT_TRUE(recordsAt(*sink, LogLevel::error).empty());
}

// Another user's flows whose chains are 32 processes that each fill what a node keeps of their
// arguments: each event keeps 1 KiB of each process's arguments, the ring only the newest events
// whose texts fit its bound, and the document stays within what its readers accept.
TEST_F(FlowFilterEventStoreTest, FlowsOfArgumentHeavyChainsKeepTheNewestEventsWithinTheTextBound) {
    const auto chain = argumentHeavyChain(32, 32768);
    std::vector<std::string> summaries;
    int returns = 0;
    auto store = makeStore(documentPath, [&returns] { ++returns; });
    for (int batch = 0; batch < 4; ++batch) {
        clock.advance(std::chrono::seconds(1));
        for (int number = batch * 64 + 1; number <= batch * 64 + 64; ++number) {
            auto flow = flowOfChain(number, chain);
            summaries.push_back(flow.observedSummary.str());
            summaries.push_back(flow.decidedSummary.str());
            store->record(std::move(flow), false);
        }
        queue.runReady();
    }

    // The document is the kept events' texts (as every write shows) and a few bytes around them.
    EXPECT_LE(std::filesystem::file_size(documentPath), FlowFilterEventStore::keptTextByteLimit + 256);
    const auto events = store->events();
    ASSERT_FALSE(events.empty());
    ASSERT_LT(events.size(), 256U) << "the texts' bound, not the count, decides what the ring keeps";
    const std::size_t first = summaries.size() - events.size();
    for (std::size_t index = 0; index < events.size(); ++index) {
        EXPECT_EQ(events[index].summary.str(), summaries[first + index]) << index;
    }
    for (const FlowFilterEvent& event : {events.front(), events.back()}) {
        ASSERT_EQ(event.context.ancestorChain.size(), 31U);
        for (const ProcessNode* node : {event.context.matchedNode(), &event.context.ancestorChain.back().get()}) {
            const auto& argv = node->identity.argv;
            // The path and its NUL take 24 bytes, each "x" 2; the whole is the exec's.
            ASSERT_EQ(argv.size(), 1 + (FlowFilterEventStore::eventArgumentByteLimit - 24) / 2 + 1);
            EXPECT_EQ(argv.back(), Text("[arguments cut after 1024 of 65558 bytes]"));
            EXPECT_EQ(node->identity.executablePath, Text("/usr/bin/many-arguments"));
        }
    }
    EXPECT_GE(returns, 1) << "what the events left out, and those that left, are megabytes";
    EXPECT_LE(returns, 4) << "at most once a batch, never once a flow";
    EXPECT_TRUE(recordsAt(*sink, LogLevel::error).empty());
}

// Ordinary flows give nothing back, however many pass through the ring.
TEST_F(FlowFilterEventStoreTest, OrdinaryFlowsLeaveTheHeapAlone) {
    int returns = 0;
    auto store = makeStore(documentPath, [&returns] { ++returns; });
    for (int number = 1; number <= 1000; ++number) {
        store->record(variedFlow(number), false);
        if (number % 100 == 0) queue.advance(FlowFilterEventStore::writeInterval);
    }
    queue.runReady();
    EXPECT_EQ(store->events().size(), 256U);
    EXPECT_EQ(returns, 0);
}

// A batch of more events than the ring holds: every event is logged in order (with its payload where
// asked), and the ring keeps the newest, each with what its flow recorded.
TEST_F(FlowFilterEventStoreTest, ABatchLargerThanTheRingLogsEveryEventAndKeepsTheNewest) {
    auto store = makeStore(std::nullopt);
    std::vector<std::string> summaries;
    for (int number = 1; number <= 200; ++number) {
        if (number == 150) {
            FlowFilterEvent event = makeEvent(number, FlowFilterEventKind::report);
            summaries.push_back(event.summary.str());
            store->record(std::move(event), false);
        }
        auto flow = variedFlow(number);
        summaries.push_back(flow.observedSummary.str());
        summaries.push_back(flow.decidedSummary.str());
        store->record(std::move(flow), number == 2 || number == 199);
    }
    queue.runReady();

    const auto notices = recordsAt(*sink, LogLevel::defaultLevel);
    ASSERT_EQ(notices.size(), summaries.size());
    for (std::size_t index = 0; index < summaries.size(); ++index) {
        EXPECT_EQ(notices[index].message.substr(notices[index].message.find(": ") + 2), summaries[index]) << index;
    }
    const auto payloads = recordsAt(*sink, LogLevel::debug);
    ASSERT_EQ(payloads.size(), 4U) << "the two events of each verbose flow, kept or not";
    EXPECT_NE(payloads[0].message.find("observed \\\"2\\\""), std::string::npos);
    EXPECT_NE(payloads[3].message.find("decided\\\\199"), std::string::npos);

    const auto events = store->events();
    ASSERT_EQ(events.size(), 256U);
    EXPECT_EQ(events.front().summary.str(), summaries[summaries.size() - 256]);
    for (std::size_t index = 0; index < events.size(); ++index) {
        EXPECT_EQ(events[index].summary.str(), summaries[summaries.size() - 256 + index]) << index;
    }
    const FlowFilterEvent& last = events.back();
    const auto lastFlow = variedFlow(200);
    EXPECT_EQ(last.kind, FlowFilterEventKind::decided);
    EXPECT_EQ(last.decision, lastFlow.decision);
    EXPECT_EQ(last.decisionSource, lastFlow.decisionSource);
    EXPECT_EQ(last.url, lastFlow.url);
    EXPECT_EQ(last.context, lastFlow.context ? *lastFlow.context : FlowContext{});
}

TEST_F(FlowFilterEventStoreTest, ABurstIsWrittenOnceWithTheBytesOfItsLastEventsOwnWrite) {
    auto burstStore = makeStore(documentPath);
    std::vector<FlowFilterEvent> events;
    for (int number = 1; number <= 5; ++number) events.push_back(makeEvent(number));
    for (const auto& event : events) burstStore->record(event, false);
    EXPECT_EQ(queue.runReady(), 1U) << "one drain for the whole burst";
    const std::string burstBytes = readText(documentPath);

    // Recorded apart, at the same clock reading, the last write holds the same.
    const auto onePath = directory.path() / "one-by-one" / "FlowFilterMonitorSnapshot.json";
    auto oneByOneStore = makeStore(onePath);
    for (const auto& event : events) {
        oneByOneStore->record(event, false);
        queue.runReady();
    }
    oneByOneStore.reset();  // what waits for its interval is written as the store goes
    EXPECT_EQ(readText(onePath), burstBytes);
}

// Flows come faster than the document should be rewritten: the first event after a quiet spell is
// on disk at once, the rest of a busy stretch at most one interval later, in one write per interval.
TEST_F(FlowFilterEventStoreTest, ChurnIsWrittenAtMostOncePerIntervalAndTheLastStateWithinIt) {
    auto store = makeStore(documentPath);
    const auto onDisk = [&] { return decodeJson<FlowFilterEventSnapshot>(readText(documentPath)).events.size(); };
    const auto tick = std::chrono::milliseconds(10);

    store->record(makeEvent(1), false);
    EXPECT_EQ(queue.runReady(), 1U);
    EXPECT_EQ(onDisk(), 1U) << "after a quiet spell, at once";

    // 99 more events over the next second, one every 10 ms.
    std::size_t drains = 0;
    for (int number = 2; number <= 100; ++number) {
        clock.advance(tick);
        store->record(makeEvent(number), false);
        drains += queue.runReady();
    }
    EXPECT_LE(drains, 4U) << "at most four writes a second";
    EXPECT_LT(onDisk(), 100U) << "the last events wait for their interval";

    queue.advance(FlowFilterEventStore::writeInterval);
    EXPECT_EQ(onDisk(), 100U) << "the last state within one interval";
    EXPECT_EQ(store->events().size(), 100U);
    EXPECT_EQ(queue.runReady(), 0U) << "nothing left to write";

    // Another quiet spell: the next event is written at once again.
    clock.advance(FlowFilterEventStore::writeInterval);
    store->record(makeEvent(101), false);
    queue.runReady();
    EXPECT_EQ(onDisk(), 101U);
}

TEST_F(FlowFilterEventStoreTest, LogsEachEventAndItsPayloadOnlyWhenVerbose) {
    auto store = makeStore(std::nullopt);
    store->record(makeEvent(1), false);
    store->record(makeEvent(2, FlowFilterEventKind::decided), true);
    queue.runReady();

    const auto records = sink->records();
    ASSERT_EQ(records.size(), 3U);
    EXPECT_EQ(records[0].level, LogLevel::defaultLevel);
    EXPECT_EQ(records[0].message, "[enforce] observed: event 1");
    EXPECT_EQ(records[1].message, "[enforce] decided: event 2");
    EXPECT_EQ(records[2].level, LogLevel::debug);
    EXPECT_EQ(records[2].message.rfind("Flow event payload: {\n", 0), 0U);
    EXPECT_NE(records[2].message.find("\"decisionSource\": \"default_blocking_drop\""), std::string::npos);
    EXPECT_EQ(records[0].category, "flowFilter");
}

TEST_F(FlowFilterEventStoreTest, AFailedWriteBacksOffThenWritesTheCurrentRing) {
    // A file stands where the container directory should be.
    std::ofstream(directory.path() / "container") << "not a directory";
    auto store = makeStore(documentPath);

    store->record(makeEvent(1), false);
    queue.runReady();
    ASSERT_EQ(recordsAt(*sink, LogLevel::error).size(), 1U);
    EXPECT_EQ(recordsAt(*sink, LogLevel::error)[0].message.rfind("Failed to persist flow monitor snapshot: ", 0), 0U);

    // Within the back-off the store does not touch the file system again, so no second error.
    std::filesystem::remove(directory.path() / "container");
    clock.advance(std::chrono::seconds(30));
    store->record(makeEvent(2), false);
    queue.runReady();
    EXPECT_FALSE(std::filesystem::exists(documentPath));
    EXPECT_EQ(recordsAt(*sink, LogLevel::error).size(), 1U);
    EXPECT_EQ(recordsAt(*sink, LogLevel::defaultLevel).size(), 2U) << "events are still logged";

    // After it, the ring is written without waiting for another event.
    queue.advance(FlowFilterEventStore::defaultRetryBackoff);
    const auto snapshot = decodeJson<FlowFilterEventSnapshot>(readText(documentPath));
    ASSERT_EQ(snapshot.events.size(), 2U);
    EXPECT_EQ(snapshot.events.back().summary.str(), "event 2");
    EXPECT_EQ(recordsAt(*sink, LogLevel::error).size(), 1U);
}

TEST_F(FlowFilterEventStoreTest, WithoutALocationNothingIsWrittenOrReported) {
    auto store = makeStore(std::nullopt);
    store->record(makeEvent(1), false);
    queue.runReady();
    EXPECT_EQ(store->events().size(), 1U);
    EXPECT_TRUE(recordsAt(*sink, LogLevel::error).empty());
    EXPECT_TRUE(std::filesystem::is_empty(directory.path()));
}

TEST(FlowFilterEventStoreOwnQueueTest, EventsRecordedBeforeTheStoreGoesAreWritten) {
    platform::TemporaryDirectory directory{"flow-events"};
    const auto path = directory.path() / "FlowFilterMonitorSnapshot.json";
    {
        FlowFilterEventStore::Options options;
        options.logSink = std::make_shared<platform::CapturingLogSink>();
        FlowFilterEventStore store(path, options);
        for (int number = 1; number <= 3; ++number) store.record(makeEvent(number), false);
    }
    EXPECT_EQ(decodeJson<FlowFilterEventSnapshot>(readText(path)).events.size(), 3U);
}

// Holds the thread that logs its first line there until the test lets it go.
class HoldingLogSink final : public platform::LogSink {
public:
    void write(LogLevel, std::string_view, std::string_view, std::string_view) override {
        if (!holdNext_.exchange(false)) return;
        thread_ = ::gettid();
        holding_.signal();
        letGo_.wait();
    }
    void writeDeferred(LogLevel, std::string_view, std::string_view, platform::DeferredLogMessage) override {}

    // The thread held, once it is.
    pid_t waitForHeldThread() {
        holding_.wait();
        return thread_;
    }
    void letGo() { letGo_.signal(); }

private:
    std::atomic<bool> holdNext_{true};
    std::atomic<pid_t> thread_{0};
    platform::Semaphore holding_;
    platform::Semaphore letGo_;
};

TEST(FlowFilterEventStoreOwnQueueTest, AQueueThatFallsBehindLeavesTheBackground) {
    if (::geteuid() != 0) GTEST_SKIP() << "raising a thread's priority needs root";
    // The store's thread starts with this thread's priority, which need not be 0 (tests run under nice).
    const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    platform::TemporaryDirectory directory{"flow-events"};
    const auto sink = std::make_shared<HoldingLogSink>();
    FlowFilterEventStore::Options options;
    options.logSink = sink;
    FlowFilterEventStore store(directory.path() / "FlowFilterMonitorSnapshot.json", options);
    store.record(makeEvent(1), false);
    // The queue's thread is held inside its first batch while the flows pile up.
    const pid_t queue = sink->waitForHeldThread();
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(queue)), platform::BackgroundThread::backgroundNice);
    for (int number = 2; number <= static_cast<int>(FlowFilterEventStore::behindRecords); ++number)
        store.record(makeEvent(number), false);
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(queue)), platform::BackgroundThread::backgroundNice);
    store.record(makeEvent(static_cast<int>(FlowFilterEventStore::behindRecords) + 1), false);
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(queue)), own);
    sink->letGo();
}

}  // namespace
}  // namespace corvagate
