/*
 * Checks that a process image is read through the caller's callback just when the cache keeps
 * nothing for the key, and that a bounded cache drops its oldest entries first. The tests pass
 * `imageOf` a callback that notes each read, so a hit and a miss can be told apart even when both
 * give the same path. Within a test the asks share one cache, so each result depends on the asks
 * before it and their order matters.
 */
#include "flow-filter-extension/ProcessImageCache.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvagate {
namespace {

using Key = ProcessImageCache::Key;

// Each step asks for a key while the process table would give `reading`; the cache must give
// `expected` and read only where nothing is kept for the key.
TEST(ProcessImageCache, ReadsAnImageOncePerPidStartAndExecGeneration) {
    ProcessImageCache cache;
    const struct {
        const char* name;
        Key key;
        std::optional<std::string> reading;
        std::optional<std::string> expected;
        bool read;
    } steps[] = {
        {"first flow of a process", {300, 3000, 7}, "/usr/bin/env", "/usr/bin/env", true},
        {"same image again", {300, 3000, 7}, "/usr/bin/env", "/usr/bin/env", false},
        {"a flow opened before an exec, decided after it", {300, 3000, 7}, "/usr/bin/curl", "/usr/bin/env", false},
        {"the exec'd image", {300, 3000, 8}, "/usr/bin/curl", "/usr/bin/curl", true},
        {"the pid given to a new process", {300, 3100, 8}, "/usr/bin/wget", "/usr/bin/wget", true},
        {"a forked child that has not exec'd", {301, 3010, 7}, "/usr/bin/env", "/usr/bin/env", true},
        {"gone before its image was read", {302, 3020, 1}, std::nullopt, std::nullopt, true},
        {"nothing read is not kept", {302, 3020, 1}, "/usr/bin/late", "/usr/bin/late", true},
    };
    for (const auto& step : steps) {
        bool read = false;
        // The flag starts false for each step and is set only inside the callback, so it shows
        // whether this ask reached the process table.
        const auto image = cache.imageOf(step.key, [&]() -> std::optional<platform::ProcessImage> {
            read = true;
            // A failed reading has to come back empty and leave no entry: the last two steps use
            // the same key, and the second must still read.
            if (!step.reading) return std::nullopt;
            return platform::ProcessImage{*step.reading, {}};
        });
        EXPECT_EQ(image ? std::optional<std::string>(image->executablePath) : std::nullopt, step.expected) << step.name;
        EXPECT_EQ(read, step.read) << step.name;
    }
}

TEST(ProcessImageCache, KeepsAtMostItsCapacityAndDropsTheOldestFirst) {
    ProcessImageCache cache(3);
    int reads = 0;
    const auto ask = [&](std::uint32_t pid) {
        return cache
            .imageOf(Key{pid, pid * 10, 1},
                     [&] {
                         ++reads;
                         return std::optional(platform::ProcessImage{"/bin/" + std::to_string(pid), {}});
                     })
            ->executablePath;
    };
    // With room for three, the read for pid 4 pushes out pid 1, leaving 2, 3 and 4.
    for (const std::uint32_t pid : {1u, 2u, 3u, 4u}) ask(pid);
    EXPECT_EQ(reads, 4);
    for (const std::uint32_t pid : {2u, 3u, 4u}) EXPECT_EQ(ask(pid), "/bin/" + std::to_string(pid));
    EXPECT_EQ(reads, 4) << "the newest three are kept";
    EXPECT_EQ(ask(1), "/bin/1");
    EXPECT_EQ(reads, 5) << "the oldest went first";
    // Pids 3 and 4 are asked before 2 because a miss on 2 stores a new entry and would itself push
    // one of them out.
    ask(3);
    ask(4);
    EXPECT_EQ(reads, 5);
    ask(2);
    EXPECT_EQ(reads, 6) << "1 took the place of 2, the oldest left";
}

}  // namespace
}  // namespace corvagate
