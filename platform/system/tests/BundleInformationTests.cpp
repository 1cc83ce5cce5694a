/*
 * Checks how a bundle's identifier and Info.plist values are read, first from text in memory and
 * then from files on disk. The parsing tests hand XML strings straight to the free functions,
 * while the fixture tests write small bundles into a temporary directory and read them back
 * through InfoPropertyListBundleInformation. A further test varies owner, mode, links and a
 * substituted file-system check to see when an identifier is still given. Refusal is expected as
 * an empty optional, and the tables carry a name or input that is printed when a case fails.
 */
#include "platform/system/BundleInformation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "testing/RootOwnedDirectory.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate::platform {
namespace {

// Wraps the body in a complete property list, so a case writes just its keys and values. The body
// goes in unescaped and unchecked, which lets a case break the markup on purpose.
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
    // The nested case puts a CFBundleIdentifier inside LSEnvironment before the real one, so a
    // reader taking the first match in the text would answer "nested". In the entity case the
    // value comes in pieces that must be joined: "a", the ampersand, "b" and the CDATA text ".c"
    // give "a&b.c". The malformed case closes its string properly and breaks only afterwards, so a
    // value already seen must be dropped once the document turns out not to be well formed.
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

TEST(BundleInformation, InfoDictionaryTypesEveryTopLevelValue) {
    using O = PropertyListObject;
    // Count appears twice, -7 with spaces around it and later 8, which tests trimming and repeated
    // keys together. Blob is split over two indented lines, so white space inside the data has to
    // be skipped before its four bytes come out.
    const auto dictionary = infoDictionaryFromPropertyList(
        propertyList("<key>CFBundleIdentifier</key><string>com.example.tool</string>"
                     "<key>CFBundleVersion</key><string>42</string>"
                     "<key>Count</key><integer> -7 </integer>"
                     "<key>Ratio</key><real>0.5</real>"
                     "<key>On</key><true/><key>Off</key><false/>"
                     "<key>Built</key><date>2026-03-01T08:30:05Z</date>"
                     "<key>Blob</key><data>\n  AAEC\n  /w==\n</data>"
                     "<key>Empty</key><string/>"
                     "<key>List</key><array><string>a</string><integer>1</integer></array>"
                     "<key>Nested</key><dict><key>Inner</key><true/></dict>"
                     "<key>Count</key><integer>8</integer>"));
    // Fatal, because the comparison below dereferences the optional.
    ASSERT_TRUE(dictionary.has_value());
    // The values are built with their own types, so the comparison also fails when a value is read
    // as the wrong kind, such as the version as a number instead of the text "42".
    const O::Dictionary expected{
        {"CFBundleIdentifier", "com.example.tool"},
        {"CFBundleVersion", "42"},  // a text of digits stays a text
        {"Count", -7},              // the first of a repeated key counts
        {"Ratio", 0.5},
        {"On", true},
        {"Off", false},
        {"Built", *parseIso8601("2026-03-01T08:30:05Z")},
        {"Blob", Bytes{0, 1, 2, 255}},
        {"Empty", ""},
        {"List", O::Array{"a", 1}},
        {"Nested", O::Dictionary{{"Inner", true}}},
    };
    EXPECT_EQ(*dictionary, expected);

    // A property list that does not read whole gives nothing, not the values that did read.
    const char* unreadable[] = {
        "<key>A</key><integer>1.5</integer>",
        "<key>A</key><integer>99999999999999999999</integer>",
        "<key>A</key><real>fast</real>",
        "<key>A</key><date>yesterday</date>",
        "<key>A</key><data>not base64!</data>",
        "<key>A</key><true>yes</true>",
        "<key>A</key><color>red</color>",
        "<key>A</key>",
        "<key>A</key><array><string>x</string><float>1</float></array>",
    };
    // The valid key B stands before each faulty entry. A reader that stopped at the fault and
    // returned what it had so far would give a dictionary holding B, and the expectation of
    // nothing would catch it.
    for (const char* body : unreadable) {
        EXPECT_EQ(infoDictionaryFromPropertyList(propertyList(std::string("<key>B</key><true/>") + body)), std::nullopt)
            << body;
    }
    // A well-formed list whose root value is an array has no dictionary to give.
    EXPECT_EQ(infoDictionaryFromPropertyList("<plist><array/></plist>"), std::nullopt);
    EXPECT_EQ(infoDictionaryFromPropertyList("<plist><dict><key>A</key></plist>"), std::nullopt);

    // Both loops run from 0 up to and including the limit, so they nest one array more than it
    // allows: a limit of 3 would give four. The arrays alone therefore pass the limit, whether or
    // not the dictionary around them counts as a level.
    std::string deep;
    for (std::size_t i = 0; i <= propertyListNestingLimit; ++i) deep += "<array>";
    for (std::size_t i = 0; i <= propertyListNestingLimit; ++i) deep += "</array>";
    EXPECT_EQ(infoDictionaryFromPropertyList(propertyList("<key>Deep</key>" + deep)), std::nullopt);
}

TEST(BundleInformation, MainBundleIsTheNearestApplicationAboveTheExecutable) {
    // The paths are plain text and the test creates none of them. With nested applications the
    // innermost wins, so Inner.app is chosen over Outer.app. Without an application above it, the
    // executable's own directory is the answer. In the last case "./bin/.." cancels out, and
    // App.app is found although no Contents directory lies between it and MacOS.
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/lib/corvagate/CorvaGate.app/Contents/MacOS/CorvaGate", "/usr/lib/corvagate/CorvaGate.app"},
        {"/opt/Outer.app/Contents/Library/LoginItems/Inner.app/Contents/MacOS/Inner",
         "/opt/Outer.app/Contents/Library/LoginItems/Inner.app"},
        {"/work/build/bin/CorvaGate", "/work/build/bin"},
        {"/work/.app/bin/tool", "/work/.app/bin"},  // a hidden ".app" names no application
        {"/work/App.app/./bin/../MacOS/tool", "/work/App.app"},
    };
    for (const auto& [executable, bundle] : cases) {
        EXPECT_EQ(mainBundleLocation(executable), std::filesystem::path(bundle)) << executable;
    }
    // Where the test program itself lies depends on the build, so no exact location can be
    // expected here.
    EXPECT_TRUE(runningMainBundleLocation().is_absolute());
}

// GoogleTest builds a new fixture object for each test, so bundles made by one test are not in the
// directory another test uses.
class BundleDirectoryTest : public ::testing::Test {
protected:
    std::filesystem::path makeBundle(const std::string& name, const std::string& infoPropertyList) {
        const auto contents = directory.path() / name / "Contents";
        std::filesystem::create_directories(contents / "MacOS");
        // The stream is a temporary destroyed at the end of this statement, which flushes and
        // closes the file before a test reads it.
        std::ofstream(contents / "Info.plist") << infoPropertyList;
        return directory.path() / name;
    }

    TemporaryDirectory directory{"bundle-information"};
    InfoPropertyListBundleInformation information;
};

TEST_F(BundleDirectoryTest, ReadsTheIdentifierFromContentsInfoPropertyList) {
    const auto bundle =
        makeBundle("Tool.app", propertyList("<key>CFBundleIdentifier</key><string>com.example.tool</string>"));
    EXPECT_EQ(information.bundleIdentifier(bundle), "com.example.tool");
    // A bundle that does not exist gives the same empty answer as one that cannot be read; the
    // caller is not told which it was.
    EXPECT_EQ(information.bundleIdentifier(directory.path() / "Missing.app"), std::nullopt);
    EXPECT_EQ(information.bundleIdentifier("Tool.app"), std::nullopt);  // not absolute

    // The text ends right after the key, with its elements still open.
    const auto broken = makeBundle("Broken.app", "<plist><dict><key>CFBundleIdentifier</key>");
    EXPECT_EQ(information.bundleIdentifier(broken), std::nullopt);
}

TEST_F(BundleDirectoryTest, ReadsTypedValuesOfTheInfoPropertyList) {
    const auto bundle = makeBundle("Filter.systemextension",
                                   propertyList("<key>CFBundleIdentifier</key><string>com.example.filter</string>"
                                                "<key>CFBundleVersion</key><string>42</string>"
                                                "<key>Feeds</key><array><string>a</string></array>"));
    // The expected object holds text, so turning the digits into an integer would fail here.
    EXPECT_EQ(information.infoDictionaryValue(bundle, "CFBundleVersion"), PropertyListObject("42"));
    EXPECT_EQ(information.infoDictionaryValue(bundle, "Feeds"), PropertyListObject(PropertyListObject::Array{"a"}));
    EXPECT_EQ(information.infoDictionaryValue(bundle, "Missing"), std::nullopt);
    EXPECT_EQ(information.infoDictionary(bundle)->size(), 3u);

    // The integer element is never closed, so the closing tags that propertyList appends do not
    // match it and the whole document is unreadable. Asking for a single value must then give
    // nothing as well.
    const auto broken = makeBundle("Broken.systemextension", propertyList("<key>CFBundleVersion</key><integer>x"));
    EXPECT_EQ(information.infoDictionary(broken), std::nullopt);
    EXPECT_EQ(information.infoDictionaryValue(broken, "CFBundleVersion"), std::nullopt);

    // The link leads to the bundle that was read successfully above, so the link itself is what
    // makes this reading fail.
    std::filesystem::create_directory_symlink(bundle, directory.path() / "Linked.systemextension");
    EXPECT_EQ(information.infoDictionary(directory.path() / "Linked.systemextension"), std::nullopt);
}

TEST_F(BundleDirectoryTest, RefusesLinksAnywhereAndOversizedFiles) {
    // The links below lead to this bundle or to parts of it, so its content gives no reason for a
    // refusal.
    const auto real =
        makeBundle("Real.app", propertyList("<key>CFBundleIdentifier</key><string>com.example.real</string>"));

    // The link is the bundle path's last component.
    std::filesystem::create_symlink(real, directory.path() / "Linked.app");
    EXPECT_EQ(information.bundleIdentifier(directory.path() / "Linked.app"), std::nullopt);

    // Here the bundle directory is real and the link sits one level down, at Contents.
    std::filesystem::create_directory(directory.path() / "ContentsLink.app");
    std::filesystem::create_directory_symlink(real / "Contents", directory.path() / "ContentsLink.app" / "Contents");
    EXPECT_EQ(information.bundleIdentifier(directory.path() / "ContentsLink.app"), std::nullopt);

    // Both directories are real this time and just the file is a link, so the check has to reach
    // the final component too.
    std::filesystem::create_directories(directory.path() / "FileLink.app" / "Contents");
    std::filesystem::create_symlink(real / "Contents" / "Info.plist",
                                    directory.path() / "FileLink.app" / "Contents" / "Info.plist");
    EXPECT_EQ(information.bundleIdentifier(directory.path() / "FileLink.app"), std::nullopt);

    // The link now lies above the bundle: parent-link leads back to the temporary directory, so
    // the path reaches the real Real.app through a linked ancestor.
    std::filesystem::create_directory_symlink(directory.path(), directory.path() / "parent-link");
    EXPECT_EQ(information.bundleIdentifier(directory.path() / "parent-link" / "Real.app"), std::nullopt);

    // The padding alone is as long as the cap, so with the list in front of it the file is over.
    // Spaces after the root element are allowed in XML, which leaves size as the reason for
    // refusing the file.
    const std::string padding(InfoPropertyListBundleInformation::infoPropertyListSizeCap, ' ');
    const auto large = makeBundle(
        "Large.app", propertyList("<key>CFBundleIdentifier</key><string>com.example.large</string>") + padding);
    EXPECT_EQ(information.bundleIdentifier(large), std::nullopt);

    // Read last as a control: the same bundle answers when it is reached by its direct path.
    EXPECT_EQ(information.bundleIdentifier(real), "com.example.real");
}

// Nothing signs a bundle: its identifier may vouch for a process only where no user but root can
// have written it. Another user is uid 65534; the base is owned by root and 0755 all the way up.
TEST(BundleInformation, RootProtectedIdentifierOnlyFromBundlesNoOtherUserCanChange) {
    const RootOwnedDirectory base("bundle-trust");
    // Giving files to another user takes privileges that an ordinary test run lacks, so the test
    // is skipped with the reason the directory reports.
    if (base.unavailable()) GTEST_SKIP() << *base.unavailable();
    constexpr uid_t anotherUser = 65534;
    const std::string plist = propertyList("<key>CFBundleIdentifier</key><string>com.example.tool</string>");
    // Builds a bundle that meets the ownership and mode rules, so that a case can then spoil one
    // thing and be sure what caused the refusal.
    const auto makeBundle = [&](const std::filesystem::path& bundle) {
        std::filesystem::create_directories(bundle / "Contents" / "MacOS");
        std::ofstream(bundle / "Contents" / "Info.plist") << plist;
        // Modes are set explicitly because those given at creation depend on the umask, and a
        // group-writable default would make cases fail for the wrong reason.
        for (const auto& directory : {bundle, bundle / "Contents", bundle / "Contents" / "MacOS"})
            std::filesystem::permissions(directory, std::filesystem::perms(0755));
        std::filesystem::permissions(bundle / "Contents" / "Info.plist", std::filesystem::perms(0644));
        return bundle;
    };
    // Makes a parent directory for a bundle, owned by root unless told otherwise; the owner's
    // number serves as its group too. The chown is checked with EXPECT because GoogleTest's fatal
    // assertions cannot be used in a function that returns a value.
    const auto place = [&](const std::string& name, std::filesystem::perms mode, uid_t owner = 0) {
        const auto directory = base.path() / name;
        std::filesystem::create_directory(directory);
        std::filesystem::permissions(directory, mode);
        EXPECT_EQ(::chown(directory.c_str(), owner, owner), 0);
        return directory;
    };
    // Serves three cases: accepted when reached directly, then refused when its Info.plist or a
    // directory above it is reached through a link.
    const auto trusted = makeBundle(base.path() / "Trusted.app");
    // What a case puts on a user's FUSE file system, by identity: a test cannot mount one without a
    // server, and a server can report root's ownership for anything it serves.
    std::set<std::pair<dev_t, ino_t>> served;
    // Walks what exists at the moment of the call, so a case must build its tree first and serve
    // it afterwards.
    const auto serve = [&](const std::filesystem::path& top) {
        const auto add = [&](const std::filesystem::path& path) {
            struct stat status {};
            // lstat records a link itself and not its target, which keeps files outside the tree
            // from being marked as served.
            ASSERT_EQ(::lstat(path.c_str(), &status), 0) << path;
            served.emplace(status.st_dev, status.st_ino);
        };
        // The recursive iterator does not yield the directory it starts from, so the top is added
        // separately. This also covers a top that is a single file.
        add(top);
        if (std::filesystem::is_directory(top)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) add(entry.path());
        }
    };
    // The second argument replaces the check for user-served file systems. It captures the set by
    // reference, so identities that a case adds later are seen when that case is read.
    InfoPropertyListBundleInformation information(LinuxFileSystem::shared(), [&](int descriptor) {
        struct stat status {};
        // A descriptor that cannot be examined counts as user-served, so doubt leads to refusal.
        return ::fstat(descriptor, &status) != 0 || served.contains({status.st_dev, status.st_ino});
    });

    const struct {
        const char* name;
        // A function rather than a ready path, so that each case's changes are made just before
        // its own reading.
        std::function<std::filesystem::path()> make;
        std::optional<std::string> expected;
    } cases[] = {
        {"root's all the way up", [&] { return trusted; }, "com.example.tool"},
        {"the bundle another user's",
         [&] {
             const auto bundle = makeBundle(base.path() / "Theirs.app");
             // chown is not recursive: Contents and Info.plist stay root's, and the bundle
             // directory alone must cause the refusal.
             EXPECT_EQ(::chown(bundle.c_str(), anotherUser, anotherUser), 0);
             return bundle;
         },
         std::nullopt},
        {"Contents another user's",
         [&] {
             const auto bundle = makeBundle(base.path() / "TheirContents.app");
             // The bundle directory above and the file below remain root's, so a check of just the
             // two ends would miss this.
             EXPECT_EQ(::chown((bundle / "Contents").c_str(), anotherUser, anotherUser), 0);
             return bundle;
         },
         std::nullopt},
        {"Info.plist another user's",
         [&] {
             const auto bundle = makeBundle(base.path() / "TheirPlist.app");
             // The owner of a file can rewrite it even when the directories around it belong to
             // root.
             EXPECT_EQ(::chown((bundle / "Contents" / "Info.plist").c_str(), anotherUser, anotherUser), 0);
             return bundle;
         },
         std::nullopt},
        {"Info.plist writable by its group",
         [&] {
             const auto bundle = makeBundle(base.path() / "GroupPlist.app");
             // The owner is still root; the group's write bit alone, 0664 instead of 0644, must be
             // enough to refuse.
             std::filesystem::permissions(bundle / "Contents" / "Info.plist", std::filesystem::perms(0664));
             return bundle;
         },
         std::nullopt},
        {"root's, under a directory another user owns",
         [&] { return makeBundle(place("theirs", std::filesystem::perms(0755), anotherUser) / "Tool.app"); },
         std::nullopt},
        {"root's, under a sticky directory everyone can write",
         [&] { return makeBundle(place("tmp", std::filesystem::perms(01777)) / "Tool.app"); }, std::nullopt},
        {"root's, under a directory its group can write",
         [&] { return makeBundle(place("shared", std::filesystem::perms(0775)) / "Tool.app"); }, std::nullopt},
        {"Info.plist a link to root's",
         [&] {
             const auto bundle = base.path() / "Linked.app";
             // MacOS is left out, since reading the identifier needs Contents/Info.plist alone.
             std::filesystem::create_directories(bundle / "Contents");
             for (const auto& directory : {bundle, bundle / "Contents"})
                 std::filesystem::permissions(directory, std::filesystem::perms(0755));
             std::filesystem::create_symlink(trusted / "Contents" / "Info.plist", bundle / "Contents" / "Info.plist");
             return bundle;
         },
         std::nullopt},
        {"root's, in a tree a user serves over FUSE",
         [&] {
             const auto home = place("fuse-home", std::filesystem::perms(0755));
             const auto bundle = makeBundle(home / "Tool.app");
             // Marks the home directory, the bundle and everything in it, though their owner and
             // modes would pass.
             serve(home);
             return bundle;
         },
         std::nullopt},
        {"Info.plist alone served over FUSE",
         [&] {
             const auto bundle = makeBundle(base.path() / "ServedPlist.app");
             // The directories above stay unmarked, so the file's own descriptor has to be checked
             // as well as those of the directories leading to it.
             serve(bundle / "Contents" / "Info.plist");
             return bundle;
         },
         std::nullopt},
        {"a directory above it a link to root's",
         [&] {
             // The resulting path ends at the very bundle the first case accepts; the link among
             // its ancestors is the difference.
             std::filesystem::create_directory_symlink(base.path(), base.path() / "base-link");
             return base.path() / "base-link" / "Trusted.app";
         },
         std::nullopt},
    };
    // The cases share one base directory and leave their bundles in it, so their names must
    // differ. The check after the loop relies on this: it reads Theirs.app, which the second case
    // made.
    for (const auto& c : cases) {
        const auto bundle = c.make();
        EXPECT_EQ(information.rootProtectedBundleIdentifier(bundle), c.expected) << c.name;
    }
    // What a program shows of its own bundle keeps reading one the user made.
    EXPECT_EQ(information.bundleIdentifier(base.path() / "Theirs.app"), "com.example.tool");
}

TEST(BundleInformation, OnlyFuseAndWhatCannotBeToldAreUserServedFileSystems) {
    const TemporaryDirectory directory("user-served");
    // O_PATH gives a descriptor that names the directory without opening it for reading, and the
    // check must be able to work with such a one.
    const int descriptor = ::open(directory.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Fatal, because a failed open would pass -1 on, for which the expected answer is the opposite
    // one.
    ASSERT_GE(descriptor, 0);
    EXPECT_FALSE(onUserServedFileSystem(descriptor));
    ::close(descriptor);
    // No file system can be determined for an invalid descriptor, and the answer falls on the
    // refusing side, as in the substitute check used above.
    EXPECT_TRUE(onUserServedFileSystem(-1));
}

}  // namespace
}  // namespace corvagate::platform
