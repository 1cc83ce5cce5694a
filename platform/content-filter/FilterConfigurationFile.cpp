/*
 * Reads, checks and writes the content filter's JSON configuration. The filter's repeated queries
 * go through a cache that looks at the file at most once per interval and parses it only when its
 * identity changes, while one-off readers get the whole document or an exception. Both paths open
 * the file, judge the status of the open descriptor, read the text and hand it to the same parser,
 * so they accept the same files. Encoding is the reverse of parsing. The cached result and the
 * state that decides when to look or report again are guarded by one mutex.
 */
#include "platform/content-filter/FilterConfigurationFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "foundation/Json.hpp"

namespace corvagate::platform {

namespace {

// Owns a file descriptor and closes it on every way out of a scope, exceptions included. Copying
// is disabled because two owners would close the same number twice. A negative value, as a failed
// open returns, is held but not closed.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads at most the size the caller took from fstat. Reads may return less than asked, so it
// loops, and an interrupted read is repeated. A file that shrank meanwhile gives a shorter text,
// and bytes added after the fstat are not read. On failure errno is still that of the read, which
// the callers put in their message.
std::optional<std::string> readWhole(int fd, off_t size) {
    std::string text(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    return text;
}

// Why a file with this status is not to be used; nothing when it can be.
std::optional<std::string> refusal(const struct stat& status, uid_t requiredOwner) {
    if (!S_ISREG(status.st_mode)) return "it is not a regular file";
    if (status.st_uid != requiredOwner) {
        return "it is owned by user " + std::to_string(status.st_uid) + ", not by user " +
               std::to_string(requiredOwner);
    }
    // Mode 0644 passes; 0664 and 0646 are refused, since somebody other than the owner could
    // change the file.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "it is writable by group or others";
    // Checked before reading, because readWhole allocates the full size up front. A file of
    // exactly sizeCap, 33488896 bytes, is still accepted.
    if (static_cast<std::size_t>(status.st_size) > FilterConfigurationFile::sizeCap)
        return FilterConfigurationFile::oversizeRefusal();
    return std::nullopt;
}

}  // namespace

std::string FilterConfigurationFile::oversizeRefusal() {
    return "it is larger than the " + std::to_string(sizeCap) + " bytes one system-bus message carries";
}

FilterConfigurationFile::FilterConfigurationFile() : FilterConfigurationFile(Options{}) {}

// An empty diagnostics function is replaced here, so current() can call it without a check. The
// clock is only borrowed: it must not be null and must outlive this object.
FilterConfigurationFile::FilterConfigurationFile(Options options) : options_(std::move(options)) {
    if (!options_.diagnostics) {
        options_.diagnostics = [](LogLevel level, std::string_view message) {
            log(level, "com.tovrel.CorvaGate", "flowFilter", message);
        };
    }
}

FilterPreferences FilterConfigurationFile::parsePreferences(std::string_view text, const SkippedValue& skipped) {
    const Json document = parseJson(text);
    const JsonIn in(document);
    // An absent member and an explicit null both count as not given; anything else that is not an
    // object is an error naming the member's path.
    const auto object = [](const std::optional<JsonIn>& member) -> std::optional<JsonIn> {
        if (!member || member->isNull()) return std::nullopt;
        if (!member->raw().is_object()) {
            throw JsonReadError(JsonErrorKind::typeMismatch, member->path(), "expected an object");
        }
        return member;
    };

    FilterPreferences preferences;
    preferences.isEnabled = in.get<bool>("enabled");
    preferences.localizedDescription = in.get<std::optional<std::string>>("localizedDescription");
    if (const auto grade = in.optional("grade")) {
        const int number = grade->asInteger<int>();
        // Checked before the cast, so a number such as 3 is rejected instead of becoming a
        // FilterGrade with no enumerator.
        if (number != static_cast<int>(FilterGrade::firewall) && number != static_cast<int>(FilterGrade::inspector)) {
            grade->fail(JsonErrorKind::invalidValue, "unknown filter grade " + std::to_string(number));
        }
        preferences.grade = static_cast<FilterGrade>(number);
    }

    // The vendor dictionary stands beside the provider configuration in the document but belongs
    // inside it in memory, so it is collected first and moved in below.
    std::optional<VendorConfiguration> dictionary;
    if (const auto vendor = object(in.optional("vendorConfiguration"))) {
        // Created before any value is seen, so an empty object stays an empty dictionary, distinct
        // from an absent one.
        dictionary.emplace();
        for (const auto& [key, value] : vendor->raw().items()) {
            if (value.is_string()) {
                dictionary->emplace(key, PropertyListValue(value.get<std::string>()));
            } else if (value.is_boolean()) {
                dictionary->emplace(key, PropertyListValue(value.get<bool>()));
            } else if (value.is_number_integer() && !value.is_number_unsigned()) {
                // Unsigned numbers also count as integers, so they are excluded here and get a
                // range check of their own: -5 is taken here and 443 by the next branch, while
                // 9223372036854775808, one above the signed maximum, reaches the skipped case.
                dictionary->emplace(key, PropertyListValue(value.get<std::int64_t>()));
            } else if (value.is_number_unsigned() &&
                       value.get<std::uint64_t>() <=
                           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                dictionary->emplace(key, PropertyListValue(static_cast<std::int64_t>(value.get<std::uint64_t>())));
            } else if (value.is_number_float()) {
                dictionary->emplace(key, PropertyListValue(value.get<double>()));
            } else if (skipped) {
                skipped(key);
            }
        }
    }
    if (const auto provider = object(in.optional("providerConfiguration"))) {
        FilterProviderConfiguration configuration;
        configuration.filterSockets = provider->get<std::optional<bool>>("filterSockets").value_or(false);
        configuration.filterPackets = provider->get<std::optional<bool>>("filterPackets").value_or(false);
        configuration.filterDataProviderBundleIdentifier =
            provider->get<std::optional<std::string>>("filterDataProviderBundleIdentifier");
        configuration.vendorConfiguration = std::move(dictionary);
        preferences.providerConfiguration = std::move(configuration);
    } else if (dictionary) {
        // A dictionary alone still makes a provider configuration, with both flags off; without
        // either member providerConfiguration stays absent.
        preferences.providerConfiguration =
            FilterProviderConfiguration{false, false, std::nullopt, std::move(dictionary)};
    }
    return preferences;
}

// The whole document is checked even though only two parts are kept, so an unknown grade makes
// this throw as well.
NetworkFilterConfiguration FilterConfigurationFile::parse(std::string_view text, const SkippedValue& skipped) {
    FilterPreferences preferences = parsePreferences(text, skipped);
    NetworkFilterConfiguration configuration;
    configuration.enabled = preferences.isEnabled;
    if (preferences.providerConfiguration) {
        configuration.vendorConfiguration = std::move(preferences.providerConfiguration->vendorConfiguration);
    }
    return configuration;
}

std::string FilterConfigurationFile::encode(const FilterPreferences& preferences) {
    Json document = Json::object();
    document["enabled"] = preferences.isEnabled;
    document["grade"] = static_cast<int>(preferences.grade);
    putOptional(document, "localizedDescription", preferences.localizedDescription);
    if (const auto& provider = preferences.providerConfiguration) {
        Json configuration = Json::object();
        configuration["filterSockets"] = provider->filterSockets;
        configuration["filterPackets"] = provider->filterPackets;
        putOptional(configuration, "filterDataProviderBundleIdentifier", provider->filterDataProviderBundleIdentifier);
        document["providerConfiguration"] = std::move(configuration);
        // Written at the top level, where parsePreferences looks for it. An empty dictionary is
        // written as an empty object, so it reads back as present.
        if (provider->vendorConfiguration) {
            Json vendor = Json::object();
            for (const auto& [key, value] : *provider->vendorConfiguration) {
                vendor[key] = std::visit([](const auto& v) { return toJson(v); }, value.value);
            }
            document["vendorConfiguration"] = std::move(vendor);
        }
    }
    return writeJsonPretty(document);
}

std::optional<FilterPreferences> FilterConfigurationFile::readPreferences(const std::filesystem::path& path,
                                                                          uid_t requiredOwner) {
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link, and O_NONBLOCK
    // keeps a FIFO from blocking it until a writer appears; refusal() then turns the FIFO away.
    // The checks below use this descriptor, not the path, so they describe the very file that is
    // read.
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw Unusable(std::strerror(errno));
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) throw Unusable(std::strerror(errno));
    if (const auto why = refusal(status, requiredOwner)) throw Unusable(*why);
    const auto text = readWhole(file.get(), status.st_size);
    if (!text) throw Unusable(std::string("it cannot be read: ") + std::strerror(errno));
    try {
        return parsePreferences(*text);
    } catch (const JsonReadError& error) {
        // Callers need to handle only Unusable, whether the file could not be opened, was refused
        // or did not parse.
        throw Unusable(error.what());
    }
}

std::shared_ptr<const NetworkFilterConfiguration> FilterConfigurationFile::current() {
    const MonotonicTime now = options_.clock->monotonicNow();
    {
        std::lock_guard lock(mutex_);
        // With an interval of 100 ms, a call 99 ms after the last look returns the cached result,
        // null included, and one at 100 ms looks again. The lock is released before the open, so
        // other callers do not wait for it.
        if (lastLook_ && now - *lastLook_ < options_.recheckInterval) return configuration_;
    }
    const std::string path = options_.path.string();
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    std::lock_guard lock(mutex_);
    lastLook_ = now;
    if (file.get() < 0) {
        // A missing file is no configuration; another failure is reported once, until it changes.
        const int error = errno;
        if (error != ENOENT && error != lastOpenError_) {
            options_.diagnostics(LogLevel::error,
                                 "Ignoring the filter configuration " + path + ": " + std::strerror(error));
        }
        lastOpenError_ = error;
        // Forgetting the identity makes a file that can be opened again be read anew, even if it
        // is the same one as before.
        identity_.reset();
        configuration_.reset();
        return nullptr;
    }
    lastOpenError_ = 0;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return configuration_ = nullptr;
    const FileIdentity identity = fileIdentityOf(status);
    if (identity_ == identity) return configuration_;
    // Recorded before the checks, so a refused file is not examined and reported again until it
    // changes. The old configuration is dropped at the same time, which leaves null as the cached
    // answer for a refusal.
    identity_ = identity;
    configuration_.reset();

    // Diagnostics run with mutex_ held, so the function must not call current() on this object.
    const auto refuse = [&](const std::string& why) {
        options_.diagnostics(LogLevel::error, "Ignoring the filter configuration " + path + ": " + why);
        return nullptr;
    };
    if (const auto why = refusal(status, options_.requiredOwner)) return refuse(*why);
    const auto text = readWhole(file.get(), status.st_size);
    if (!text) return refuse(std::string("it cannot be read: ") + std::strerror(errno));
    try {
        // Each changed file gets a new immutable object, so callers still holding the previous one
        // can go on using it. If parsing throws, nothing is assigned and the cached result stays
        // null.
        configuration_ = std::make_shared<const NetworkFilterConfiguration>(parse(*text, [&](std::string_view key) {
            options_.diagnostics(LogLevel::error, "Leaving out the filter configuration's vendor value \"" +
                                                      std::string(key) +
                                                      "\": only texts, integers, reals and booleans are kept");
        }));
    } catch (const JsonReadError& error) {
        return refuse(error.what());
    }
    return configuration_;
}

}  // namespace corvagate::platform
