#pragma once

#include <array>
#include <string_view>

#include "foundation/RawValueEnum.hpp"

namespace corvagate {

// The pages of the main window, in sidebar order; the raw value identifies a page.
enum class AppSection {
    overview,
    rules,
    diagnostics,
    settings,
};

template <>
struct RawValueCases<AppSection> {
    static constexpr std::array cases{
        RawValueCase<AppSection>{AppSection::overview, "overview"},
        RawValueCase<AppSection>{AppSection::rules, "rules"},
        RawValueCase<AppSection>{AppSection::diagnostics, "diagnostics"},
        RawValueCase<AppSection>{AppSection::settings, "settings"},
    };
};

std::string_view title(AppSection section);
// The name of the page's symbol.
std::string_view systemImage(AppSection section);

}  // namespace corvagate
