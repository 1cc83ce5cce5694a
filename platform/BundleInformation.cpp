/*
 * Finds a bundle's identifier in two stages: a walk from the root directory down to Contents, one
 * component at a time through the FileSystem interface, then a libxml2 parse of the bytes of
 * Info.plist. The parse expects a plist element holding a dict of alternating keys and values, and
 * gives up at the first departure it meets. A read error and unsuitable content look the same to
 * the caller, an empty optional. Nothing is cached, so each call reads the file again.
 */
#include "platform/BundleInformation.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <memory>
#include <mutex>
#include <system_error>

namespace corvagate::platform {

namespace {

struct DocumentDeleter {
    void operator()(xmlDoc* document) const noexcept { xmlFreeDoc(document); }
};

std::string_view nameOf(const xmlNode* node) {
    return node->name == nullptr ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(node->name));
}

// Starts with the node itself, so callers pass a first child or a `next` pointer. This steps over
// the whitespace text and comments between elements.
const xmlNode* nextElement(const xmlNode* node) {
    while (node != nullptr && node->type != XML_ELEMENT_NODE) node = node->next;
    return node;
}

// The element's character data; absent when it holds anything else (an element, an entity
// reference that would have to be expanded).
std::optional<std::string> plainText(const xmlNode* element) {
    // Pieces are joined across comments: "com.<!-- x -->example" gives "com.example". An element
    // without children gives an empty string, not an absent one.
    std::string text;
    for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
        switch (child->type) {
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

}  // namespace

std::optional<std::string> bundleIdentifierFromPropertyList(std::string_view xml) {
    // xmlReadMemory takes its length as an int, so a longer text would be narrowed by the cast
    // below.
    if (xml.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    static std::once_flag initialised;
    std::call_once(initialised, [] { xmlInitParser(); });
    // No XML_PARSE_NOENT and no XML_PARSE_DTDLOAD: entities stay references (refused below) and no
    // external DTD or entity is fetched.
    constexpr int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    const std::unique_ptr<xmlDoc, DocumentDeleter> document(
        xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "Info.plist", nullptr, options));
    if (!document) return std::nullopt;
    const xmlNode* root = xmlDocGetRootElement(document.get());
    if (root == nullptr || nameOf(root) != "plist") return std::nullopt;
    const xmlNode* dictionary = nextElement(root->children);
    if (dictionary == nullptr || nameOf(dictionary) != "dict") return std::nullopt;
    // Each round takes one key and the value after it. A key with no value, or another element in
    // a key's place, ends the search.
    for (const xmlNode* key = nextElement(dictionary->children); key != nullptr;) {
        const xmlNode* value = nextElement(key->next);
        if (value == nullptr || nameOf(key) != "key") return std::nullopt;
        // An absent text compares unequal to the literal, so a key holding other markup is passed
        // over with its value. The first matching key decides the result.
        if (plainText(key) == "CFBundleIdentifier") {
            if (nameOf(value) != "string") return std::nullopt;
            return plainText(value);
        }
        key = nextElement(value->next);
    }
    return std::nullopt;
}

const InfoPropertyListBundleInformation& InfoPropertyListBundleInformation::shared() {
    static const InfoPropertyListBundleInformation information;
    return information;
}

std::optional<std::string> InfoPropertyListBundleInformation::bundleIdentifier(
    const std::filesystem::path& bundle) const {
    if (!bundle.is_absolute()) return std::nullopt;
    std::error_code error;
    Directory directory = fileSystem_->openDirectory(bundle.root_path(), error);
    if (error) return std::nullopt;
    const std::filesystem::path below = bundle.relative_path() / "Contents";
    // For "/Apps/Name.app" this opens Apps, Name.app and Contents in turn, each relative to the
    // directory opened before it.
    for (const auto& component : below) {
        const std::string name = component.string();
        if (name.empty()) continue;  // a trailing separator
        if (name == "." || name == "..") return std::nullopt;
        directory = fileSystem_->openDirectoryAt(directory, name, false, 0, error);
        if (error) return std::nullopt;
    }
    const FileContents contents = fileSystem_->readFileAt(directory, "Info.plist", infoPropertyListSizeCap, error);
    if (error) return std::nullopt;
    return bundleIdentifierFromPropertyList(
        std::string_view(reinterpret_cast<const char*>(contents.bytes.data()), contents.bytes.size()));
}

}  // namespace corvagate::platform
