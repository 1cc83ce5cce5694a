#include "platform/base/BufferedLogSink.hpp"
#include "platform/base/LogSink.hpp"
#include "testing/CapturingLogSink.hpp"
#include "testing/ManualClock.hpp"
#include "testing/TemporaryDirectory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace corvagate::platform {
namespace {

using namespace std::chrono_literals;

// A log file in a directory of its own, open for appending as the programs open theirs.
struct LogFile {
    TemporaryDirectory directory;
    std::filesystem::path path = directory.path() / "log";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);

    std::string contents() const {
        std::ifstream file(path);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
};

TEST(LogSink, EscapesControlCharacters) {
    const struct {
        std::string_view input;
        std::string_view expected;
    } cases[] = {
        {"plain text, ünïcode", "plain text, ünïcode"},
        {"two\nlines\r\n", "two\\nlines\\r\\n"},
        {"tab\there", "tab\\there"},
        {"\x1b[31mred", "\\u001b[31mred"},
        {std::string_view("nul\0byte", 8), "nul\\u0000byte"},
        {"del\x7f", "del\\u007f"},
        {"c1 \xc2\x9b"
         "2J",
         "c1 \\u009b2J"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeControlCharacters(c.input), c.expected);
}

// Lines of one thread in a row, as a sink formats them: within a second, across a second, a day and
// back in time (a clock set back), each time stamp is its own.
TEST(LogSink, TimeStampsOfSuccessiveLinesFollowTheirTimes) {
    const Timestamp start = ManualClock().now();  // 2026-01-01T00:00:00Z
    const struct {
        Duration sinceStart;
        const char* expected;
    } cases[] = {
        {0ms, "2026-01-01T00:00:00.000Z"},           {7ms, "2026-01-01T00:00:00.007Z"},
        {999ms, "2026-01-01T00:00:00.999Z"},         {1000ms, "2026-01-01T00:00:01.000Z"},
        {24h + 61042ms, "2026-01-02T00:01:01.042Z"}, {1000ms, "2026-01-01T00:00:01.000Z"},
    };
    for (const auto& testCase : cases) EXPECT_EQ(formatLogTime(start + testCase.sinceStart), testCase.expected);
}

TEST(LogSink, StderrSinkWritesOneTimedLinePerMessage) {
    LogFile log;
    ASSERT_GE(log.fd, 0);
    ManualClock clock;
    clock.advance(1234ms);
    StderrLogSink sink(clock, log.fd);
    sink.write(LogLevel::defaultLevel, "com.tovrel.CorvaGate", "flowFilter",
               "Starting flow filter extension. mode=alerting");
    sink.write(LogLevel::error, "com.tovrel.CorvaGate", "ipc", "bad\nline");

    // Concurrent writers each get whole lines.
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&sink] {
            for (int i = 0; i < 200; ++i) sink.write(LogLevel::debug, "s", "c", std::string(300, 'x'));
        });
    }
    for (auto& writer : writers) writer.join();
    ::close(log.fd);

    std::istringstream file(log.contents());
    std::string line;
    std::getline(file, line);
    EXPECT_EQ(line,
              "2026-01-01T00:00:01.234Z default com.tovrel.CorvaGate flowFilter: Starting flow filter extension. "
              "mode=alerting");
    std::getline(file, line);
    EXPECT_EQ(line, "2026-01-01T00:00:01.234Z error com.tovrel.CorvaGate ipc: bad\\nline");
    const std::string expected = "2026-01-01T00:00:01.234Z debug s c: " + std::string(300, 'x');
    int count = 0;
    while (std::getline(file, line)) {
        EXPECT_EQ(line, expected);
        ++count;
    }
    EXPECT_EQ(count, 800);
}

// Routine lines wait to be written together; an error line takes everything waiting with it, in
// order, and so does a flush. Concurrent writers still get whole lines.
TEST(LogSink, BufferedSinkWritesLinesTogetherAndErrorsAtOnce) {
    LogFile log;
    ASSERT_GE(log.fd, 0);
    ManualClock clock;
    {
        BufferedLogSink sink(log.fd, std::chrono::hours(1), clock);
        sink.write(LogLevel::defaultLevel, "s", "c", "first");
        sink.write(LogLevel::info, "s", "c", "second");
        EXPECT_EQ(log.contents(), "") << "routine lines wait";
        sink.write(LogLevel::error, "s", "c", "failed");
        EXPECT_EQ(log.contents(),
                  "2026-01-01T00:00:00.000Z default s c: first\n2026-01-01T00:00:00.000Z info s c: second\n"
                  "2026-01-01T00:00:00.000Z error s c: failed\n");

        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([&sink] {
                for (int i = 0; i < 200; ++i) sink.write(LogLevel::debug, "s", "c", std::string(300, 'x'));
            });
        }
        for (auto& writer : writers) writer.join();
        sink.write(LogLevel::defaultLevel, "s", "c", "last");
    }  // going, the sink writes what waits
    ::close(log.fd);
    std::istringstream lines(log.contents());
    std::string line;
    int whole = 0;
    while (std::getline(lines, line)) {
        if (line == "2026-01-01T00:00:00.000Z debug s c: " + std::string(300, 'x')) ++whole;
    }
    EXPECT_EQ(whole, 800);
    EXPECT_TRUE(log.contents().ends_with("default s c: last\n"));
}

// A deferred message is made by the thread that writes the lines, not by the caller: its line holds
// the time of the call and stands where it was logged, escaped as any line; a message that declines
// or cannot be made leaves no line. A sink that writes at once makes it at once.
TEST(LogSink, DeferredMessagesAreMadeWhereTheirLinesAreWrittenInTheirPlace) {
    LogFile log;
    ASSERT_GE(log.fd, 0);
    ManualClock clock;
    std::atomic<int> made{0};
    const DeferredLogMessage later = [&made](std::string& text) {
        ++made;
        text += "made\tlater";
        return true;
    };
    const DeferredLogMessage declining = [](std::string& text) {
        text += "partial";
        return false;
    };
    const DeferredLogMessage failing = [](std::string&) -> bool { throw std::runtime_error("no room"); };
    {
        BufferedLogSink sink(log.fd, std::chrono::hours(1), clock);
        sink.write(LogLevel::defaultLevel, "s", "c", "first");
        clock.advance(5ms);
        sink.writeDeferred(LogLevel::info, "s", "c", later);
        sink.writeDeferred(LogLevel::defaultLevel, "s", "c", declining);
        sink.writeDeferred(LogLevel::defaultLevel, "s", "c", failing);
        clock.advance(5ms);
        sink.write(LogLevel::defaultLevel, "s", "c", "last");
        EXPECT_EQ(made, 0) << "not made by the caller";
        clock.advance(1s);
        sink.flush();
    }
    ::close(log.fd);
    EXPECT_EQ(log.contents(),
              "2026-01-01T00:00:00.000Z default s c: first\n"
              "2026-01-01T00:00:00.005Z info s c: made\\tlater\n"
              "2026-01-01T00:00:00.010Z default s c: last\n");
    EXPECT_EQ(made, 1);

    CapturingLogSink capturing;
    capturing.writeDeferred(LogLevel::info, "s", "c", later);
    capturing.writeDeferred(LogLevel::info, "s", "c", declining);
    capturing.writeDeferred(LogLevel::info, "s", "c", failing);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(capturing.records(), (std::vector<LogRecord>{{LogLevel::info, "s", "c", "made\tlater"}}));
}

// A full buffer is written by the sink's own thread: writers go on while the file takes nothing,
// until the buffer holds many times what the sink writes at once.
TEST(LogSink, BufferedSinkWritersDoNotWaitForAFileThatTakesNothing) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    (void)::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    const std::string message(200, 'x');
    const std::string expectedLine = "2026-01-01T00:00:00.000Z debug s c: " + message;
    ManualClock clock;
    int written = 0;
    std::thread reader;
    std::string received;
    {
        BufferedLogSink sink(ends[1], std::chrono::hours(1), clock);
        // Nobody reads the pipe yet: a writer that wrote a full buffer itself would wait here.
        for (std::size_t bytes = 0; bytes < 4 * BufferedLogSink::bufferBound; bytes += expectedLine.size() + 1) {
            sink.write(LogLevel::debug, "s", "c", message);
            ++written;
        }
        reader = std::thread([&] {
            char chunk[4096];
            ssize_t count;
            while ((count = ::read(ends[0], chunk, sizeof chunk)) > 0)
                received.append(chunk, static_cast<std::size_t>(count));
        });
    }  // going, the sink writes what waits
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
    std::istringstream lines(received);
    std::string line;
    int whole = 0;
    while (std::getline(lines, line)) {
        EXPECT_EQ(line, expectedLine);
        ++whole;
    }
    EXPECT_EQ(whole, written);
}

TEST(LogSink, CapturingSinkAsProcessDefault) {
    auto capturing = std::make_shared<CapturingLogSink>();
    setDefaultLogSink(capturing);
    log(LogLevel::info, "com.tovrel.CorvaGate", "agent", "Ready.\tport=0");
    setDefaultLogSink(nullptr);
    log(LogLevel::debug, "com.tovrel.CorvaGate", "agent", "to standard error, not captured");

    EXPECT_EQ(capturing->records(),
              (std::vector<LogRecord>{{LogLevel::info, "com.tovrel.CorvaGate", "agent", "Ready.\tport=0"}}));
    EXPECT_EQ(capturing->lines(), std::vector<std::string>{"info com.tovrel.CorvaGate agent: Ready.\\tport=0"});
    EXPECT_NE(defaultLogSink(), capturing);
}

}  // namespace
}  // namespace corvagate::platform
