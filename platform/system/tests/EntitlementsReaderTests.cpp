/*
 * Checks how entitlements are read from a JSON sidecar, first the parser on text and then the
 * reader on bundles built on disk. The reader takes an absolute bundle path and looks for
 * Contents/Resources/Entitlements.json inside it. Both answer std::nullopt for input they refuse,
 * which is distinct from the empty dictionary that "{}" gives.
 */
#include "platform/system/EntitlementsReader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testing/TemporaryDirectory.hpp"

namespace corvagate::platform {
namespace {

TEST(EntitlementsReader, SidecarObjectBecomesTheDictionary) {
    using O = PropertyListObject;
    const auto entitlements = entitlementsFromJson(
        R"({"com.apple.developer.system-extension.install": true,
            "com.apple.developer.networking.networkextension": ["content-filter-provider", false, 3],
            "com.apple.security.application-groups": "group.com.tovrel.CorvaGate.shared",
            "nested": {"level": 1.5}})");
    const O::Dictionary expected{
        {"com.apple.developer.system-extension.install", true},
        {"com.apple.developer.networking.networkextension", O::Array{"content-filter-provider", false, 3}},
        {"com.apple.security.application-groups", "group.com.tovrel.CorvaGate.shared"},
        {"nested", O::Dictionary{{"level", 1.5}}},
    };
    EXPECT_EQ(entitlements, expected);
    EXPECT_EQ(entitlementsFromJson("{}"), O::Dictionary{});

    // One bad value refuses the whole text, so no partial dictionary comes back. Property lists
    // have no null, 18446744073709551615 is 2^64 - 1 and so above the signed 64-bit maximum, and
    // the byte 0xff never occurs in UTF-8.
    const char* malformed[] = {
        "",
        "[true]",
        "\"text\"",
        R"({"a": true)",
        R"({"a": null})",
        R"({"a": [true, null]})",
        R"({"a": 18446744073709551615})",
        "{\"a\": \"\xff\"}",
    };
    for (const char* text : malformed) EXPECT_EQ(entitlementsFromJson(text), std::nullopt) << text;
}

TEST(EntitlementsReader, ReadsOnlyAPlainSidecarWithinTheCap) {
    TemporaryDirectory directory("entitlements");
    const auto makeBundle = [&](const std::string& name, const std::string& sidecar) {
        const auto resources = directory.path() / name / "Contents" / "Resources";
        std::filesystem::create_directories(resources);
        // The temporary stream is destroyed at the end of this statement, so the sidecar is
        // flushed and closed before the reader opens it.
        std::ofstream(resources / "Entitlements.json") << sidecar;
        return directory.path() / name;
    };
    const SidecarEntitlementsReader reader;
    const auto bundle = makeBundle("Filter.systemextension", R"({"granted": true})");
    EXPECT_EQ(reader.entitlements(bundle), (PropertyListObject::Dictionary{{"granted", true}}));

    EXPECT_EQ(reader.entitlements(directory.path() / "Missing.systemextension"), std::nullopt);
    EXPECT_EQ(reader.entitlements("Filter.systemextension"), std::nullopt);  // not absolute
    EXPECT_EQ(reader.entitlements(makeBundle("Malformed.systemextension", "{granted: true}")), std::nullopt);

    // Trailing spaces are legal JSON, so only the size speaks against this sidecar: the object's
    // 17 bytes come on top of a padding as long as the cap.
    const std::string padding(SidecarEntitlementsReader::sidecarSizeCap, ' ');
    EXPECT_EQ(reader.entitlements(makeBundle("Large.systemextension", R"({"granted": true})" + padding)), std::nullopt);

    // The three link cases reuse the bundle read successfully above, so the symlink is the only
    // difference. It moves from the file to Contents to the bundle itself; looking at the last
    // path component alone would miss the latter two.
    const auto linkedFile = directory.path() / "LinkedFile.systemextension" / "Contents" / "Resources";
    std::filesystem::create_directories(linkedFile);
    std::filesystem::create_symlink(bundle / "Contents" / "Resources" / "Entitlements.json",
                                    linkedFile / "Entitlements.json");
    EXPECT_EQ(reader.entitlements(directory.path() / "LinkedFile.systemextension"), std::nullopt);

    std::filesystem::create_directories(directory.path() / "LinkedFolder.systemextension");
    std::filesystem::create_directory_symlink(bundle / "Contents",
                                              directory.path() / "LinkedFolder.systemextension" / "Contents");
    EXPECT_EQ(reader.entitlements(directory.path() / "LinkedFolder.systemextension"), std::nullopt);

    std::filesystem::create_directory_symlink(bundle, directory.path() / "Linked.systemextension");
    EXPECT_EQ(reader.entitlements(directory.path() / "Linked.systemextension"), std::nullopt);
}

}  // namespace
}  // namespace corvagate::platform
