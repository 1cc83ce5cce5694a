/*
 * Maps a uid to the user whose range in the file holds it, using a parsed copy of the file kept
 * under a mutex. Each ownerOf() call first looks at the file's status and parses it again only if
 * its identity differs from the one kept. A file that fails the checks leaves no ranges, so every
 * uid is then its own owner.
 */
#include "platform/process/SubordinateUserIDs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/NumberParsing.hpp"
#include "platform/base/FileSystem.hpp"
#include "platform/base/ProcessInformation.hpp"

namespace corvagate::platform {

namespace {

// /etc/subuid holds a line per range: a few kilobytes even where every user has containers.
constexpr std::size_t subordinateFileSizeCap = 4u * 1024u * 1024u;

struct Range {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    uid_t owner = 0;
};

std::vector<Range> rangesOf(std::string_view text) {
    std::vector<Range> ranges;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const std::size_t firstColon = line.find(':');
        // Without a first colon this search finds none either, so one test of secondColon skips
        // lines with fewer than two colons.
        const std::size_t secondColon = line.find(':', firstColon == std::string_view::npos ? 0 : firstColon + 1);
        if (line.empty() || line.front() == '#' || firstColon == 0 || secondColon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, firstColon);
        const auto first = parseInteger<std::uint64_t>(line.substr(firstColon + 1, secondColon - firstColon - 1));
        const auto count = parseInteger<std::uint64_t>(line.substr(secondColon + 1));
        if (!first || !count) continue;
        // The name is tried as a number first; only one that does not parse is looked up as an
        // account, and a line whose owner stays unknown is dropped.
        std::optional<uid_t> owner = parseInteger<uid_t>(name);
        if (!owner) owner = userIDOfAccount(std::string(name));
        if (owner) ranges.push_back(Range{*first, *count, *owner});
    }
    return ranges;
}

bool trusted(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

// The file's ranges, read again when its identity changes.
struct SubordinateUserIDs::Ranges {
    std::mutex mutex;
    std::optional<FileIdentity> identity;  // guarded by mutex
    std::vector<Range> ranges;             // guarded by mutex

    // Under the mutex.
    void read(const std::filesystem::path& path) {
        // Cleared first, so any failure below leaves no identity and the next ownerOf() tries
        // again.
        identity.reset();
        ranges.clear();
        // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a FIFO
        // put in the file's place.
        const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (descriptor < 0) return;
        struct stat status {};
        std::string text;
        // Checked again on the descriptor, because the path may name another file since the lstat
        // in ownerOf().
        if (::fstat(descriptor, &status) == 0 && trusted(status) &&
            static_cast<std::uint64_t>(status.st_size) <= subordinateFileSizeCap) {
            text.resize(static_cast<std::size_t>(status.st_size));
            const ssize_t length = ::read(descriptor, text.data(), text.size());
            // A short read is not parsed, as a cut line could give a wrong count.
            if (length == status.st_size) {
                identity = fileIdentityOf(status);
                ranges = rangesOf(text);
            }
        }
        ::close(descriptor);
    }
};

SubordinateUserIDs::SubordinateUserIDs(std::filesystem::path file)
    : file_(std::move(file)), ranges_(std::make_unique<Ranges>()) {}

SubordinateUserIDs::~SubordinateUserIDs() = default;

uid_t SubordinateUserIDs::ownerOf(uid_t user) const {
    struct stat status {};
    std::lock_guard guard(ranges_->mutex);
    if (::lstat(file_.c_str(), &status) != 0 || !trusted(status)) {
        ranges_->identity.reset();
        ranges_->ranges.clear();
    } else if (ranges_->identity != fileIdentityOf(status)) {
        ranges_->read(file_);
    }
    for (const Range& range : ranges_->ranges) {
        // For first 100000 and count 65536, uid 165535 is held (65535 < 65536) and 165536 is not.
        // Subtracting avoids the overflow that first + count could have; the first matching range
        // wins.
        if (user >= range.first && user - range.first < range.count) return range.owner;
    }
    return user;
}

}  // namespace corvagate::platform
