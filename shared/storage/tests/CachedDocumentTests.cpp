#include "storage/CachedDocument.hpp"
#include "testing/ManualClock.hpp"
#include "testing/TemporaryDirectory.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>

namespace corvagate {
namespace {

namespace fs = std::filesystem;

TEST(CachedDocument, DecodesOnlyWhenTheFileWasReplaced) {
    platform::TemporaryDirectory directory{"cached-document"};
    platform::ManualClock clock;
    const DocumentFile file(DirectoryLocation::fromPath(directory.path()), "Document.json",
                            platform::LinuxFileSystem::shared(), clock);
    int decodes = 0;
    CachedDocument<std::string> cached(file, [&](std::string_view text) {
        ++decodes;
        return std::string(text);
    });

    EXPECT_EQ(cached.current(), nullptr);
    file.replace("first");
    EXPECT_EQ(*cached.current(), "first");
    EXPECT_EQ(*cached.current(), "first");
    EXPECT_EQ(decodes, 1);

    // Replacements within one clock tick, even of the same size, are new versions.
    for (const char* text : {"secnd", "third", "third"}) {
        file.replace(text);
        EXPECT_EQ(*cached.current(), text);
    }
    EXPECT_EQ(decodes, 4);
    EXPECT_EQ(*cached.current(), "third");
    EXPECT_EQ(decodes, 4);

    file.remove();
    EXPECT_EQ(cached.current(), nullptr);
    file.replace("third");
    EXPECT_EQ(*cached.current(), "third");
    EXPECT_EQ(decodes, 5);
}

TEST(CachedDocument, WithARecheckIntervalLooksAtTheFileOncePerInterval) {
    platform::TemporaryDirectory directory{"cached-document"};
    platform::ManualClock clock;
    const DocumentFile file(DirectoryLocation::fromPath(directory.path()), "Document.json",
                            platform::LinuxFileSystem::shared(), clock);
    const auto interval = std::chrono::milliseconds(100);
    CachedDocument<std::string> cached(file, [](std::string_view text) { return std::string(text); },
                                       {&clock, interval});

    EXPECT_EQ(cached.current(), nullptr);
    file.replace("first");
    EXPECT_EQ(cached.current(), nullptr) << "a missing file counts for the interval too";
    clock.advance(interval);
    EXPECT_EQ(*cached.current(), "first");

    file.replace("second");
    clock.advance(interval - std::chrono::milliseconds(1));
    EXPECT_EQ(*cached.current(), "first") << "within the interval the last version stands";
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(*cached.current(), "second");

    // A version that does not decode is looked at again at the next use, not an interval later.
    CachedDocument<int> strict(file, [](std::string_view text) -> int { throw std::runtime_error(std::string(text)); },
                               {&clock, interval});
    EXPECT_THROW(strict.current(), std::runtime_error);
    EXPECT_THROW(strict.current(), std::runtime_error);
}

// Open descriptors of this process on a file that a replace has unlinked.
int openReplacedFiles(const std::string& name) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (!error && target.ends_with("/" + name + " (deleted)")) ++count;
    }
    return count;
}

// A replaced version's file stays open, pinned, for as long as its value is held, and is closed
// where the last holder lets go of it rather than by the read of the next version.
TEST(CachedDocument, AReplacedVersionsFileClosesWithItsLastHolder) {
    platform::TemporaryDirectory directory{"cached-document"};
    platform::ManualClock clock;
    const DocumentFile file(DirectoryLocation::fromPath(directory.path()), "Pinned.json",
                            platform::LinuxFileSystem::shared(), clock);
    CachedDocument<std::string> cached(file, [](std::string_view text) { return std::string(text); });
    file.replace("first");
    std::shared_ptr<const std::string> held = cached.current();
    file.replace("second");
    EXPECT_EQ(openReplacedFiles("Pinned.json"), 1);
    EXPECT_EQ(*cached.current(), "second");
    EXPECT_EQ(openReplacedFiles("Pinned.json"), 1);
    EXPECT_EQ(*held, "first");
    held.reset();
    EXPECT_EQ(openReplacedFiles("Pinned.json"), 0);
    file.replace("third");
    EXPECT_EQ(*cached.current(), "third");
    EXPECT_EQ(openReplacedFiles("Pinned.json"), 0);
}

// The whole text of a document read through a reader, in pieces of `chunk` bytes.
std::string readInPieces(DocumentReader& reader, std::size_t chunk) {
    std::string text;
    std::string piece(chunk, '\0');
    while (const std::size_t count = reader.readAt(text.size(), std::span(piece))) text.append(piece, 0, count);
    return text;
}

// A document decoded as it is read: the same versions, pinning and failures as one read whole, read
// from the descriptor whose identity is cached.
TEST(CachedDocument, ADocumentDecodedAsItIsReadFollowsTheFileAsAWholeReadDoes) {
    platform::TemporaryDirectory directory{"cached-document"};
    platform::ManualClock clock;
    DocumentOptions options;
    options.sizeCap = 64;
    const DocumentFile file(DirectoryLocation::fromPath(directory.path()), "Streamed.json",
                            platform::LinuxFileSystem::shared(), clock, options);
    int decodes = 0;
    std::function<void()> duringRead;
    CachedDocument<std::string> cached(file, [&](DocumentReader& reader) {
        ++decodes;
        if (duringRead) std::exchange(duringRead, nullptr)();
        return readInPieces(reader, 5);
    });
    CachedDocument<std::string> whole(file, [](std::string_view text) { return std::string(text); });

    EXPECT_EQ(cached.current(), nullptr);
    file.replace("first version");
    std::shared_ptr<const std::string> held = cached.current();
    EXPECT_EQ(*held, "first version");
    EXPECT_EQ(*cached.current(), "first version");
    EXPECT_EQ(decodes, 1);
    file.replace("second");
    EXPECT_EQ(*cached.current(), "second");
    EXPECT_EQ(openReplacedFiles("Streamed.json"), 1) << "the version held stays pinned";
    held.reset();
    EXPECT_EQ(openReplacedFiles("Streamed.json"), 0);

    // Written in place while it is read: what was read is cached under the file's identity after.
    file.replace("third");
    duringRead = [&] { std::ofstream(directory.path() / "Streamed.json", std::ios::app) << " grown"; };
    EXPECT_EQ(*cached.current(), "third grown");
    EXPECT_EQ(*cached.current(), "third grown");
    EXPECT_EQ(decodes, 3);

    // Over the cap, at the start or while it is read, and a symlink: the whole read's failures.
    const auto expectSameFailure = [&](const char* label) {
        SCOPED_TRACE(label);
        std::string wholeFailure;
        try {
            whole.current();
        } catch (const DocumentFileError& error) {
            wholeFailure = error.what();
        }
        ASSERT_FALSE(wholeFailure.empty());
        try {
            cached.current();
            ADD_FAILURE() << "read";
        } catch (const DocumentFileError& error) {
            EXPECT_EQ(error.what(), wholeFailure);
        }
    };
    std::ofstream(directory.path() / "Streamed.json", std::ios::app) << std::string(70, 'x');
    expectSameFailure("over the cap");
    file.replace("fourth");
    duringRead = [&] { std::ofstream(directory.path() / "Streamed.json", std::ios::app) << std::string(70, 'x'); };
    EXPECT_THROW(cached.current(), DocumentFileError) << "grew over the cap while read";
    file.replace("fifth");
    fs::rename(directory.path() / "Streamed.json", directory.path() / "Target.json");
    fs::create_symlink(directory.path() / "Target.json", directory.path() / "Streamed.json");
    expectSameFailure("a symlink");
}

TEST(CachedDocument, ADecodingFailureIsThrownAndNotCached) {
    platform::TemporaryDirectory directory{"cached-document"};
    platform::ManualClock clock;
    const DocumentFile file(DirectoryLocation::fromPath(directory.path()), "Document.json",
                            platform::LinuxFileSystem::shared(), clock);
    int decodes = 0;
    CachedDocument<int> cached(file, [&](std::string_view text) {
        ++decodes;
        return std::stoi(std::string(text));
    });
    file.replace("not a number");
    EXPECT_ANY_THROW(cached.current());
    EXPECT_ANY_THROW(cached.current());
    EXPECT_EQ(decodes, 2);
    file.replace("7");
    EXPECT_EQ(*cached.current(), 7);
}

}  // namespace
}  // namespace corvagate

namespace corvagate {
namespace {

// The verified directory is kept between reads only while it is still the one at its path and as
// well protected as the walk requires.
TEST(CachedDocument, TheKeptDirectoryGivesWayToAContainerMadeAgainOrOpenedToOthers) {
    platform::TemporaryDirectory directory{"cached-document"};
    platform::ManualClock clock;
    const std::filesystem::path container = directory.path() / "container";
    const DocumentFile file(DirectoryLocation::below(directory.path(), container), "Document.json",
                            platform::LinuxFileSystem::shared(), clock);
    CachedDocument<std::string> cached(file, [](std::string_view text) { return std::string(text); });
    file.replace("first");
    EXPECT_EQ(*cached.current(), "first");

    // Moved away with its file, and made again with another version.
    std::filesystem::rename(container, directory.path() / "old");
    file.replace("second");
    EXPECT_EQ(*cached.current(), "second");

    // Opened to others: the walk refuses it again.
    std::filesystem::permissions(container, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
    EXPECT_THROW(cached.current(), DocumentFileError);
    std::filesystem::permissions(container, std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove);
    EXPECT_EQ(*cached.current(), "second");

    std::filesystem::remove_all(container);
    EXPECT_EQ(cached.current(), nullptr);
}

}  // namespace
}  // namespace corvagate
