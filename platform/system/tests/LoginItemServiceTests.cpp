/*
 * Checks the login item service that registers a program by writing an XDG autostart desktop
 * entry. The service asks the process information for the configuration or home directory, names
 * the file after the identifier and puts the quoted program path on the Exec line. Fakes supply
 * the environment and the write error, so the user's own autostart directory stays untouched.
 */
#include "platform/system/LoginItemService.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "testing/FakeFileSystem.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate::platform {
namespace {

namespace fs = std::filesystem;

TEST(LoginItem, WritesAnAutostartEntryThatStartsTheProgramAndRemovesIt) {
    TemporaryDirectory directory{"login-item"};
    const fs::path config = directory.path() / "config";
    // The home directory differs from the configuration directory, so finding the entry under
    // config shows that an absolute XDG_CONFIG_HOME wins over the home directory.
    FakeProcessInformation process{{{"XDG_CONFIG_HOME", config.string()}}, {}, 1, (directory.path() / "home").string()};
    XdgAutostartLoginItemService service(process);
    const fs::path entry = config / "autostart" / "com.tovrel.CorvaGate.Agent.desktop";

    service.registerLoginItem("com.tovrel.CorvaGate.Agent", "/opt/Corva Gate/CorvaGateAgent");
    EXPECT_EQ(readWholeFile(entry),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=CorvaGate Agent\n"
              "Comment=Asks about new network connections for the CorvaGate firewall\n"
              "Exec=\"/opt/Corva Gate/CorvaGateAgent\"\n"
              "Terminal=false\n"
              "NoDisplay=true\n"
              "X-GNOME-Autostart-enabled=true\n");
    // The mask also keeps the set-user-ID, set-group-ID and sticky bits, so this demands mode 0600
    // exactly.
    EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    service.registerLoginItem("com.tovrel.CorvaGate.Agent", "/opt/b/CorvaGateAgent");
    EXPECT_NE(readWholeFile(entry).find("Exec=\"/opt/b/CorvaGateAgent\"\n"), std::string::npos) << "replaced whole";

    service.unregisterLoginItem("com.tovrel.CorvaGate.Agent");
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_NO_THROW(service.unregisterLoginItem("com.tovrel.CorvaGate.Agent")) << "nothing to remove is no error";
}

TEST(LoginItem, QuotesTheProgramAsTheDesktopEntryFormatAsks) {
    struct Case {
        const char* path;
        const char* exec;
    };
    // Two layers of escaping add up here. Quoting an argument puts a backslash before a quote,
    // backtick, dollar or backslash, then the string value doubles the backslashes: $ becomes \$
    // and then \\$, and one backslash ends up as four. A newline or tab is escaped by the second
    // layer alone, hence a single backslash, and a percent sign is doubled because it would start
    // a field code.
    const Case cases[] = {
        {"/usr/bin/agent", R"("/usr/bin/agent")"},
        {"/a b/$HOME/`x`", R"("/a b/\\$HOME/\\`x\\`")"},
        {"/q\"uote/back\\slash", R"("/q\\"uote/back\\\\slash")"},
        {"/100%/agent", R"("/100%%/agent")"},
        {"/new\nline\ttab", R"("/new\nline\ttab")"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(XdgAutostartLoginItemService::quotedExecArgument(testCase.path), testCase.exec) << testCase.path;
    }
}

TEST(LoginItem, FindsTheAutostartDirectoryAndReportsFailures) {
    TemporaryDirectory directory{"login-item-dirs"};
    const std::string home = (directory.path() / "home").string();
    FakeProcessInformation process{{{"XDG_CONFIG_HOME", "relative/config"}}, {}, 1, home};
    FakeFileSystem fileSystem{directory.path()};
    XdgAutostartLoginItemService service(process, fileSystem);
    EXPECT_EQ(service.autostartDirectory(), fs::path(home) / ".config" / "autostart") << "a relative value is ignored";
    // The service sees changes made to the fake after its construction, so the directory must be
    // worked out at the time of the call, not cached.
    process.setEnvironment({});
    EXPECT_EQ(service.autostartDirectory(), fs::path(home) / ".config" / "autostart");

    // The error is injected for the temporary directory, yet it must surface for the entry several
    // levels below it. The try block is there because EXPECT_THROW cannot check the message.
    fileSystem.injectError(FileOperation::writeAtomically, directory.path(), EROFS);
    try {
        service.registerLoginItem("com.tovrel.CorvaGate.Agent", "/usr/bin/agent");
        ADD_FAILURE() << "no error";
    } catch (const LoginItemError& error) {
        EXPECT_EQ(std::string(error.what()), "Could not write " + home +
                                                 "/.config/autostart/com.tovrel.CorvaGate.Agent.desktop: "
                                                 "Read-only file system");
    }
    EXPECT_THROW(service.registerLoginItem("com.tovrel.CorvaGate.Agent", "relative/agent"), LoginItemError);
    // The identifier becomes part of the file name, so this one would name escape.desktop one
    // level above the autostart directory.
    EXPECT_THROW(service.registerLoginItem("../escape", "/usr/bin/agent"), LoginItemError);

    // With neither XDG_CONFIG_HOME nor a home there is nowhere to write: the lookup answers
    // nullopt, and registering turns that into an error.
    process.setHomeDirectory(std::nullopt);
    EXPECT_EQ(service.autostartDirectory(), std::nullopt);
    EXPECT_THROW(service.registerLoginItem("com.tovrel.CorvaGate.Agent", "/usr/bin/agent"), LoginItemError);
}

}  // namespace
}  // namespace corvagate::platform
