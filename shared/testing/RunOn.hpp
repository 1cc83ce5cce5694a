#pragma once

// Runs work as the executor's own, from a test's thread, and hands back what it returns.

#include <optional>
#include <type_traits>
#include <utility>

#include "platform/base/Executor.hpp"

namespace corvagate::platform {

template <class Work>
auto runOn(Executor& executor, Work&& work) {
    using Result = decltype(work());
    if constexpr (std::is_void_v<Result>) {
        executor.sync(std::forward<Work>(work));
    } else {
        std::optional<Result> result;
        executor.sync([&] { result.emplace(work()); });
        return std::move(*result);
    }
}

}  // namespace corvagate::platform
