#include "flow-filter-extension/SnapshotFileDescription.hpp"

#include <unicode/datefmt.h>
#include <unicode/unistr.h>

#include <chrono>
#include <memory>
#include <system_error>

namespace corvagate {

namespace {

std::string localizedDateTime(Timestamp time) {
    // Made per call: a formatter is not safe to share between threads, and this is a failure path.
    const std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kMedium));
    if (!format) return formatIso8601(time);
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    icu::UnicodeString text;
    format->format(static_cast<UDate>(milliseconds), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

std::string snapshotFileDescriptionText(std::string_view label, const std::optional<std::filesystem::path>& path,
                                        platform::FileSystem& fileSystem) {
    std::string text = "Inspecting " + std::string(label) + ". path=";
    if (!path) return text + "<nil> exists=false size=0 modified=<none>";
    std::error_code error;
    const platform::FileStatus status = fileSystem.status(*path, error);
    const bool haveAttributes = !error && status.exists;
    text += path->string();
    text += fileSystem.exists(*path) ? " exists=true" : " exists=false";
    text += " size=" + std::to_string(haveAttributes ? status.size : 0);
    text += " modified=" + (haveAttributes ? localizedDateTime(status.modificationTime) : std::string("<none>"));
    return text;
}

}  // namespace corvagate
