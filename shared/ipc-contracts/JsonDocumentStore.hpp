#pragma once

// The one implementation behind the container's document stores, over the storage module's
// document file: read without following a symlink anywhere on the way, regular files only,
// size-capped; written pretty-printed with sorted keys (compact when only that fits the cap) by atomic replace (0600),
// the directories on the way created owner-only; removed. A missing location or file is never an error: loads give
// nothing, saves and clears do nothing. File failures are thrown as DocumentFileError (a
// std::system_error), documents that do not decode as JsonReadError.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "foundation/Json.hpp"
#include "storage/DocumentFile.hpp"

namespace corvagate {

// Indented as the container's documents are, unless that alone would pass the readers' cap: a large
// rule set is then written without white space rather than refused.
inline std::string containerDocumentText(const Json& value, std::size_t sizeCap) {
    std::string text = writeJsonPretty(value);
    if (text.size() > sizeCap) text = writeJsonCompact(value);
    return text;
}

template <JsonCodable T>
class JsonDocumentStore {
public:
    explicit JsonDocumentStore(DocumentFile file) : file_(std::move(file)) {}

    const DocumentFile& file() const noexcept { return file_; }

    // Nothing when there is no file; a file that does not read as T throws JsonReadError.
    std::optional<T> loadIfPresent() const {
        const auto text = file_.readText();
        if (!text) return std::nullopt;
        return decodeJson<T>(*text);
    }
    void save(const T& document) const {
        file_.replace([this, &document] { return containerDocumentText(toJson(document), file_.options().sizeCap); });
    }
    void clear() const { file_.remove(); }

private:
    DocumentFile file_;
};

}  // namespace corvagate
