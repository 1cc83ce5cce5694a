#include "foundation/Text.hpp"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvagate {
namespace {

// Rules and their texts are read by several threads at once: copies made and dropped on each of
// them count the shared bytes exactly, so the bytes live on with the last copy.
TEST(TextThreads, CopiesOnSeveralThreadsKeepTheBytesAlive) {
    const std::string bytes = "/Applications/Example.app/Contents/MacOS/Example";
    auto shared = std::make_unique<Text>(bytes);
    std::vector<Text> kept(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kept.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20'000; ++i) {
                Text copy = *shared;
                Text other = copy;
                copy = Text();
                if (i == 0) kept[t] = other;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    shared.reset();
    for (const Text& text : kept) EXPECT_EQ(text.str(), bytes);
}

}  // namespace
}  // namespace corvagate
