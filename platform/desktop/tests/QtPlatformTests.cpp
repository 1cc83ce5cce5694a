#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include "platform/desktop/PromptWindowPort.hpp"
#include "platform/desktop/QtPromptWindow.hpp"
#include "testing/FakePromptWindow.hpp"

// fontconfig keeps its configuration for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace corvagate::platform {
namespace {

void ensureApplication() {
    if (QApplication::instance() != nullptr) return;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "platform_qt_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

TEST(QtPromptWindow, CarriesItsIdentityAndFollowsTheOperations) {
    ensureApplication();
    auto* content = new QWidget;
    QtPromptWindow window(content, {"TrafficPromptWindow", "CorvaGate Prompt", "TrafficPromptWindowHostView"},
                          QSize(700, 780), QSize(580, 700));
    EXPECT_EQ(window.window()->objectName(), "TrafficPromptWindow");
    EXPECT_EQ(content->objectName(), "TrafficPromptWindowHostView");
    EXPECT_EQ(window.title(), "CorvaGate Prompt");
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.occlusionState(), 0UL);

    window.setActivationPolicy(ActivationPolicy::accessory);
    EXPECT_TRUE(window.window()->windowFlags().testFlag(Qt::Tool));
    window.setActivationPolicy(ActivationPolicy::regular);
    window.setFloatingLevel();
    EXPECT_TRUE(window.window()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    window.setFrame({10, 20, 700, 780});
    window.showWindow();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.frame(), (WindowFrame{10, 20, 700, 780}));
    EXPECT_EQ(window.occlusionState(), 2UL);
    window.setFrame({10, 20, 100, 100});
    EXPECT_EQ(window.frame().width, 580) << "never smaller than the minimum";
    window.orderOut();
    EXPECT_FALSE(window.isVisible());
}

TEST(PromptWindowPort, FrameTextAndFakeRecording) {
    EXPECT_EQ(describeFrame({610, 150, 700, 780}), "{{610, 150}, {700, 780}}");
    EXPECT_EQ(describeFrame({0.5, 0, 700, 780}), "{{0.5, 0}, {700, 780}}");
    FakePromptWindow fake;
    fake.setCollectionBehavior(kMoveToActiveSpace | kTransient | kFullScreenAuxiliary);
    fake.center();
    fake.makeKeyAndOrderFront();
    EXPECT_EQ(fake.calls(),
              (std::vector<std::string>{"setCollectionBehavior 0x10a", "center", "makeKeyAndOrderFront"}));
    EXPECT_TRUE(fake.isVisible());
    EXPECT_EQ(fake.frame(), (WindowFrame{610, 150, 700, 780}));
}

}  // namespace
}  // namespace corvagate::platform
