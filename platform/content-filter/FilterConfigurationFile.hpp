#pragma once

// The content filter's configuration on Linux, kept where only root can change it:
// /etc/corvagate/FilterConfiguration.json. The filter reads "enabled" and "vendorConfiguration";
// the rest is what the main application stores with them (FilterPreferenceStore.hpp):
//
//   {
//     "enabled": true,
//     "grade": 1,
//     "localizedDescription": "CorvaGate Flow Filter",
//     "providerConfiguration": {
//       "filterDataProviderBundleIdentifier": "com.tovrel.CorvaGate.FlowFilterExtension",
//       "filterPackets": false,
//       "filterSockets": true
//     },
//     "vendorConfiguration": {"unknownTrafficMode": "alerting", "promptAutomationPort": 443}
//   }
//
// "enabled" is required, everything else optional; "grade" is the platform's number (1 firewall,
// 2 inspector), firewall when absent. A file with a vendor dictionary and no "providerConfiguration"
// (as written before the main application kept one) is a provider configuration with that
// dictionary and no provider; a file with neither was never configured. Vendor texts, integers,
// reals and booleans become PropertyListValues of the same kind; a value of any other kind (null,
// array, object, an integer beyond 64 bits) is left out with an error line. Documents are written
// pretty-printed with sorted keys.
//
// A file that is not a regular file owned by root and unwritable by group and others, that is over
// sizeCap or that does not parse is ignored with an error line. The file is read again whenever its
// identity (device, inode, size, change time) differs from the last read; otherwise the last result
// stands, so an ignored file is reported once, not at every use. The identity is looked at no more
// than once per recheck interval (100 ms): the filter asks at every flow, and a change still applies
// from the next flow a person could start.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/base/Clock.hpp"
#include "platform/base/FileSystem.hpp"
#include "platform/base/LogSink.hpp"
#include "platform/content-filter/FilterPreferenceStore.hpp"
#include "platform/content-filter/NetworkFilter.hpp"

namespace corvagate::platform {

class FilterConfigurationFile {
public:
    static constexpr std::string_view defaultPath = "/etc/corvagate/FilterConfiguration.json";

    static constexpr Duration defaultRecheckInterval = std::chrono::milliseconds(100);

    struct Options {
        std::filesystem::path path{defaultPath};
        uid_t requiredOwner = 0;
        // Unset: the default log sink, category "flowFilter".
        std::function<void(LogLevel, std::string_view)> diagnostics{};
        const Clock* clock = &SystemClock::shared();
        Duration recheckInterval = defaultRecheckInterval;
    };

    FilterConfigurationFile();
    explicit FilterConfigurationFile(Options options);

    // Why a file is not used, as its reader reads it.
    class Unusable : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // The whole document at the path, read by current()'s rules: nothing without a file; Unusable
    // for a file current() would ignore. Vendor values of other kinds are left out.
    static std::optional<FilterPreferences> readPreferences(const std::filesystem::path& path, uid_t requiredOwner = 0);

    // The configuration as the file holds it now; null without a usable file. The same object while
    // the file is unchanged. Thread-safe.
    std::shared_ptr<const NetworkFilterConfiguration> current();

    // What one message on the system bus carries at most: dbus-daemon's default max_message_size.
    static constexpr std::size_t systemBusMessageCap = 32 * 1024 * 1024;
    // The document travels whole as the one text of a bus message (a save, a load's answer), so the
    // helper, its client and this reader take at most that, less room for the message's header.
    static constexpr std::size_t sizeCap = systemBusMessageCap - 64 * 1024;
    // Why a document over sizeCap is refused, as the refusals of the reader and the helper say it.
    static std::string oversizeRefusal();

    using SkippedValue = std::function<void(std::string_view key)>;

    // The whole document. Throws JsonReadError; vendor values of other kinds are reported to
    // `skipped` with their key and left out.
    static FilterPreferences parsePreferences(std::string_view text, const SkippedValue& skipped = {});
    // What the filter takes of a document: parsePreferences' "enabled" and vendor dictionary.
    static NetworkFilterConfiguration parse(std::string_view text, const SkippedValue& skipped = {});
    // The document of the preferences, which parsePreferences reads back equal. Throws
    // JsonWriteError for a real that is not finite.
    static std::string encode(const FilterPreferences& preferences);

private:
    Options options_;
    std::mutex mutex_;
    std::optional<FileIdentity> identity_;   // of the last file looked at; none when it could not be opened
    std::optional<MonotonicTime> lastLook_;  // when the file was last looked at
    int lastOpenError_ = 0;
    std::shared_ptr<const NetworkFilterConfiguration> configuration_;
};

}  // namespace corvagate::platform
