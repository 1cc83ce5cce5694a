#pragma once

// The stand-in for the per-user defaults of a program: a small key-value store that lives across
// launches. Values are typed: text is never handed out as data nor data as text, so a key written
// as one kind reads as absent when asked for the other. Linux keeps one JSON document per program,
// "$XDG_CONFIG_HOME/corvagate/<program>.json" (JsonFileUserDefaults); tests use FakeUserDefaults.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "foundation/Base64.hpp"
#include "foundation/Json.hpp"
#include "platform/base/FileSystem.hpp"
#include "platform/base/ProcessInformation.hpp"

namespace corvagate::platform {

class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    // Nothing when the key is missing or holds the other kind of value.
    virtual std::optional<std::string> string(std::string_view key) const = 0;
    virtual std::optional<Bytes> data(std::string_view key) const = 0;
    virtual std::optional<bool> boolean(std::string_view key) const = 0;
    // Whether the key holds anything at all, also a value no accessor reads.
    virtual bool hasValue(std::string_view key) const = 0;

    // Replace whatever the key held, of either kind. Never throws: a store that cannot be written
    // keeps the value for this run and logs the failure.
    virtual void setString(std::string_view key, std::string value) = 0;
    virtual void setData(std::string_view key, Bytes value) = 0;
    virtual void setBoolean(std::string_view key, bool value) = 0;
    virtual void removeValue(std::string_view key) = 0;

    // Every change is written out when it is made, so there is never anything left to write; for
    // callers that ask for it all the same. Always true.
    bool synchronize() { return true; }
};

// One JSON object per program: text values are JSON strings, booleans JSON true and false, data
// values {"data": "<base64>"};
// members of any other shape are kept as they are but read as absent. The file is read once, at
// the first access; every change rewrites it whole by atomic replace (0600, its directory made
// 0700 when missing). A file that cannot be read or is not a JSON object reads as empty, with one
// error line in the log, and is replaced by the next change. Thread-safe.
class JsonFileUserDefaults final : public UserDefaults {
public:
    // "$XDG_CONFIG_HOME/corvagate/<program>.json", or "<home>/.config/corvagate/<program>.json" when
    // the variable is unset, empty or not an absolute path, the home being userHomeDirectory's, where
    // the program finds its shared container too; nothing without either.
    static std::optional<std::filesystem::path> defaultFileURL(std::string_view program,
                                                               const ProcessInformation& processInformation,
                                                               FileSystem& fileSystem = LinuxFileSystem::shared());

    // The program's standard defaults at defaultFileURL for this process.
    explicit JsonFileUserDefaults(std::string_view program,
                                  const ProcessInformation& processInformation = SystemProcessInformation::shared(),
                                  FileSystem& fileSystem = LinuxFileSystem::shared());
    // Without a location the values live only as long as the object.
    JsonFileUserDefaults(std::optional<std::filesystem::path> fileURL, FileSystem& fileSystem);

    const std::optional<std::filesystem::path>& fileURL() const noexcept { return fileURL_; }

    std::optional<std::string> string(std::string_view key) const override;
    std::optional<Bytes> data(std::string_view key) const override;
    std::optional<bool> boolean(std::string_view key) const override;
    bool hasValue(std::string_view key) const override;
    void setString(std::string_view key, std::string value) override;
    void setData(std::string_view key, Bytes value) override;
    void setBoolean(std::string_view key, bool value) override;
    void removeValue(std::string_view key) override;

private:
    const Json& loadedLocked() const;
    void changeLocked(std::string_view key, std::optional<Json> value);

    std::optional<std::filesystem::path> fileURL_;
    FileSystem* fileSystem_;
    mutable std::mutex mutex_;
    mutable std::optional<Json> document_;  // read at the first access
};

}  // namespace corvagate::platform
