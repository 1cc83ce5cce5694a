/*
 * Keeps one program's settings as a JSON object in memory, backed by a file. The accessors take
 * the mutex and go through loadedLocked, which fills document_ at the first access and answers
 * from memory afterwards. The setters and removeValue go through changeLocked, which alters
 * document_ and then rewrites the whole file. File errors are logged, apart from a missing file at
 * load, and the in-memory document goes on serving.
 */
#include "platform/base/UserDefaults.hpp"

#include <utility>

#include "platform/base/LogSink.hpp"
#include "platform/base/UserHomeDirectory.hpp"

namespace corvagate::platform {

namespace {

constexpr std::string_view dataKey = "data";

void logError(const std::string& message) { log(LogLevel::error, "com.tovrel.CorvaGate", "diagnostics", message); }

std::string describeFailure(const std::filesystem::path& path, const std::error_code& error) {
    return path.string() + ": " + error.message();
}

}  // namespace

// --- JsonFileUserDefaults ---

std::optional<std::filesystem::path> JsonFileUserDefaults::defaultFileURL(std::string_view program,
                                                                          const ProcessInformation& processInformation,
                                                                          FileSystem& fileSystem) {
    const auto configHome = userConfigHome(processInformation, fileSystem);
    if (!configHome) return std::nullopt;
    // With a configuration home of /home/u/.config, the program "agent" gets
    // /home/u/.config/corvagate/agent.json.
    return *configHome / "corvagate" / (std::string(program) + ".json");
}

JsonFileUserDefaults::JsonFileUserDefaults(std::string_view program, const ProcessInformation& processInformation,
                                           FileSystem& fileSystem)
    : JsonFileUserDefaults(defaultFileURL(program, processInformation, fileSystem), fileSystem) {}

// Does not touch the file. Only the address of fileSystem is kept, so it must outlive this object.
JsonFileUserDefaults::JsonFileUserDefaults(std::optional<std::filesystem::path> fileURL, FileSystem& fileSystem)
    : fileURL_(std::move(fileURL)), fileSystem_(&fileSystem) {}

// Call with mutex_ held: const accessors fill a mutable member through this, and the returned
// reference is only stable under the lock.
const Json& JsonFileUserDefaults::loadedLocked() const {
    if (document_) return *document_;
    // Set before the read is tried, so that every early return below leaves an empty object behind
    // and a failed read is neither repeated nor logged again.
    document_ = Json::object();
    if (!fileURL_) return *document_;

    std::error_code error;
    const Bytes contents = fileSystem_->readFile(*fileURL_, manifestSizeCap, error);
    if (error) {
        if (!isMissing(error))
            logError("User defaults unreadable, starting empty: " + describeFailure(*fileURL_, error));
        return *document_;
    }
    try {
        Json parsed = parseJson(std::string_view(reinterpret_cast<const char*>(contents.data()), contents.size()));
        // Thrown inside the try so that valid JSON of the wrong shape, such as [1, 2], ends like a
        // syntax error, with document_ still the empty object.
        if (!parsed.is_object()) throw JsonReadError(JsonErrorKind::typeMismatch, "", "Expected a JSON object.");
        document_ = std::move(parsed);
    } catch (const JsonReadError& failure) {
        logError("User defaults corrupt, starting empty: " + fileURL_->string() + ": " + failure.what());
    }
    return *document_;
}

void JsonFileUserDefaults::changeLocked(std::string_view key, std::optional<Json> value) {
    // Needed before any change: the file is rewritten whole, so a change made before the first
    // read would otherwise drop the other keys.
    loadedLocked();
    const std::string name(key);
    if (value) {
        (*document_)[name] = std::move(*value);
    } else {
        // Does nothing for an absent key, yet the file is still written below.
        document_->erase(name);
    }
    if (!fileURL_) return;

    if (const auto error = fileSystem_->createDirectories(fileURL_->parent_path(), 0700)) {
        logError("Failed to write user defaults: " + describeFailure(fileURL_->parent_path(), error));
        return;
    }
    const std::string text = writeJsonPretty(*document_);
    // After a failure the value stays in document_, and the next change writes the full document,
    // so it gets another try then.
    if (const auto error = fileSystem_->writeAtomically(*fileURL_, text, 0600)) {
        logError("Failed to write user defaults: " + describeFailure(*fileURL_, error));
    }
}

std::optional<std::string> JsonFileUserDefaults::string(std::string_view key) const {
    std::lock_guard guard(mutex_);
    const Json& document = loadedLocked();
    const auto found = document.find(std::string(key));
    if (found == document.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<Bytes> JsonFileUserDefaults::data(std::string_view key) const {
    std::lock_guard guard(mutex_);
    const Json& document = loadedLocked();
    const auto found = document.find(std::string(key));
    // Exactly one member is required: {"data": "AQID"} reads as the bytes 1, 2, 3, while {"data":
    // "AQID", "x": 1} reads as absent.
    if (found == document.end() || !found->is_object() || found->size() != 1) return std::nullopt;
    const auto encoded = found->find(std::string(dataKey));
    if (encoded == found->end() || !encoded->is_string()) return std::nullopt;
    return base64Decode(encoded->get<std::string>());
}

std::optional<bool> JsonFileUserDefaults::boolean(std::string_view key) const {
    std::lock_guard guard(mutex_);
    const Json& document = loadedLocked();
    const auto found = document.find(std::string(key));
    if (found == document.end() || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

bool JsonFileUserDefaults::hasValue(std::string_view key) const {
    std::lock_guard guard(mutex_);
    return loadedLocked().contains(std::string(key));
}

void JsonFileUserDefaults::setString(std::string_view key, std::string value) {
    std::lock_guard guard(mutex_);
    changeLocked(key, Json(std::move(value)));
}

void JsonFileUserDefaults::setData(std::string_view key, Bytes value) {
    std::lock_guard guard(mutex_);
    Json wrapped = Json::object();
    wrapped[std::string(dataKey)] = base64Encode(value);
    changeLocked(key, std::move(wrapped));
}

void JsonFileUserDefaults::setBoolean(std::string_view key, bool value) {
    std::lock_guard guard(mutex_);
    changeLocked(key, Json(value));
}

void JsonFileUserDefaults::removeValue(std::string_view key) {
    std::lock_guard guard(mutex_);
    changeLocked(key, std::nullopt);
}

}  // namespace corvagate::platform
