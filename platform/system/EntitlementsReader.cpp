/*
 * Turns a bundle's JSON sidecar into a property-list dictionary: the file is read under a size
 * cap, its text is parsed, and the resulting tree is converted recursively. A failed read, a parse
 * error or an unsuitable value ends the work with an absent result, so callers get either the
 * complete dictionary or nothing.
 */
#include "platform/system/EntitlementsReader.hpp"

#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include "foundation/Json.hpp"
#include "platform/system/BundleInformation.hpp"

namespace corvagate::platform {

namespace {

std::optional<PropertyListObject> objectFrom(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return PropertyListObject(value.get<std::string>());
        case Json::value_t::boolean:
            return PropertyListObject(value.get<bool>());
        case Json::value_t::number_integer:
            return PropertyListObject(value.get<std::int64_t>());
        // The JSON library's parser stores non-negative integers as unsigned, so a plain 5 arrives
        // here and the signed case above serves negative ones.
        case Json::value_t::number_unsigned: {
            const auto number = value.get<std::uint64_t>();
            // Property-list integers are signed 64-bit: 9223372036854775807 still converts, while
            // 9223372036854775808 would turn negative in the cast and so refuses the whole
            // document.
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return PropertyListObject(static_cast<std::int64_t>(number));
        }
        case Json::value_t::number_float:
            return PropertyListObject(value.get<double>());
        case Json::value_t::array: {
            PropertyListObject::Array array;
            for (const auto& element : value) {
                auto object = objectFrom(element);
                if (!object) return std::nullopt;
                array.push_back(std::move(*object));
            }
            return PropertyListObject(std::move(array));
        }
        case Json::value_t::object: {
            PropertyListObject::Dictionary dictionary;
            for (const auto& [key, element] : value.items()) {
                auto object = objectFrom(element);
                if (!object) return std::nullopt;
                dictionary.insert_or_assign(key, std::move(*object));
            }
            return PropertyListObject(std::move(dictionary));
        }
        default:  // null, binary, discarded
            return std::nullopt;
    }
}

}  // namespace

std::optional<PropertyListObject::Dictionary> entitlementsFromJson(std::string_view json) {
    Json document;
    try {
        document = parseJson(json);
    } catch (const JsonReadError&) {
        return std::nullopt;
    }
    // A bare list or text is valid JSON and would convert, so the root is checked first. An object
    // converts only to a Dictionary, which keeps the std::get below from throwing.
    if (!document.is_object()) return std::nullopt;
    auto object = objectFrom(document);
    if (!object) return std::nullopt;
    return std::move(std::get<PropertyListObject::Dictionary>(object->value));
}

const SidecarEntitlementsReader& SidecarEntitlementsReader::shared() {
    static const SidecarEntitlementsReader reader;
    return reader;
}

std::optional<PropertyListObject::Dictionary> SidecarEntitlementsReader::entitlements(
    const std::filesystem::path& code) const {
    std::error_code error;
    const FileContents contents = readFileRefusingLinks(*fileSystem_, code, {"Contents", "Resources"},
                                                        "Entitlements.json", sidecarSizeCap, error);
    if (error) return std::nullopt;
    // The view borrows the bytes of contents, which lives until the return; the dictionary holds
    // its own copies of the texts.
    return entitlementsFromJson(
        std::string_view(reinterpret_cast<const char*>(contents.bytes.data()), contents.bytes.size()));
}

}  // namespace corvagate::platform
