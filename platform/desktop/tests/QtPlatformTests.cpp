/*
 * Drives the Qt prompt window and tray item against a real QApplication, on the offscreen platform
 * unless the environment names another, and checks the fake window's recording. The tests share
 * the one application, made by whichever needs it first. Nothing runs an event loop here: timers
 * and queued events move only when a test calls processEvents().
 */
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include "platform/desktop/PromptWindowPort.hpp"
#include "platform/desktop/QtPromptWindow.hpp"
#include "platform/desktop/QtStatusItem.hpp"
#include "testing/FakePromptWindow.hpp"
#include "testing/GenerousWait.hpp"

// fontconfig keeps its configuration for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace corvagate::platform {
namespace {

// Does nothing when an application exists, so every test that needs one can call it first, in
// whatever order or selection the tests run.
void ensureApplication() {
    if (QApplication::instance() != nullptr) return;
    // The last argument, 0, keeps a platform already set in the environment. It must be set before
    // the application is made, which is when Qt reads it.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // QApplication keeps referring to argc and argv for as long as it lives, so they are static.
    // The application itself is not deleted and lasts until the process ends.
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
    // The state reads 0 while the window is hidden and 2 once it is shown, as checked below.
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
    // A width of 100 is asked for, but the minimum of 580 given at construction still holds.
    window.setFrame({10, 20, 100, 100});
    EXPECT_EQ(window.frame().width, 580) << "never smaller than the minimum";
    window.orderOut();
    EXPECT_FALSE(window.isVisible());
}

// Asked for more than the screen leaves free, as a window of 780 points on a laptop's 768 lines
// less a panel is: the window and its minimum stop at the available area.
TEST(QtPromptWindow, StaysInsideTheScreensAvailableArea) {
    ensureApplication();
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // Both heights exceed the screen: with 800 available, the window asks for 1000 and its minimum
    // is 900, and both must come down to 800.
    const int tall = available.height() + 200;
    QtPromptWindow window(new QWidget, {"TrafficPromptWindow", "CorvaGate Prompt", "TrafficPromptWindowHostView"},
                          QSize(700, tall), QSize(580, tall - 100));
    EXPECT_LE(window.window()->height(), available.height()) << "already when built";

    window.setFrame({0, 0, 700, static_cast<double>(tall)});
    // The frame was set at the origin, which need not lie in the available area; centring moves
    // the window inside it.
    window.center();
    window.showWindow();
    EXPECT_EQ(window.frame().width, 700);
    EXPECT_EQ(window.frame().height, available.height());
    EXPECT_TRUE(available.contains(window.window()->geometry())) << describeFrame(window.frame());
    EXPECT_EQ(window.window()->minimumHeight(), available.height());
    EXPECT_EQ(window.window()->minimumWidth(), 580);
}

// A close request of the window manager (Alt+F4, its close button) reaches the window as one from
// the platform does here; only the presenter puts the window away.
TEST(QtPromptWindow, RefusesACloseRequest) {
    ensureApplication();
    QtPromptWindow window(new QWidget, {"TrafficPromptWindow", "CorvaGate Prompt", "TrafficPromptWindowHostView"},
                          QSize(700, 500), QSize(580, 400));
    window.showWindow();
    // A widget has no native window handle until it is created, which showing it does. The next
    // line dereferences the handle, so a null one ends the test here.
    ASSERT_NE(window.window()->windowHandle(), nullptr);
    // QWindow::close() returns false when the window did not accept the request.
    EXPECT_FALSE(window.window()->windowHandle()->close());
    // Lets anything the request left queued take effect before visibility is checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(window.isVisible());
    window.orderOut();
    EXPECT_FALSE(window.isVisible());
}

// Qt signals no tray that appears after the program: the item looks again until one is there,
// then calls the waiting handler once and stops looking.
TEST(QtStatusItem, WaitsForATrayThatAppearsLater) {
    ensureApplication();
    bool tray = false;
    int looks = 0;
    int found = 0;
    QtStatusItem item(
        {},
        [&] {
            ++looks;
            return tray;
        },
        std::chrono::milliseconds(1));
    // This call is itself the first look, so the wait for three looks below needs at least two
    // ticks of the timer.
    EXPECT_FALSE(item.isAvailable());
    item.whenAvailable([&] { ++found; });
    const auto runEventsUntil = [](const std::function<bool()>& done) {
        // The deadline makes a condition that never comes true fail the test instead of hanging
        // it.
        const auto giveUp = std::chrono::steady_clock::now() + generousWait;
        while (!done() && std::chrono::steady_clock::now() < giveUp) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    };
    ASSERT_TRUE(runEventsUntil([&] { return looks >= 3; }));
    EXPECT_EQ(found, 0);

    tray = true;
    ASSERT_TRUE(runEventsUntil([&] { return found > 0; }));
    // Counted once the handler has run. The 20 rounds that follow each sleep 1 ms, the poll
    // interval, so a timer still running would raise the count or call the handler again.
    const int looked = looks;
    for (int round = 0; round < 20; ++round) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(found, 1);
    EXPECT_EQ(looks, looked) << "it stopped looking";
    // Comes after the count is compared, since this call adds a look of its own.
    EXPECT_TRUE(item.isAvailable());
}

TEST(PromptWindowPort, FrameTextAndFakeRecording) {
    // Whole numbers print without a fraction, while 0.5 in the next case keeps its own.
    EXPECT_EQ(describeFrame({610, 150, 700, 780}), "{{610, 150}, {700, 780}}");
    EXPECT_EQ(describeFrame({0.5, 0, 700, 780}), "{{0.5, 0}, {700, 780}}");
    FakePromptWindow fake;
    fake.setCollectionBehavior(kMoveToActiveSpace | kTransient | kFullScreenAuxiliary);
    fake.center();
    fake.makeKeyAndOrderFront();
    // The flags are recorded as one hexadecimal number, their bitwise OR, and the calls in the
    // order they were made.
    EXPECT_EQ(fake.calls(),
              (std::vector<std::string>{"setCollectionBehavior 0x10a", "center", "makeKeyAndOrderFront"}));
    EXPECT_TRUE(fake.isVisible());
    EXPECT_EQ(fake.frame(), (WindowFrame{610, 150, 700, 780}));
}

}  // namespace
}  // namespace corvagate::platform
