#pragma once

#include <string_view>

#include <QString>

namespace corvagate {

// The view model's UTF-8 texts for the widgets, shown as they are.
inline QString qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace corvagate
