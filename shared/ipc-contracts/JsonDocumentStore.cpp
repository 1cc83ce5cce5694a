/*
 * Reads, writes and removes one document file, where a missing location makes each call a quiet
 * no-op and other failures throw std::system_error carrying the path.
 */
#include "ipc-contracts/JsonDocumentStore.hpp"

#include <string_view>
#include <system_error>

namespace corvagate {

std::optional<std::string> JsonDocumentFile::readIfPresent() const {
    if (!url_) return std::nullopt;
    std::error_code error;
    const Bytes contents = fileSystem_->readFile(*url_, sizeCap_, error);
    if (error) {
        // Only a missing file counts as "no document"; a refused or failed read must not look like
        // one.
        if (platform::isMissing(error)) return std::nullopt;
        throw std::system_error(error, url_->string());
    }
    return std::string(reinterpret_cast<const char*>(contents.data()), contents.size());
}

void JsonDocumentFile::writePretty(const Json& document) const {
    if (!url_) return;
    const std::string contents = writeJsonPretty(document);
    // The parent directory has to exist before the file can be written into it.
    if (auto error = fileSystem_->createDirectories(url_->parent_path())) {
        throw std::system_error(error, url_->parent_path().string());
    }
    if (auto error = fileSystem_->writeAtomically(*url_, contents, 0600)) {
        throw std::system_error(error, url_->string());
    }
}

void JsonDocumentFile::remove() const {
    if (!url_) return;
    const std::error_code error = fileSystem_->removeFile(*url_);
    // An already missing file is the wanted result, so removing twice succeeds.
    if (error && !platform::isMissing(error)) throw std::system_error(error, url_->string());
}

}  // namespace corvagate
