#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvagate {

// What the process-graph importer hands on for each copied source.
struct ImportedProcessGraphSnapshot {
    std::string jsonPayload;
    std::string fingerprintDescription;
    std::optional<std::filesystem::path> acknowledgmentURL;

    friend bool operator==(const ImportedProcessGraphSnapshot&, const ImportedProcessGraphSnapshot&) = default;
};

}  // namespace corvagate
