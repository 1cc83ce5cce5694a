#pragma once

// A document read for every use (the filter reads its documents for every flow) that is decoded, and
// whatever else the value needs (compiling rules), only when the file's identity has changed. Exact:
// every writer replaces the file by rename, so a new version is a new inode, and the descriptor of
// the version decoded is kept open, so its inode cannot be reused for a later version. It stays
// open as long as the decoded value does: the last close of a replaced file frees its pages, which
// for a large document takes a millisecond better spent where the value's last holder lets go (the
// filter releases replaced rule sets on a worker) than in the read of the next version. The
// verified directory is kept open too, while it is still the one at its path, so an unchanged
// document costs two stats. With a recheck interval, those stats are made at most once per interval:
// within it the last result stands, so a replacement counts from the first use after the interval
// of the last look ends. A large document may be decoded as it is read (a decoder taking a
// DocumentReader): nothing keeps its text whole, and the reading comes from the very descriptor whose
// identity is cached.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "foundation/Mutex.hpp"
#include "platform/base/Clock.hpp"
#include "storage/DocumentFile.hpp"

namespace corvagate {

template <class Value>
class CachedDocument {
public:
    // Turns the file's text into the value; what it throws passes to the caller of current().
    using Decode = std::function<Value(std::string_view text)>;
    // Turns the open file, read through the reader, into the value; the same for what it throws.
    using DecodeReading = std::function<Value(DocumentReader& reader)>;

    // How often the file is looked at; a zero interval (or no clock) looks at every use.
    struct Recheck {
        const platform::Clock* clock = nullptr;
        platform::Duration interval{};
    };

    CachedDocument(DocumentFile file, Decode decode, Recheck recheck = {})
        : file_(std::move(file)), decode_(std::move(decode)), recheck_(recheck) {}
    CachedDocument(DocumentFile file, DecodeReading decode, Recheck recheck = {})
        : file_(std::move(file)), decode_(std::move(decode)), recheck_(recheck) {}

    const DocumentFile& file() const noexcept { return file_; }

    // The value of the file there now; nothing when there is none. Two stats when nothing changed;
    // otherwise a read and a decode. Read and decoding failures are thrown and keep nothing cached.
    // Thread-safe.
    std::shared_ptr<const Value> current() {
        MutexLock guard(mutex_);
        std::optional<platform::MonotonicTime> now;
        if (recheck_.clock != nullptr && recheck_.interval > platform::Duration::zero()) {
            now = recheck_.clock->monotonicNow();
            if (lastLook_ && *now - *lastLook_ < recheck_.interval) return cached_ ? cached_->value : nullptr;
        }
        // A failure below is thrown before this is set: the next use looks again.
        lastLook_.reset();
        const std::optional<platform::FileIdentity> identity = file_.identity(directory_);
        if (!identity) {
            cached_.reset();
            lastLook_ = now;
            return nullptr;
        }
        if (cached_ && cached_->identity == *identity) {
            lastLook_ = now;
            return cached_->value;
        }
        cached_.reset();
        std::shared_ptr<const Pinned> pinned = std::holds_alternative<Decode>(decode_) ? readWhole() : readThrough();
        if (!pinned) return nullptr;
        std::shared_ptr<const Value> value(pinned, &pinned->value);
        cached_.emplace(Entry{pinned->identity, value});
        lastLook_ = now;
        return value;
    }

private:
    // A decoded version with the open file that pins it.
    struct Pinned {
        platform::FileIdentity identity;
        platform::FileDescriptor file;
        Value value;
    };

    std::shared_ptr<const Pinned> readWhole() CG_REQUIRES(mutex_) {
        std::optional<platform::FileContents> contents = file_.read(directory_, std::exchange(buffer_, Bytes{}));
        if (!contents) return nullptr;
        const std::string_view text(reinterpret_cast<const char*>(contents->bytes.data()), contents->bytes.size());
        Value decoded = std::get<Decode>(decode_)(text);
        buffer_ = std::move(contents->bytes);
        return std::make_shared<const Pinned>(
            Pinned{contents->identity, std::move(contents->file), std::move(decoded)});
    }

    std::shared_ptr<const Pinned> readThrough() CG_REQUIRES(mutex_) {
        std::optional<OpenDocument> opened = file_.open(directory_);
        if (!opened) return nullptr;
        Value decoded = std::get<DecodeReading>(decode_)(*opened);
        return std::make_shared<const Pinned>(Pinned{opened->identityRead(), opened->takeFile(), std::move(decoded)});
    }
    struct Entry {
        platform::FileIdentity identity;
        std::shared_ptr<const Value> value;  // shares ownership of its Pinned
    };

    DocumentFile file_;
    std::variant<Decode, DecodeReading> decode_;
    Recheck recheck_;
    Mutex mutex_;
    std::optional<platform::MonotonicTime> lastLook_ CG_GUARDED_BY(mutex_);
    platform::Directory directory_ CG_GUARDED_BY(mutex_);
    std::optional<Entry> cached_ CG_GUARDED_BY(mutex_);
    // The memory the last version was read into, for the next one: fresh pages for every version of
    // a large document cost more than its reading (the size of the file is kept per document).
    Bytes buffer_ CG_GUARDED_BY(mutex_);
};

}  // namespace corvagate
