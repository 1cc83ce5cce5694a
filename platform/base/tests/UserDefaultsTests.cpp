/*
 * Checks the stores for a program's settings, chiefly the JSON file: where it lies, how kinds of
 * values are kept apart, and what happens when it is damaged or cannot be written. Most tests
 * write through one store and then read back through the same store, a second store on the same
 * path, or the raw file. Real temporary directories hold the files, and a fake file system
 * supplies the write error. Tests that expect a log line capture the process-wide default sink.
 */
#include "platform/base/UserDefaults.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/LogSink.hpp"
#include "testing/CapturingLogSink.hpp"
#include "testing/FakeFileSystem.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/FakeUserDefaults.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate::platform {
namespace {

namespace fs = std::filesystem;

// Captures the default log for its own lifetime. The sink member is made before the constructor
// body installs it, and the destructor clears the process-wide setting so that later tests do not
// log into it. Copying is barred because the first copy to go would end the capture for the other.
struct DefaultLogCapture {
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
    DefaultLogCapture() { setDefaultLogSink(sink); }
    ~DefaultLogCapture() { setDefaultLogSink(nullptr); }
    DefaultLogCapture(const DefaultLogCapture&) = delete;
    DefaultLogCapture& operator=(const DefaultLogCapture&) = delete;
};

TEST(UserDefaults, FileLiesUnderTheConfigHomeOfTheProgram) {
    struct Case {
        std::map<std::string, std::string> environment;
        std::optional<std::string> home;
        std::optional<fs::path> expected;
    };
    // An empty or relative XDG_CONFIG_HOME counts as unset, and the path falls back to .config
    // under the home directory. With neither a usable variable nor a home there is no path.
    const Case cases[] = {
        {{{"XDG_CONFIG_HOME", "/cfg"}}, "/home/u", fs::path("/cfg/corvagate/CorvaGateAgent.json")},
        {{}, "/home/u", fs::path("/home/u/.config/corvagate/CorvaGateAgent.json")},
        {{{"XDG_CONFIG_HOME", ""}}, "/home/u", fs::path("/home/u/.config/corvagate/CorvaGateAgent.json")},
        {{{"XDG_CONFIG_HOME", "relative/cfg"}}, "/home/u", fs::path("/home/u/.config/corvagate/CorvaGateAgent.json")},
        {{}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const FakeProcessInformation process(c.environment, {}, 1, c.home);
        EXPECT_EQ(JsonFileUserDefaults::defaultFileURL("CorvaGateAgent", process), c.expected);
    }
}

// Both stores keep text, data and booleans apart: a key reads only as the kind it was written as,
// and is present whatever its kind.
TEST(UserDefaults, ValuesAreTypedInEveryStore) {
    TemporaryDirectory temporary;
    FakeFileSystem fileSystem(temporary.path());
    JsonFileUserDefaults file(temporary.path() / "cfg" / "agent.json", fileSystem);
    FakeUserDefaults fake;
    // The list type is spelled out because the two pointers have different types and only their
    // common base lets one loop check both stores.
    for (UserDefaults* defaults : std::initializer_list<UserDefaults*>{&file, &fake}) {
        // This text looks just like the JSON object under which the file keeps data, yet it must
        // come back as text and not as bytes.
        defaults->setString("text", "{\"data\":\"AAE=\"}");
        defaults->setData("bytes", Bytes{'h', 'i'});
        EXPECT_EQ(defaults->string("text"), "{\"data\":\"AAE=\"}");
        EXPECT_EQ(defaults->data("text"), std::nullopt);
        EXPECT_EQ(defaults->data("bytes"), (Bytes{'h', 'i'}));
        EXPECT_EQ(defaults->string("bytes"), std::nullopt);
        // False is stored as a value of its own: it reads back as false and counts as present,
        // unlike a missing key.
        defaults->setBoolean("flag", false);
        EXPECT_EQ(defaults->boolean("flag"), false);
        EXPECT_EQ(defaults->string("flag"), std::nullopt);
        EXPECT_EQ(defaults->boolean("text"), std::nullopt);
        EXPECT_EQ(defaults->boolean("bytes"), std::nullopt);
        EXPECT_TRUE(defaults->hasValue("flag"));
        EXPECT_TRUE(defaults->hasValue("bytes"));
        EXPECT_FALSE(defaults->hasValue("missing"));

        defaults->setString("bytes", "now text");  // a new kind replaces the old one
        EXPECT_EQ(defaults->data("bytes"), std::nullopt);
        EXPECT_EQ(defaults->string("bytes"), "now text");
        defaults->removeValue("bytes");
        EXPECT_EQ(defaults->string("bytes"), std::nullopt);
        EXPECT_FALSE(defaults->hasValue("bytes"));
        EXPECT_TRUE(defaults->synchronize());
        EXPECT_EQ(defaults->string("missing"), std::nullopt);
    }
}

TEST(UserDefaults, FileSurvivesTheProcessAndIsPrivate) {
    TemporaryDirectory temporary;
    // Neither directory below the temporary one exists yet, so the store has to create them for
    // its first write.
    const fs::path url = temporary.path() / "config" / "corvagate" / "CorvaGateAgent.json";
    {
        JsonFileUserDefaults defaults(url, LinuxFileSystem::shared());
        defaults.setData("blob", Bytes{0, 1});
        defaults.setString("name", "value");
        defaults.setBoolean("on", true);
    }
    // Text and booleans are plain JSON values, while data is wrapped in an object with base64
    // text, which keeps it distinct from strings. The bytes 0 and 1 are 16 bits, split into the
    // six-bit values 0, 0 and 4, hence AAE and one padding sign.
    EXPECT_EQ(readWholeFile(url),
              "{\n  \"blob\": {\n    \"data\": \"AAE=\"\n  },\n  \"name\": \"value\",\n  \"on\": true\n}");
    struct stat info {};
    ASSERT_EQ(::stat(url.c_str(), &info), 0);
    // The mask leaves only the permission bits: the file is readable and writable by its owner
    // alone, and its directory below is closed to others too.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(url.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const JsonFileUserDefaults again(url, LinuxFileSystem::shared());
    EXPECT_EQ(again.data("blob"), (Bytes{0, 1}));
    EXPECT_EQ(again.string("name"), "value");
    EXPECT_EQ(again.boolean("on"), true);
}

TEST(UserDefaults, CorruptFileReadsAsEmptyWithOneLogLineAndIsReplacedByTheNextChange) {
    TemporaryDirectory temporary;
    const fs::path url = temporary.path() / "defaults.json";
    // The first text is cut off and does not parse; the second is valid JSON, but an array instead
    // of an object. Both must be treated alike.
    for (const std::string corrupt : {"{\"name\": ", "[\"name\"]"}) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the store opens the file. It also truncates what the previous round left.
        std::ofstream(url, std::ios::binary) << corrupt;
        DefaultLogCapture log;
        JsonFileUserDefaults defaults(url, LinuxFileSystem::shared());
        EXPECT_EQ(defaults.string("name"), std::nullopt);
        EXPECT_EQ(defaults.data("name"), std::nullopt);
        // Two reads have gone before, yet one line is logged, so the damage is not reported again
        // for each read. The capture is made anew in each round, which keeps the count at one.
        ASSERT_EQ(log.sink->records().size(), 1u) << corrupt;
        EXPECT_EQ(log.sink->records()[0].level, LogLevel::error);
        EXPECT_NE(log.sink->records()[0].message.find(url.string()), std::string::npos);

        defaults.setString("name", "fresh");
        // A second store reads the file itself, showing that the change has reached the disk while
        // the first store is still alive.
        EXPECT_EQ(JsonFileUserDefaults(url, LinuxFileSystem::shared()).string("name"), "fresh");
    }
}

// A value of an unknown kind is present but reads as none of the kinds. An object counts as data
// only if its text is valid base64 and it has no other member, so extra is refused although AA==
// alone would decode.
TEST(UserDefaults, MembersOfAnotherShapeReadAsAbsentAndAreKept) {
    TemporaryDirectory temporary;
    const fs::path url = temporary.path() / "defaults.json";
    std::ofstream(url, std::ios::binary)
        << R"({"number": 3, "badData": {"data": "not base64!"}, "extra": {"data": "AA==", "more": 1}})";
    JsonFileUserDefaults defaults(url, LinuxFileSystem::shared());
    EXPECT_EQ(defaults.string("number"), std::nullopt);
    EXPECT_EQ(defaults.boolean("number"), std::nullopt);
    EXPECT_TRUE(defaults.hasValue("number"));
    EXPECT_EQ(defaults.data("badData"), std::nullopt);
    EXPECT_EQ(defaults.data("extra"), std::nullopt);

    // One change rewrites the file, and the members the store could not read must be carried over
    // or they would be lost.
    defaults.setString("name", "x");
    const std::string written = readWholeFile(url);
    EXPECT_NE(written.find("\"number\": 3"), std::string::npos);
    EXPECT_NE(written.find("not base64!"), std::string::npos);
}

TEST(UserDefaults, UnwritableFileKeepsTheValueForThisRunAndLogs) {
    TemporaryDirectory temporary;
    FakeFileSystem fileSystem(temporary.path());
    // Makes the atomic write fail with the error of a read-only file system, while the directory
    // itself stays writable.
    fileSystem.injectError(FileOperation::writeAtomically, "", EROFS);
    DefaultLogCapture log;
    JsonFileUserDefaults defaults(temporary.path() / "defaults.json", fileSystem);
    defaults.setString("name", "kept");
    EXPECT_EQ(defaults.string("name"), "kept");
    EXPECT_FALSE(fs::exists(temporary.path() / "defaults.json"));
    // The single record is the failed write, so starting without a file is not logged as an error.
    ASSERT_EQ(log.sink->records().size(), 1u);
    EXPECT_NE(log.sink->records()[0].message.find("Failed to write user defaults"), std::string::npos);
}

}  // namespace
}  // namespace corvagate::platform
