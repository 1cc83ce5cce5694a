/*
 * Checks the built application bundle and its systemd units in the build directory, then runs the
 * install script into a temporary root and inspects the resulting tree. The paths and versions
 * come from macros set by the build, so the programs and the bundle must be built before these
 * tests run. embeddedBundles() describes the nested bundles once for the tests that read their
 * properties, entitlements and units. The install test depends on its order: install twice,
 * inspect, uninstall, then check that the same paths are gone.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QImage>

#include "packaging/icon/AppIcon.hpp"
#include "platform/base/CommandRunner.hpp"
#include "platform/system/BundleInformation.hpp"
#include "platform/system/EntitlementsReader.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate::platform {
namespace {

namespace fs = std::filesystem;

const fs::path build = CORVAGATE_BUILD_DIRECTORY;
// Built from the constant above, so it must stay below it: globals in one source file are
// initialized in order of definition.
const fs::path bundle = build / "bin" / "CorvaGate.app";
// The short version and the build number joined by a slash, for example 1.2 and 34 as 1.2/34; the
// units must pass this text in their environment.
const std::string extensionVersion = std::string(CORVAGATE_SHORT_VERSION) + "/" + CORVAGATE_BUILD_NUMBER;

// One bundle nested in the application: where it lies, what its property list must say, and the
// build's own program that its executable must be a copy of.
struct Embedded {
    fs::path bundle;
    std::string identifier;
    std::string executable;
    fs::path builtProgram;
};

// The order is part of the contract: the tests below take the flow filter as element 0 and the
// process observer as element 1. Both extensions name their executable after their identifier,
// while the agent has a shorter name.
std::vector<Embedded> embeddedBundles() {
    const fs::path extensions = bundle / "Contents" / "Library" / "SystemExtensions";
    return {
        {extensions / "com.tovrel.CorvaGate.FlowFilterExtension.systemextension",
         "com.tovrel.CorvaGate.FlowFilterExtension", "com.tovrel.CorvaGate.FlowFilterExtension",
         CORVAGATE_FLOW_FILTER_PROGRAM},
        {extensions / "com.tovrel.CorvaGate.ProcessObserverExtension.systemextension",
         "com.tovrel.CorvaGate.ProcessObserverExtension", "com.tovrel.CorvaGate.ProcessObserverExtension",
         CORVAGATE_PROCESS_OBSERVER_PROGRAM},
        {bundle / "Contents" / "Library" / "LoginItems" / "CorvaGateAgent.app", "com.tovrel.CorvaGate.Agent",
         "CorvaGateAgent", CORVAGATE_AGENT_PROGRAM},
    };
}

std::string infoText(const fs::path& at, std::string_view key) {
    const auto value = InfoPropertyListBundleInformation::shared().infoDictionaryValue(at, key);
    return value && value->text() ? *value->text() : "<none>";
}

TEST(Packaging, TheBundleEmbedsCopiesOfTheProgramsWithTheBuildsVersion) {
    for (const Embedded& embedded : embeddedBundles()) {
        SCOPED_TRACE(embedded.identifier);
        EXPECT_EQ(infoText(embedded.bundle, "CFBundleIdentifier"), embedded.identifier);
        EXPECT_EQ(infoText(embedded.bundle, "CFBundleExecutable"), embedded.executable);
        EXPECT_EQ(infoText(embedded.bundle, "CFBundleVersion"), CORVAGATE_BUILD_NUMBER);
        EXPECT_EQ(infoText(embedded.bundle, "CFBundleShortVersionString"), CORVAGATE_SHORT_VERSION);
        const fs::path program = embedded.bundle / "Contents" / "MacOS" / embedded.executable;
        // Asked separately because is_regular_file follows links and would accept a link to a
        // program.
        EXPECT_FALSE(fs::is_symlink(program)) << "a copy, not a link";
        // Fatal, because file_size throws when the file is missing.
        ASSERT_TRUE(fs::is_regular_file(program));
        EXPECT_EQ(::access(program.c_str(), X_OK), 0);
        // Compares sizes only, not contents.
        EXPECT_EQ(fs::file_size(program), fs::file_size(embedded.builtProgram));
    }
    EXPECT_EQ(infoText(bundle, "CFBundleIdentifier"), "com.tovrel.CorvaGate");
}

TEST(Packaging, EachBundleCarriesTheEntitlementsItsStatusNeeds) {
    const auto& reader = SidecarEntitlementsReader::shared();
    // True only when the key holds the boolean true; a missing file entry, a missing key or a
    // value of another type counts as not granted.
    const auto grants = [&](const fs::path& at, const std::string& key) {
        const auto entitlements = reader.entitlements(at);
        if (!entitlements || !entitlements->contains(key)) return false;
        const auto* flag = std::get_if<bool>(&entitlements->at(key).value);
        return flag != nullptr && *flag;
    };
    // For entitlements that hold a list: true when one of the items is exactly this text. Items
    // that are not text are passed over.
    const auto names = [&](const fs::path& at, const std::string& key, const std::string& value) {
        const auto entitlements = reader.entitlements(at);
        if (!entitlements || !entitlements->contains(key)) return false;
        const auto* list = entitlements->at(key).array();
        if (list == nullptr) return false;
        for (const auto& item : *list) {
            if (item.text() && *item.text() == value) return true;
        }
        return false;
    };
    const auto embedded = embeddedBundles();
    EXPECT_TRUE(grants(bundle, "com.apple.developer.system-extension.install"));
    EXPECT_TRUE(names(embedded[0].bundle, "com.apple.developer.networking.networkextension",
                      "content-filter-provider-systemextension"));
    EXPECT_TRUE(grants(embedded[1].bundle, "com.apple.developer.endpoint-security.client"));
}

// A file that cannot be opened gives an empty string, so the searches in the callers fail rather
// than this function.
std::string readText(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Packaging, UnitsStartTheInstalledProgramWithItsVersionAndVerify) {
    const TemporaryDirectory scratch("corvagate-units");
    // The list holds its own copies of the two elements, so the vectors they come from may be
    // destroyed before the loop body runs.
    for (const Embedded& extension : {embeddedBundles()[0], embeddedBundles()[1]}) {
        SCOPED_TRACE(extension.identifier);
        const std::string name = extension.identifier + ".service";
        const std::string unit = readText(build / "packaging" / "systemd" / name);
        const std::string program = "/Contents/Library/SystemExtensions/" + extension.identifier +
                                    ".systemextension/Contents/MacOS/" + extension.identifier;
        for (const std::string& line : std::vector<std::string>{
                 "Type=exec", "ExecStart=/usr/lib/corvagate/CorvaGate.app" + program,
                 "Environment=CORVAGATE_EXTENSION_VERSION=" + extensionVersion, "Restart=on-failure", "MemoryMax=1G",
                 std::string("WantedBy=multi-user.target")}) {
            // The line breaks on both sides demand a whole line, so a longer value such as
            // MemoryMax=1G0 does not pass for MemoryMax=1G.
            EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line;
        }
        // Restarted without end, and not at once: no start limit may stop it for good.
        const std::size_t service = unit.find("\n[Service]\n");
        // A missing setting gives npos, the largest value, and so fails the comparison, as does
        // one placed after the [Service] heading.
        EXPECT_LT(unit.find("\nStartLimitIntervalSec=0\n"), service) << "in [Unit]";
        // The search starts at the [Service] heading, so a RestartSec before it does not count; if
        // the heading is missing, it starts at npos and finds nothing.
        EXPECT_NE(unit.find("\nRestartSec=", service), std::string::npos);

        // systemd reads the unit as it will be installed, with the program where the build put it.
        const fs::path verifyAt = scratch.path() / name;
        std::string local = unit;
        // 32 is the length of the installed bundle path being replaced. Change both together, or
        // part of the path is left behind or the program path after it is cut. If the unit lacks
        // the path, replace throws.
        local.replace(local.find("/usr/lib/corvagate/CorvaGate.app"), 32, bundle.string());
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before systemd-analyze reads it. The copy keeps the .service name, from which
        // systemd tells the unit type.
        std::ofstream(verifyAt) << local;
        if (::access("/usr/bin/systemd-analyze", X_OK) != 0) {
            GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
        }
        const CommandResult verified = runCommand("/usr/bin/systemd-analyze", {"verify", verifyAt.string()});
        EXPECT_EQ(verified.exitStatus, 0) << verified.errorText;
        // Warnings can be printed even with exit status 0, so the error output must be empty too.
        EXPECT_EQ(verified.errorText, "");
    }
}

// Runs the install script through bash against the given root and this build, with extra options
// placed last. The deadline bounds a script that hangs.
CommandResult install(const fs::path& root, std::vector<std::string> options = {}) {
    CommandRequest request;
    request.program = "/bin/bash";
    request.arguments = {std::string(CORVAGATE_REPOSITORY) + "/scripts/install.sh", "--root", root.string(),
                         "--build-dir", build.string()};
    request.arguments.insert(request.arguments.end(), options.begin(), options.end());
    request.deadline = std::chrono::minutes(5);
    return runCommand(request);
}

TEST(Packaging, InstallScriptInstallsIntoARootTreeAgainAndAgainAndUninstalls) {
    const TemporaryDirectory root("corvagate-install");
    // The second run installs over the first, so replacing an existing installation must succeed
    // as well.
    for (int run = 0; run < 2; ++run) {
        const CommandResult result = install(root.path());
        ASSERT_EQ(result.exitStatus, 0) << result.errorText;
    }
    // The parts below the root are written without a leading slash: joining an absolute path would
    // discard the root and point at the real system.
    const fs::path installed = root.path() / "usr/lib/corvagate/CorvaGate.app";
    EXPECT_EQ(infoText(installed /
                           "Contents/Library/SystemExtensions/com.tovrel.CorvaGate.FlowFilterExtension.systemextension",
                       "CFBundleVersion"),
              CORVAGATE_BUILD_NUMBER);
    for (const fs::path& file :
         {root.path() / "usr/lib/systemd/system/com.tovrel.CorvaGate.FlowFilterExtension.service",
          root.path() / "usr/lib/systemd/system/com.tovrel.CorvaGate.ProcessObserverExtension.service",
          root.path() / "usr/bin/corvagate-extctl", installed / "Contents/Library/LoginItems/CorvaGateAgent.app"}) {
        EXPECT_TRUE(fs::exists(file)) << file;
    }
    // The preferences helper and what lets the system bus start it and polkit check its callers.
    const std::vector<fs::path> helperFiles = {
        root.path() / "usr/lib/corvagate/corvagate-filter-preferences",
        root.path() / "usr/lib/systemd/system/corvagate-filter-preferences.service",
        root.path() / "usr/share/dbus-1/system.d/com.tovrel.CorvaGate.FilterPreferences.conf",
        root.path() / "usr/share/dbus-1/system-services/com.tovrel.CorvaGate.FilterPreferences.service",
        root.path() / "usr/share/polkit-1/actions/com.tovrel.CorvaGate.filter-preferences.policy"};
    // Expects a regular file that group and others cannot write, owned by root when the test runs
    // as root. lstat looks at the entry itself, so a link fails. The ASSERT leaves only this
    // lambda, and the test goes on with the next file.
    const auto expectInstalledFile = [](const fs::path& file) {
        struct stat status {};
        ASSERT_EQ(::lstat(file.c_str(), &status), 0) << file;
        EXPECT_TRUE(S_ISREG(status.st_mode)) << file;
        EXPECT_EQ(status.st_mode & (S_IWGRP | S_IWOTH), 0u) << file;
        if (::geteuid() == 0) {
            EXPECT_EQ(status.st_uid, 0u) << file;
        }
    };
    for (const fs::path& file : helperFiles) expectInstalledFile(file);
    EXPECT_TRUE(fs::is_directory(root.path() / "etc/corvagate"));
    // What the desktop lists: the entry, the command it starts and the icon at every size.
    const fs::path desktopEntry = root.path() / "usr/share/applications/CorvaGate.desktop";
    expectInstalledFile(desktopEntry);
    const std::string entryText = readText(desktopEntry);
    for (const std::string line :
         {"[Desktop Entry]", "Type=Application", "Name=CorvaGate", "Exec=corvagate", "Icon=corvagate"}) {
        // The added line break lets the first line of the file match too, as [Desktop Entry] has
        // none before it.
        EXPECT_NE(("\n" + entryText).find("\n" + line + "\n"), std::string::npos) << line;
    }
    if (::access("/usr/bin/desktop-file-validate", X_OK) == 0) {
        const CommandResult valid = runCommand("/usr/bin/desktop-file-validate", {desktopEntry.string()});
        EXPECT_EQ(valid.exitStatus, 0) << valid.outputText;
        EXPECT_EQ(valid.outputText, "") << "hints and warnings too";
    }
    const fs::path command = root.path() / "usr/bin/corvagate";
    EXPECT_TRUE(fs::is_symlink(command));
    // The target is the path on the final system, without the temporary root, so within this tree
    // the link is compared as text and not followed.
    EXPECT_EQ(fs::read_symlink(command), "/usr/lib/corvagate/CorvaGate.app/Contents/MacOS/CorvaGate");
    std::vector<fs::path> icons;
    for (const int side : appIconSizes) {
        const std::string size = std::to_string(side) + "x" + std::to_string(side);
        icons.push_back(root.path() / "usr/share/icons/hicolor" / size / "apps/corvagate.png");
        // The paths are kept in icons so that the check after the uninstall covers the same files.
        expectInstalledFile(icons.back());
        // An image that does not load has size 0 by 0, so this also catches an unreadable PNG.
        EXPECT_EQ(QImage(QString::fromStdString(icons.back().string())).size(), QSize(side, side)) << size;
    }
    // Nothing left of the swap, nothing linked, nothing others may change; root's when root installed.
    std::vector<fs::path> programs(fs::directory_iterator(root.path() / "usr/lib/corvagate"), {});
    // Directory order is unspecified. Sorted, the bundle comes first, since an upper-case C sorts
    // before a lower-case c.
    std::sort(programs.begin(), programs.end());
    EXPECT_EQ(programs, (std::vector<fs::path>{installed, helperFiles[0]}));
    for (const auto& entry : fs::recursive_directory_iterator(installed)) {
        struct stat status {};
        // lstat again, because stat would report the target of a link and the check for links
        // below could never fail.
        ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
        EXPECT_FALSE(S_ISLNK(status.st_mode)) << entry.path();
        EXPECT_EQ(status.st_mode & (S_IWGRP | S_IWOTH), 0u) << entry.path();
        if (::geteuid() == 0) {
            EXPECT_EQ(status.st_uid, 0u) << entry.path();
        }
    }

    const CommandResult removed = install(root.path(), {"--uninstall"});
    ASSERT_EQ(removed.exitStatus, 0) << removed.errorText;
    // The whole folder must be gone, which covers the bundle and the preferences helper together.
    EXPECT_FALSE(fs::exists(root.path() / "usr/lib/corvagate"));
    EXPECT_FALSE(fs::exists(root.path() / "usr/bin/corvagate-extctl"));
    EXPECT_FALSE(fs::exists(root.path() / "usr/lib/systemd/system/com.tovrel.CorvaGate.FlowFilterExtension.service"));
    for (const fs::path& file : helperFiles) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_FALSE(fs::exists(desktopEntry));
    // Not fs::exists, which follows the link: its target lies outside the temporary root, so a
    // leftover link could look like a missing file.
    EXPECT_FALSE(fs::is_symlink(command));
    for (const fs::path& icon : icons) EXPECT_FALSE(fs::exists(icon)) << icon;
    EXPECT_TRUE(fs::is_directory(root.path() / "etc/corvagate")) << "the configuration stays";
}

}  // namespace
}  // namespace corvagate::platform
