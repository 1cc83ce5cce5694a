/*
 * Drives the Qt executor and the Qt prompt window on a real QApplication, and the window port's
 * text form and its fake without one. The tests that need Qt first call ensureApplication, which
 * makes the thread of the first caller Qt's main thread. Work handed to the executor runs only
 * while that thread processes events, so the tests either spin runUntil or call processEvents
 * before they look at results.
 */
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

#include "platform/PromptWindowPort.hpp"
#include "platform/QtMainExecutor.hpp"
#include "platform/QtPromptWindow.hpp"
#include "testing/FakePromptWindow.hpp"

// fontconfig keeps its configuration for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace corvagate::platform {
namespace {

// One application serves all tests of the process: the first call creates it, and later calls find
// it through instance(). It is never deleted.
void ensureApplication() {
    if (QApplication::instance() != nullptr) return;
    // The last argument 0 keeps a platform already chosen in the environment; offscreen is only
    // the default, so that no display is needed. It has to be set before the application is
    // constructed.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // QApplication keeps a reference to argc and the argv pointer for its whole life, so these
    // have to be static and not locals.
    static int argc = 1;
    static char name[] = "platform_qt_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

// Runs the event loop until the condition holds; the bound only stops a broken test from hanging.
template <class Condition>
bool runUntil(Condition condition) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition()) loop.quit();
    });
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    poll.start(1);
    // The condition is tried before the loop starts, so one that already holds costs no wait.
    // After a timeout the final check gives false, which the caller's EXPECT_TRUE reports.
    if (!condition()) loop.exec();
    return condition();
}

TEST(QtMainExecutor, RunsWorkInOrderOnTheMainThreadAndWaitsForSyncFromOthers) {
    ensureApplication();
    QtMainExecutor executor;
    EXPECT_TRUE(executor.isCurrent());
    std::vector<int> order;
    executor.async([&] { order.push_back(1); });
    // Queued second but expected last: even a delay of zero goes behind the plain async work,
    // including the item queued after it, which gives 1, 2, 3.
    executor.asyncAfter(std::chrono::milliseconds(0), [&] { order.push_back(3); });
    executor.async([&] { order.push_back(2); });

    std::atomic<bool> ranOnMain{false};
    std::atomic<bool> syncReturned{false};
    std::thread other([&] {
        EXPECT_FALSE(executor.isCurrent());
        // sync blocks this thread until the main thread runs the work. The main thread therefore
        // has to spin runUntil before it joins; joining first would leave both waiting for each
        // other.
        executor.sync([&] { ranOnMain = executor.isCurrent(); });
        // An exception thrown by the work on the main thread comes out of sync on the calling
        // thread.
        EXPECT_THROW(executor.sync([] { throw std::runtime_error("refused on the main thread"); }), std::runtime_error);
        syncReturned = true;
    });
    EXPECT_TRUE(runUntil([&] { return syncReturned && order.size() == 3; }));
    other.join();
    EXPECT_TRUE(ranOnMain);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

    int fires = 0;
    RepeatingTimer timer = executor.scheduleRepeating(std::chrono::milliseconds(0), std::chrono::milliseconds(1), [&] {
        // The timer is cancelled from inside its own callback, which captures the variable by
        // reference because it is assigned only when scheduleRepeating returns.
        if (++fires == 3) timer.cancel();
    });
    EXPECT_TRUE(runUntil([&] { return fires >= 3; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(fires, 3) << "no fire after cancel";
}

TEST(QtMainExecutor, DropsWorkStillQueuedWhenDestroyed) {
    ensureApplication();
    bool ran = false;
    {
        QtMainExecutor executor;
        // Nothing processes events between this call and the end of the scope, so the work is
        // still queued when the executor goes away.
        executor.async([&] { ran = true; });
    }
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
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
    // The minimum passed to the constructor is 580 by 700, so a requested width of 100 comes back
    // as 580.
    EXPECT_EQ(window.frame().width, 580) << "never smaller than the minimum";
    window.orderOut();
    EXPECT_FALSE(window.isVisible());
}

TEST(PromptWindowPort, FrameTextAndFakeRecording) {
    // Whole numbers are written without a decimal part, while 0.5 keeps its fraction.
    EXPECT_EQ(describeFrame({610, 150, 700, 780}), "{{610, 150}, {700, 780}}");
    EXPECT_EQ(describeFrame({0.5, 0, 700, 780}), "{{0.5, 0}, {700, 780}}");
    FakePromptWindow fake;
    // The three flags are the bits 0x100, 0x8 and 0x2, recorded by the fake as their union 0x10a.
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
