/*
 * Reads an application bundle's Info.plist with libxml2 and works out which bundle the running
 * program belongs to. The file's bytes become an XML document, from which either the identifier
 * alone or the whole tree of values is taken. Both ways of reading walk to the file one directory
 * at a time and refuse symbolic links among the directories; the root-protected one also checks
 * who can change each directory and the file. A file that is missing, refused or malformed gives
 * an empty optional without telling which it was.
 */
#include "platform/system/BundleInformation.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>

#include "foundation/NumberParsing.hpp"

namespace corvagate::platform {

namespace {

// Nodes belong to their document, so the xmlNode pointers used below are valid only while the
// owning Document lives.
struct DocumentDeleter {
    void operator()(xmlDoc* document) const noexcept { xmlFreeDoc(document); }
};

// The view borrows the node's own name, and a node without one gives an empty view.
std::string_view nameOf(const xmlNode* node) {
    return node->name == nullptr ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(node->name));
}

// Passes over the white space and comments between elements. It returns the given node when that
// is already an element, so callers pass node->next to move on.
const xmlNode* nextElement(const xmlNode* node) {
    while (node != nullptr && node->type != XML_ELEMENT_NODE) node = node->next;
    return node;
}

// The element's character data; absent when it holds anything else (an element, an entity
// reference that would have to be expanded).
std::optional<std::string> plainText(const xmlNode* element) {
    // An element without children gives an empty string, which differs from the absent result.
    std::string text;
    for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
        switch (child->type) {
            // Text interrupted by a comment or a CDATA section arrives as several nodes, which are
            // joined here.
            case XML_TEXT_NODE:
            case XML_CDATA_SECTION_NODE:
                if (child->content != nullptr) text += reinterpret_cast<const char*>(child->content);
                break;
            case XML_COMMENT_NODE:
            case XML_PI_NODE:
                break;
            default:
                return std::nullopt;
        }
    }
    return text;
}

using Document = std::unique_ptr<xmlDoc, DocumentDeleter>;

Document readPropertyListDocument(std::string_view xml) {
    // xmlReadMemory takes the length as an int, so a larger size would not survive the cast below.
    if (xml.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    static std::once_flag initialised;
    // libxml2 is initialised once, before several threads can be parsing at the same time.
    std::call_once(initialised, [] { xmlInitParser(); });
    // No XML_PARSE_NOENT and no XML_PARSE_DTDLOAD: entities stay references (refused below) and no
    // external DTD or entity is fetched.
    constexpr int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    // Malformed XML gives a null document. "Info.plist" is only the name libxml2 gives the
    // document; nothing is opened by it.
    return Document(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "Info.plist", nullptr, options));
}

// The <dict> right inside <plist>; null for any other shape.
const xmlNode* rootDictionary(xmlDoc* document) {
    const xmlNode* root = xmlDocGetRootElement(document);
    if (root == nullptr || nameOf(root) != "plist") return nullptr;
    // Only the first element inside the root is considered; later ones are ignored.
    const xmlNode* dictionary = nextElement(root->children);
    if (dictionary == nullptr || nameOf(dictionary) != "dict") return nullptr;
    return dictionary;
}

// The view borrows the bytes, so they must outlive whatever reads it.
std::string_view asText(const Bytes& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string_view trimmedAscii(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    // For a blank, "42" and a newline, the first kept position is 1 and the last is 2, so the
    // length is 2 - 1 + 1 = 2.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Declared ahead because dictionaries and objects call each other for nested values.
std::optional<PropertyListObject> objectFrom(const xmlNode* element, std::size_t depth);

// Expects children in pairs, a key and then its value. One unreadable pair refuses the whole
// dictionary, so a caller does not get a partial one.
std::optional<PropertyListObject::Dictionary> dictionaryFrom(const xmlNode* element, std::size_t depth) {
    PropertyListObject::Dictionary dictionary;
    for (const xmlNode* key = nextElement(element->children); key != nullptr;) {
        const xmlNode* value = nextElement(key->next);
        // Catches a last key without a value as well as a value standing where a key belongs.
        if (value == nullptr || nameOf(key) != "key") return std::nullopt;
        auto name = plainText(key);
        auto object = objectFrom(value, depth + 1);
        if (!name || !object) return std::nullopt;
        // A standard map's emplace leaves an existing entry alone, so the first of two equal keys
        // counts, as it does in bundleIdentifierFromPropertyList.
        dictionary.emplace(std::move(*name), std::move(*object));
        key = nextElement(value->next);
    }
    return dictionary;
}

std::optional<PropertyListObject> objectFrom(const xmlNode* element, std::size_t depth) {
    // Bounds the recursion so that deeply nested input cannot exhaust the stack. The root
    // dictionary is depth 1, its values are depth 2, and each dictionary or array inside adds one.
    if (depth > propertyListNestingLimit) return std::nullopt;
    const std::string_view name = nameOf(element);
    if (name == "dict") {
        auto dictionary = dictionaryFrom(element, depth);
        if (!dictionary) return std::nullopt;
        return PropertyListObject(std::move(*dictionary));
    }
    if (name == "array") {
        PropertyListObject::Array array;
        for (const xmlNode* item = nextElement(element->children); item != nullptr; item = nextElement(item->next)) {
            auto object = objectFrom(item, depth + 1);
            if (!object) return std::nullopt;
            array.push_back(std::move(*object));
        }
        return PropertyListObject(std::move(array));
    }
    // The remaining types hold characters only, so a nested element or an entity reference ends
    // the conversion here.
    const auto text = plainText(element);
    if (!text) return std::nullopt;
    // Strings keep their surrounding white space; the numbers, dates and booleans below are read
    // from the trimmed text.
    if (name == "string") return PropertyListObject(*text);
    const std::string_view trimmed = trimmedAscii(*text);
    if (name == "true" || name == "false") {
        // A boolean is told by its element name and may contain nothing but blanks.
        if (!trimmed.empty()) return std::nullopt;
        return PropertyListObject(name == "true");
    }
    if (name == "integer") {
        const auto integer = parseInteger<std::int64_t>(trimmed);
        if (!integer) return std::nullopt;
        return PropertyListObject(*integer);
    }
    if (name == "real") {
        double real = 0;
        const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), real);
        // The number has to use up all the text: "1.5x" stops at the "x" and is refused.
        if (error != std::errc{} || end != trimmed.data() + trimmed.size() || trimmed.empty()) return std::nullopt;
        return PropertyListObject(real);
    }
    if (name == "date") {
        const auto date = parseIso8601(trimmed);
        if (!date) return std::nullopt;
        return PropertyListObject(*date);
    }
    if (name == "data") {
        std::string compact;
        // Encoded data is often wrapped over several lines, so blanks are dropped from the middle
        // too, which trimming would not do.
        for (const char c : *text) {
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') compact += c;
        }
        auto data = base64Decode(compact);
        if (!data) return std::nullopt;
        return PropertyListObject(std::move(*data));
    }
    // An unknown element is refused, and through the callers the whole property list with it.
    return std::nullopt;
}

}  // namespace

// Walks the pairs without converting their values, so an unsupported type under another key does
// not matter here, while infoDictionaryFromPropertyList would refuse the list. The XML as a whole
// must still be well formed.
std::optional<std::string> bundleIdentifierFromPropertyList(std::string_view xml) {
    const auto document = readPropertyListDocument(xml);
    if (!document) return std::nullopt;
    const xmlNode* dictionary = rootDictionary(document.get());
    if (dictionary == nullptr) return std::nullopt;
    for (const xmlNode* key = nextElement(dictionary->children); key != nullptr;) {
        const xmlNode* value = nextElement(key->next);
        if (value == nullptr || nameOf(key) != "key") return std::nullopt;
        // A key whose text cannot be read compares unequal and is passed over. The first matching
        // key decides, even when its value then turns out to be unusable.
        if (plainText(key) == "CFBundleIdentifier") {
            if (nameOf(value) != "string") return std::nullopt;
            return plainText(value);
        }
        key = nextElement(value->next);
    }
    return std::nullopt;
}

std::optional<PropertyListObject::Dictionary> infoDictionaryFromPropertyList(std::string_view xml) {
    const auto document = readPropertyListDocument(xml);
    if (!document) return std::nullopt;
    const xmlNode* dictionary = rootDictionary(document.get());
    if (dictionary == nullptr) return std::nullopt;
    return dictionaryFrom(dictionary, 1);
}

std::optional<PropertyListObject> BundleInformation::infoDictionaryValue(const std::filesystem::path& bundle,
                                                                         std::string_view key) const {
    // Reads and converts the whole file on each call; the dictionary is local, so the value found
    // can be moved out of it.
    auto dictionary = infoDictionary(bundle);
    if (!dictionary) return std::nullopt;
    const auto found = dictionary->find(std::string(key));
    if (found == dictionary->end()) return std::nullopt;
    return std::move(found->second);
}

namespace {

// No write bit for group or others: a sticky bit still lets another user add names of their own.
// The owner and mode of an open file count only where no user's server makes them up.
bool onlyRootCanChange(uid_t owner, mode_t mode, int descriptor, const UserServedFileSystemTest& userServed) {
    return owner == 0 && (mode & (S_IWGRP | S_IWOTH)) == 0 && !userServed(descriptor);
}

// `<directory>/<components...>` opened from "/" one directory at a time, none a symbolic link, and,
// given the test of a user's file system, each one refused (EPERM) unless only root can change it.
Directory openRefusingLinks(FileSystem& fileSystem, const std::filesystem::path& directory,
                            std::initializer_list<std::string_view> components,
                            const UserServedFileSystemTest* rootOnly, std::error_code& error) {
    // A relative path would depend on the working directory and could not be checked from the root
    // down.
    if (!directory.is_absolute()) {
        error = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    Directory current = fileSystem.openDirectory(directory.root_path(), error);
    // Runs after each directory is opened, the root included. The error is looked at first because
    // a failed open leaves no directory to examine.
    const auto accepted = [&] {
        if (error) return false;
        // A null rootOnly leaves out the ownership check, as readFileRefusingLinks does; links are
        // refused either way.
        if (rootOnly && !onlyRootCanChange(current.owner(), current.mode(), current.descriptor(), *rootOnly)) {
            error = std::make_error_code(std::errc::operation_not_permitted);
            return false;
        }
        return true;
    };
    if (!accepted()) return {};
    const auto descend = [&](std::string_view component) {
        if (component.empty()) return true;  // a trailing separator
        // These names are refused rather than resolved, because ".." would step back out of the
        // directories already checked.
        if (component == "." || component == "..") {
            error = std::make_error_code(std::errc::invalid_argument);
            return false;
        }
        // Opens relative to the directory just accepted and not by full path, so renaming
        // something higher up cannot divert the rest of the walk.
        current = fileSystem.openDirectoryAt(current, component, false, 0, error);
        return accepted();
    };
    for (const auto& component : directory.relative_path()) {
        if (!descend(component.native())) return {};
    }
    for (const std::string_view component : components) {
        if (!descend(component)) return {};
    }
    return current;
}

// The file of `parent` (a directory only root can change) when only root can change it too: its
// owner and mode are looked at on the descriptor opened, before anything is read.
FileContents readRootProtectedFileAt(FileSystem& fileSystem, const Directory& parent, std::string_view name,
                                     std::size_t sizeCap, const UserServedFileSystemTest& userServed,
                                     std::error_code& error) {
    FileContents contents = fileSystem.openFileAt(parent, name, sizeCap, error);
    if (error) return {};
    struct stat status {};
    if (!contents.file.valid() || ::fstat(contents.file.get(), &status) != 0 ||
        !onlyRootCanChange(status.st_uid, status.st_mode, contents.file.get(), userServed)) {
        error = std::make_error_code(std::errc::operation_not_permitted);
        return {};
    }
    // At most the size checked against the cap when it was opened.
    contents.bytes.resize(contents.identity.size);
    std::size_t filled = 0;
    // A read may deliver less than was asked for, so each pass continues at filled until the
    // buffer is full or the file ends.
    while (filled < contents.bytes.size()) {
        const std::size_t count =
            fileSystem.readOpenFileChunk(contents.file, filled, std::span(contents.bytes).subspan(filled), error);
        if (error) return {};
        if (count == 0) break;
        filled += count;
    }
    // The file may have become shorter since it was opened: with 1000 bytes expected and 600 read
    // before the end, 600 are kept.
    contents.bytes.resize(filled);
    return contents;
}

}  // namespace

bool onUserServedFileSystem(int descriptor) {
    struct statfs status {};
    int result;
    do {
        result = ::fstatfs(descriptor, &status);
    } while (result != 0 && errno == EINTR);
    // A failed query counts as user-served, so onlyRootCanChange refuses a file system it cannot
    // identify.
    return result != 0 || status.f_type == FUSE_SUPER_MAGIC;
}

FileContents readFileRefusingLinks(FileSystem& fileSystem, const std::filesystem::path& directory,
                                   std::initializer_list<std::string_view> components, std::string_view name,
                                   std::size_t sizeCap, std::error_code& error) {
    const Directory parent = openRefusingLinks(fileSystem, directory, components, nullptr, error);
    if (error) return {};
    return fileSystem.readFileAt(parent, name, sizeCap, error);
}

// Climbs from the program's folder to the nearest folder ending in ".app".
// "/opt/Foo.app/Contents/MacOS/Foo" passes MacOS and Contents and gives "/opt/Foo.app"; a program
// outside such a folder gives its own folder.
std::filesystem::path mainBundleLocation(const std::filesystem::path& executable) {
    const std::filesystem::path folder = executable.lexically_normal().parent_path();
    // The parent of "/" is "/" itself, so the loop has to stop once no relative part is left.
    for (std::filesystem::path candidate = folder; candidate.has_relative_path(); candidate = candidate.parent_path()) {
        const std::string name = candidate.filename().string();
        // The length test leaves out a folder named just ".app".
        if (name.size() > 4 && name.ends_with(".app")) return candidate;
    }
    return folder;
}

std::filesystem::path runningMainBundleLocation() {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    // Falls back to the working directory through the overload that does not throw, which gives an
    // empty path if that fails too.
    if (error) return std::filesystem::current_path(error);
    return mainBundleLocation(executable);
}

const InfoPropertyListBundleInformation& InfoPropertyListBundleInformation::shared() {
    // Never destroyed, as ProcProcessTable::shared(): a read of a process may still use it at exit.
    static const auto* const information = new InfoPropertyListBundleInformation;
    return *information;
}

std::optional<Bytes> InfoPropertyListBundleInformation::readInfoPropertyList(
    const std::filesystem::path& bundle) const {
    std::error_code error;
    // "Contents" is passed as a component of the walk, so it may not be a symbolic link either.
    FileContents contents =
        readFileRefusingLinks(*fileSystem_, bundle, {"Contents"}, "Info.plist", infoPropertyListSizeCap, error);
    if (error) return std::nullopt;
    return std::move(contents.bytes);
}

std::optional<std::string> InfoPropertyListBundleInformation::bundleIdentifier(
    const std::filesystem::path& bundle) const {
    // Keeps the bytes alive while the parser reads them through the borrowed view.
    const auto bytes = readInfoPropertyList(bundle);
    return bytes ? bundleIdentifierFromPropertyList(asText(*bytes)) : std::nullopt;
}

std::optional<std::string> InfoPropertyListBundleInformation::rootProtectedBundleIdentifier(
    const std::filesystem::path& bundle) const {
    std::error_code error;
    // The directories have to be accepted before the file is opened: a protected file means little
    // if its folder lets others put a different one in its place.
    const Directory contents = openRefusingLinks(*fileSystem_, bundle, {"Contents"}, &userServed_, error);
    if (error) return std::nullopt;
    const FileContents file =
        readRootProtectedFileAt(*fileSystem_, contents, "Info.plist", infoPropertyListSizeCap, userServed_, error);
    if (error) return std::nullopt;
    return bundleIdentifierFromPropertyList(asText(file.bytes));
}

std::optional<PropertyListObject::Dictionary> InfoPropertyListBundleInformation::infoDictionary(
    const std::filesystem::path& bundle) const {
    const auto bytes = readInfoPropertyList(bundle);
    // Here one unsupported value makes the whole result absent, so bundleIdentifier can succeed
    // for a bundle where this gives nothing.
    return bytes ? infoDictionaryFromPropertyList(asText(*bytes)) : std::nullopt;
}

}  // namespace corvagate::platform
