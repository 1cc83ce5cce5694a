/*
 * Defines the labels a process can carry and gives each one a text form, kept in a table so that
 * the text does not depend on the C++ name.
 */
#pragma once

#include <array>

#include "foundation/RawValueEnum.hpp"

namespace corvagate {

// What kind of program a process is. Rules may name any tag; the tagger assigns only some.
enum class ProcessTag {
    // The declaration order is also the sort order in a std::set of tags, so moving an enumerator
    // reorders such sets.
    terminal,
    warp,
    gradleWrapper,
    gradleDaemon,
    javaGradle,
    shell,
    node,
    python,
    git,
    ssh,
};

template <>
struct RawValueCases<ProcessTag> {
    // The length is deduced from the entries, so a new tag compiles without one here; add both
    // together.
    static constexpr std::array cases{
        RawValueCase<ProcessTag>{ProcessTag::terminal, "terminal"},
        RawValueCase<ProcessTag>{ProcessTag::warp, "warp"},
        RawValueCase<ProcessTag>{ProcessTag::gradleWrapper, "gradleWrapper"},
        RawValueCase<ProcessTag>{ProcessTag::gradleDaemon, "gradleDaemon"},
        RawValueCase<ProcessTag>{ProcessTag::javaGradle, "javaGradle"},
        RawValueCase<ProcessTag>{ProcessTag::shell, "shell"},
        RawValueCase<ProcessTag>{ProcessTag::node, "node"},
        RawValueCase<ProcessTag>{ProcessTag::python, "python"},
        RawValueCase<ProcessTag>{ProcessTag::git, "git"},
        RawValueCase<ProcessTag>{ProcessTag::ssh, "ssh"},
    };
};

}  // namespace corvagate
