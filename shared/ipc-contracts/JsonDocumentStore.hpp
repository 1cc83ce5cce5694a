#pragma once

// The one implementation behind the container's document stores: where the file is, how it is read
// (no symlink followed, regular files only, size-capped), written (parent created owner-only,
// pretty-printed with sorted keys, atomic replace, 0600) and removed. A missing location or file is
// never an error: loads give nothing, saves and clears do nothing.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "foundation/Json.hpp"
#include "platform/FileSystem.hpp"

namespace corvagate {

class JsonDocumentFile {
public:
    JsonDocumentFile(std::optional<std::filesystem::path> url, platform::FileSystem& fileSystem, std::size_t sizeCap)
        : url_(std::move(url)), fileSystem_(&fileSystem), sizeCap_(sizeCap) {}

    const std::optional<std::filesystem::path>& url() const noexcept { return url_; }
    platform::FileSystem& fileSystem() const noexcept { return *fileSystem_; }

    // The file's text; nothing without a location or when no file is there. Any other failure (a
    // symlink, a directory or FIFO in its place, a file over the cap, no permission) is thrown as
    // std::system_error naming the path.
    std::optional<std::string> readIfPresent() const;
    // Throws std::system_error when the parent cannot be created or the file cannot be written; a
    // failed write leaves the previous file whole.
    void writePretty(const Json& document) const;
    // Throws std::system_error when a file that is there cannot be removed.
    void remove() const;

private:
    std::optional<std::filesystem::path> url_;
    platform::FileSystem* fileSystem_;
    std::size_t sizeCap_;
};

template <JsonCodable T>
class JsonDocumentStore {
public:
    JsonDocumentStore(std::optional<std::filesystem::path> url, platform::FileSystem& fileSystem, std::size_t sizeCap)
        : file_(std::move(url), fileSystem, sizeCap) {}

    const JsonDocumentFile& file() const noexcept { return file_; }

    // Nothing when there is no file; a file that does not read as T throws JsonReadError.
    std::optional<T> loadIfPresent() const {
        const auto text = file_.readIfPresent();
        if (!text) return std::nullopt;
        return decodeJson<T>(*text);
    }
    void save(const T& document) const { file_.writePretty(toJson(document)); }
    void clear() const { file_.remove(); }

private:
    JsonDocumentFile file_;
};

}  // namespace corvagate
