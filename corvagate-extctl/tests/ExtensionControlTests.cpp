#include "corvagate-extctl/ExtensionControl.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "platform/CommandRunner.hpp"
#include "testing/PrivateSystemdBus.hpp"
#include "testing/QtEventLoop.hpp"

namespace corvagate {
namespace {

TEST(ExtensionControl, ListingLineNamesVersionUnitAndState) {
    struct Case {
        platform::SystemExtensionProperties properties;
        const char* line;
    };
    const Case cases[] = {
        {{"a.b", "1.0", "42", true, false, false}, "a.b (1.0/42)\ta.b.service\t[activated enabled]"},
        {{"a.b", "1.0", "42", false, false, true}, "a.b (1.0/42)\ta.b.service\t[activated uninstalling]"},
        {{"a.b", "1.0", "42", false, false, false}, "a.b (1.0/42)\ta.b.service\t[installed not enabled]"},
        {{"a.b", "", "", true, false, false}, "a.b\ta.b.service\t[activated enabled]"},
    };
    for (const Case& c : cases) EXPECT_EQ(extensionListingLine(c.properties), c.line);
}

class ExtensionControlBus : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = platform::PrivateSystemdBus::unavailableReason()) GTEST_SKIP() << *reason;
        platform::ensureCoreApplication();
        bus = std::make_unique<platform::PrivateSystemdBus>();
        bus->mock("AddExtensionUnit", {QStringLiteral("com.tovrel.CorvaGate.FlowFilterExtension.service"),
                                       QStringLiteral("1.0/42"), QStringLiteral("enabled"), QStringLiteral("active")});
        bus->mock("AddExtensionUnit",
                  {QStringLiteral("com.tovrel.CorvaGate.ProcessObserverExtension.service"), QStringLiteral("1.0/7"),
                   QStringLiteral("disabled"), QStringLiteral("inactive")});
    }
    std::unique_ptr<platform::PrivateSystemdBus> bus;
};

constexpr const char* listing =
    "com.tovrel.CorvaGate.FlowFilterExtension (1.0/42)\tcom.tovrel.CorvaGate.FlowFilterExtension.service"
    "\t[activated enabled]\n"
    "com.tovrel.CorvaGate.ProcessObserverExtension (1.0/7)\tcom.tovrel.CorvaGate.ProcessObserverExtension.service"
    "\t[installed not enabled]\n";

TEST_F(ExtensionControlBus, ListsEachInstalledUnitInTableOrder) {
    std::ostringstream output, error;
    EXPECT_EQ(runExtensionControl({"list"}, bus->connection(), output, error), 0);
    EXPECT_EQ(output.str(), listing);
    EXPECT_EQ(error.str(), "");

    EXPECT_EQ(runExtensionControl({"lsit"}, bus->connection(), output, error), 2);
    EXPECT_EQ(error.str(), "usage: corvagate-extctl list\n");
}

TEST_F(ExtensionControlBus, TheProgramListsFromTheSystemBusAndFailsWithoutOne) {
    platform::CommandRequest request;
    request.program = CORVAGATE_EXTCTL_PROGRAM;
    request.arguments = {"list"};
    request.environment = std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + bus->address()};
    request.deadline = std::chrono::seconds(60);
    platform::CommandResult result = platform::runCommand(request);
    EXPECT_EQ(result.exitStatus, 0) << result.errorText;
    EXPECT_EQ(result.outputText, listing);

    request.environment = std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/corvagate-bus"};
    result = platform::runCommand(request);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.outputText, "");
    EXPECT_NE(result.errorText.find("cannot reach the system bus"), std::string::npos);
}

}  // namespace
}  // namespace corvagate
