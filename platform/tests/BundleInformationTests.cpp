/*
 * Checks how a bundle identifier is read, first from property list text and then from bundle
 * directories on disk. The text cases need no files and fix which XML counts as an answer. The
 * fixture builds small bundles in a temporary directory, and its tests look at paths: what is
 * missing, relative, reached through a link or too large gives no identifier.
 */
#include "platform/BundleInformation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testing/TemporaryDirectory.hpp"

namespace corvagate::platform {
namespace {

// Wraps the entries of a dictionary in a complete XML property list. The body is inserted as it
// stands, so the caller must escape special characters, as in a&amp;b.
std::string propertyList(const std::string& dictionaryBody) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict>" +
           dictionaryBody + "</dict></plist>\n";
}

TEST(BundleInformation, PropertyListIdentifierIsTheTopLevelStringOnly) {
    struct Case {
        const char* name;
        std::string xml;
        std::optional<std::string> expected;
    };
    // The nested case puts the same key inside an inner dictionary first, so a plain search for
    // the key would return "nested". In the entity case the value comes in two pieces, a&b and .c,
    // which must be joined.
    const Case cases[] = {
        {"plain",
         propertyList("<key>CFBundleName</key><string>Tool</string>"
                      "<key>CFBundleIdentifier</key><string>com.example.tool</string>"),
         "com.example.tool"},
        {"after nested values",
         propertyList("<key>LSEnvironment</key><dict><key>CFBundleIdentifier</key>"
                      "<string>nested</string></dict>"
                      "<key>CFBundleIdentifier</key><string>com.example.outer</string>"),
         "com.example.outer"},
        {"predefined entity and CDATA",
         propertyList("<key>CFBundleIdentifier</key><string>a&amp;b<![CDATA[.c]]></string>"), "a&b.c"},
        {"absent", propertyList("<key>CFBundleName</key><string>Tool</string>"), std::nullopt},
        {"not text", propertyList("<key>CFBundleIdentifier</key><integer>7</integer>"), std::nullopt},
        {"malformed", "<plist><dict><key>CFBundleIdentifier</key><string>x</dict>", std::nullopt},
        {"binary", std::string("bplist00\xd1\x01\x02", 11), std::nullopt},
        {"other root", "<dict><key>CFBundleIdentifier</key><string>x</string></dict>", std::nullopt},
        // An internal entity is never expanded into the value.
        {"declared entity",
         "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY id \"com.evil\">]>"
         "<plist><dict><key>CFBundleIdentifier</key><string>&id;</string></dict></plist>",
         std::nullopt},
        // Nor is an external one fetched.
        {"external entity",
         "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY id SYSTEM \"file:///etc/hostname\">]>"
         "<plist><dict><key>CFBundleIdentifier</key><string>&id;</string></dict></plist>",
         std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bundleIdentifierFromPropertyList(c.xml), c.expected) << c.name;
    }
}

class BundleDirectoryTest : public ::testing::Test {
protected:
    // The directories must exist first, because ofstream does not create them. The stream is a
    // temporary that closes at the end of its statement, so the file is complete before a test
    // reads it.
    std::filesystem::path makeBundle(const std::string& name, const std::string& infoPropertyList) {
        const auto contents = directory.path() / name / "Contents";
        std::filesystem::create_directories(contents / "MacOS");
        std::ofstream(contents / "Info.plist") << infoPropertyList;
        return directory.path() / name;
    }

    // GoogleTest builds a new fixture for each test, so bundles of one test are not seen by the
    // other.
    TemporaryDirectory directory{"bundle-information"};
    InfoPropertyListBundleInformation information;
};

TEST_F(BundleDirectoryTest, ReadsTheIdentifierFromContentsInfoPropertyList) {
    const auto bundle =
        makeBundle("Tool.app", propertyList("<key>CFBundleIdentifier</key><string>com.example.tool</string>"));
    EXPECT_EQ(information.bundleIdentifier(bundle), "com.example.tool");
    EXPECT_EQ(information.bundleIdentifier(directory.path() / "Missing.app"), std::nullopt);
    EXPECT_EQ(information.bundleIdentifier("Tool.app"), std::nullopt);  // not absolute

    const auto broken = makeBundle("Broken.app", "<plist><dict><key>CFBundleIdentifier</key>");
    EXPECT_EQ(information.bundleIdentifier(broken), std::nullopt);
}

TEST_F(BundleDirectoryTest, RefusesLinksAnywhereAndOversizedFiles) {
    const auto real =
        makeBundle("Real.app", propertyList("<key>CFBundleIdentifier</key><string>com.example.real</string>"));

    // Here the bundle directory itself is the link.
    std::filesystem::create_symlink(real, directory.path() / "Linked.app");
    EXPECT_EQ(information.bundleIdentifier(directory.path() / "Linked.app"), std::nullopt);

    // The bundle is a real directory this time and only its Contents is a link.
    std::filesystem::create_directory(directory.path() / "ContentsLink.app");
    std::filesystem::create_directory_symlink(real / "Contents", directory.path() / "ContentsLink.app" / "Contents");
    EXPECT_EQ(information.bundleIdentifier(directory.path() / "ContentsLink.app"), std::nullopt);

    // Only the last step, the file, is a link.
    std::filesystem::create_directories(directory.path() / "FileLink.app" / "Contents");
    std::filesystem::create_symlink(real / "Contents" / "Info.plist",
                                    directory.path() / "FileLink.app" / "Contents" / "Info.plist");
    EXPECT_EQ(information.bundleIdentifier(directory.path() / "FileLink.app"), std::nullopt);

    // The link lies above the bundle: parent-link/Real.app names the same real directory, yet the
    // path is refused.
    std::filesystem::create_directory_symlink(directory.path(), directory.path() / "parent-link");
    EXPECT_EQ(information.bundleIdentifier(directory.path() / "parent-link" / "Real.app"), std::nullopt);

    // The padding alone is as long as the cap, so the list in front of it takes the file over.
    // Spaces after the root element are still valid XML, which leaves size as the only reason to
    // refuse.
    const std::string padding(InfoPropertyListBundleInformation::infoPropertyListSizeCap, ' ');
    const auto large = makeBundle(
        "Large.app", propertyList("<key>CFBundleIdentifier</key><string>com.example.large</string>") + padding);
    EXPECT_EQ(information.bundleIdentifier(large), std::nullopt);

    // The link targets can still be read directly, so the refusals above come from the links and
    // not from a bad bundle.
    EXPECT_EQ(information.bundleIdentifier(real), "com.example.real");
}

}  // namespace
}  // namespace corvagate::platform
