/*
 * Runs the application's windows and menu inside the test process, with a fake updater and
 * hand-completed loads, and checks how they open, close and shut down. SceneHarness fills a
 * CorvaGateApp with test services and CorvaGateScenes builds the windows on it; ClosingHarness
 * adds one stored rule and holds back the answers to the close question. Work moves in steps: a
 * test completes a load or triggers an action, settles the view model, lets Qt process its events,
 * then reads widgets, drafts or the rule store. Reading before settling could see the old state.
 * The shutdown test instead hands both objects to the real event loop and watches them through
 * pointers that do not own them.
 */
#include "CorvaGate/app/CorvaGateScenes.hpp"
#include "design-system/tests/DesignSystemTestSupport.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include "CorvaGate/app/ContentView.hpp"
#include "CorvaGate/app/CorvaGateSettingsView.hpp"
#include "CorvaGate/app/MainEventLoop.hpp"
#include "CorvaGate/app/UnsavedRuleEditsGuard.hpp"
#include "CorvaGate/viewmodel/tests/ViewModelTestSupport.hpp"
#include "foundation/Base64.hpp"
#include "packaging/icon/AppIcon.hpp"
#include "testing/FakeSoftwareUpdater.hpp"
#include "testing/RuleBuilder.hpp"

namespace corvagate {
namespace {

// Member order matters: the app is given pointers into viewModel, so viewModel is declared first
// and destroyed last.
struct SceneHarness {
    ViewModelHarness viewModel;
    // Not owned. It stays null until makeUpdater runs, so the tests touch it only in the
    // configured case.
    platform::FakeSoftwareUpdater* updater = nullptr;
    std::unique_ptr<CorvaGateApp> app;

    explicit SceneHarness(bool configured) {
        testing::ensureApplication();
        CorvaGateApp::Services services;
        services.mainExecutor = &viewModel.executor;
        services.userDefaults = &viewModel.defaults;
        services.processInformation = &viewModel.process;
        services.notificationCenter = &viewModel.notifications;
        platform::PropertyListObject::Dictionary info{
            {"CFBundleShortVersionString", platform::PropertyListObject("0.1.0")}};
        // The feed address and the key go in together; without them the bundle info holds just the
        // version, which is the case where the menu offers no update check.
        if (configured) {
            info.emplace("CGUpdateFeedURL", platform::PropertyListObject("https://updates.example.org/feed"));
            info.emplace("CGUpdatePublicKey", platform::PropertyListObject(base64Encode(Bytes(32, 1))));
        }
        services.mainBundleInfo = info;
        // The raw pointer is taken before ownership passes to the caller, so a test can read the
        // recorded calls later. The lambda keeps the address of this harness, which therefore must
        // stay where it was built.
        services.makeUpdater = [this] {
            auto made = std::make_unique<platform::FakeSoftwareUpdater>();
            updater = made.get();
            return made;
        };
        services.viewModel = viewModel.services();
        // Built last, because services is moved away here and must be complete by then.
        app = std::make_unique<CorvaGateApp>(std::move(services));
    }
};

// Separators become "-", so one vector comparison checks texts, order and grouping together.
std::vector<std::string> menuTexts(QMenu& menu) {
    std::vector<std::string> texts;
    for (QAction* action : menu.actions()) texts.push_back(action->isSeparator() ? "-" : action->text().toStdString());
    return texts;
}

// Without updates the menu has five entries, with them six, the extra one at index 1. Comparing
// the whole list also catches a stray separator left behind when the check is absent.
TEST(CorvaGateAppScenes, ApplicationMenuOffersTheCheckRightAfterAboutOnlyWhenUpdatesAreOffered) {
    for (const bool configured : {true, false}) {
        SceneHarness harness(configured);
        CorvaGateScenes scenes(*harness.app);
        EXPECT_EQ(scenes.applicationMenu().title().toStdString(), "CorvaGate");
        std::vector<std::string> expected{"About CorvaGate"};
        if (configured) expected.push_back("Check for Updates\u2026");
        expected.insert(expected.end(), {"-", "Settings\u2026", "-", "Quit CorvaGate"});
        EXPECT_EQ(menuTexts(scenes.applicationMenu()), expected);

        if (configured) {
            // Forgets what was recorded while the app and scenes were built, so that the
            // comparison below sees just the call made by the click.
            harness.updater->calls.clear();
            scenes.applicationMenu().actions()[1]->trigger();
            EXPECT_EQ(harness.updater->calls, std::vector<std::string>{"checkForUpdates"});
        }
    }
}

TEST(CorvaGateAppScenes, BothWindowsShareTheViewModelAndCarryTheTint) {
    SceneHarness harness(false);
    CorvaGateScenes scenes(*harness.app);
    QMainWindow& window = scenes.mainWindow();
    EXPECT_EQ(window.windowTitle().toStdString(), "CorvaGate");
    EXPECT_GE(window.centralWidget()->minimumWidth(), 980);
    EXPECT_GE(window.centralWidget()->minimumHeight(), 680);
    EXPECT_EQ(window.palette().color(QPalette::Highlight), CorvaGateScenes::tint());
    EXPECT_EQ(CorvaGateScenes::tint().blue(), 204);
    EXPECT_EQ(CorvaGateScenes::tint().green(), 99);

    // Index 2 holds for this unconfigured harness: About is 0, the separator 1, Settings 2. With
    // updates offered it would be 3.
    QAction* settings = scenes.applicationMenu().actions()[2];
    EXPECT_EQ(settings->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    // The settings view does not exist until the settings are first opened; the fresh-start test
    // below relies on the same null.
    EXPECT_EQ(scenes.settingsView(), nullptr);
    settings->trigger();
    ASSERT_NE(scenes.settingsView(), nullptr);
    EXPECT_TRUE(scenes.settingsWindow().isVisible());
    // Compares addresses: both views must refer to one model object, as equal contents in two
    // models would drift apart.
    EXPECT_EQ(&scenes.settingsView()->model(), &scenes.contentView().model());
    EXPECT_EQ(scenes.settingsWindow().palette().color(QPalette::Highlight), CorvaGateScenes::tint());

    // The views follow the model.
    harness.viewModel.notifications.post("CorvaGateCheckForUpdatesStarted", std::string("Checked."));
    harness.viewModel.settle();
    scenes.settingsView()->setSelectedTab(CorvaGateSettingsView::Tab::updates);
    const auto* status = scenes.settingsView()->findChild<QLabel*>("SettingsStatusLabel");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text().toStdString(), "Checked.");
    // The test ends the mode load itself, so the status text depends on the value passed here and
    // not on a helper process.
    harness.viewModel.coordinator->completeLoadUnknownTrafficMode(UnknownTrafficMode::permissive);
    harness.viewModel.settle();
    QCoreApplication::processEvents();
    const auto* modeStatus = scenes.contentView().findChild<QLabel*>("UnknownTrafficModeStatusLabel");
    ASSERT_NE(modeStatus, nullptr);
    EXPECT_EQ(modeStatus->text().toStdString(), "Permissive mode loaded.");

    window.resize(980, 700);
    window.show();
    const std::filesystem::path artefacts(CORVAGATE_ARTEFACT_DIR);
    // Saving an image does not create missing directories, it just returns false, so the directory
    // is made first. An existing one is no error.
    std::filesystem::create_directories(artefacts);
    EXPECT_TRUE(window.grab().save(QString::fromStdString((artefacts / "scenes-main-window.png").string())));
    EXPECT_TRUE(scenes.settingsWindow().grab().save(
        QString::fromStdString((artefacts / "scenes-settings-window.png").string())));
    window.close();
    scenes.settingsWindow().close();
}

// What a later start of the application asks for: a main window closed while the settings window
// stayed open is back, and the settings window, minimized, is shown above it.
TEST(CorvaGateAppScenes, ALaterStartBringsBothWindowsBack) {
    SceneHarness harness(false);
    CorvaGateScenes scenes(*harness.app);
    QMainWindow& window = scenes.mainWindow();
    window.show();
    scenes.openSettings();
    QWidget& settings = scenes.settingsWindow();
    window.close();
    // Qt still counts a minimized window as visible, so the isMinimized check further down is the
    // one that shows the window was restored.
    settings.setWindowState(Qt::WindowMinimized);
    QCoreApplication::processEvents();
    ASSERT_FALSE(window.isVisible());

    scenes.bringWindowsForward();
    QCoreApplication::processEvents();
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(settings.isVisible());
    EXPECT_FALSE(settings.isMinimized());
    window.close();
    settings.close();

    // A settings window never opened stays unopened.
    SceneHarness other(false);
    // A second app and scenes are needed because the first ones have already opened their
    // settings, and the check is about a view that was never created.
    CorvaGateScenes fresh(*other.app);
    fresh.bringWindowsForward();
    EXPECT_TRUE(fresh.mainWindow().isVisible());
    EXPECT_EQ(fresh.settingsView(), nullptr);
    fresh.mainWindow().close();
}

// The title bar and the task switcher show the application's icon, drawn as the desktop's menus
// show it, for both windows.
TEST(CorvaGateAppScenes, BothWindowsCarryTheApplicationsIcon) {
    SceneHarness harness(false);
    CorvaGateScenes scenes(*harness.app);
    // The cast gives both entries of the braced list the same pointer type. The settings window is
    // asked for without opening the settings, so it must carry its icon before then.
    for (QWidget* window : {static_cast<QWidget*>(&scenes.mainWindow()), &scenes.settingsWindow()}) {
        SCOPED_TRACE(window->objectName().toStdString());
        const QIcon icon = window->windowIcon();
        ASSERT_FALSE(icon.isNull());
        EXPECT_EQ(icon.availableSizes().size(), static_cast<qsizetype>(appIconSizes.size()));
        const QImage drawn = icon.pixmap(QSize(64, 64)).toImage();
        // Images of different formats never compare equal in Qt, and the trip through a pixmap may
        // change the format, so the expected icon is converted to the drawn one's format first.
        EXPECT_EQ(drawn, appIcon(64).convertToFormat(drawn.format()));
    }
    const std::filesystem::path artefacts(CORVAGATE_ARTEFACT_DIR);
    std::filesystem::create_directories(artefacts);
    EXPECT_TRUE(scenes.mainWindow()
                    .windowIcon()
                    .pixmap(QSize(48, 48))
                    .save(QString::fromStdString((artefacts / "scenes-window-icon.png").string())));
}

// A signal ends the loop, but a window still paints before the loop has returned (here as the
// application is about to quit): the view model must still be there, and go only after the windows.
TEST(CorvaGateAppScenes, ASignalEndsTheLoopAndTheWindowsGoBeforeTheViewModel) {
    SceneHarness harness(false);
    harness.viewModel.ruleSnapshotStore().save(RuleSnapshotEnvelope{Timestamp{}, {RuleBuilder(Text("kept"))}});
    // Held by pointer so that ownership can pass to the event loop below, which decides the order
    // in which scenes and app are destroyed.
    auto scenes = std::make_unique<CorvaGateScenes>(*harness.app);
    harness.viewModel.coordinator->completeLoadUnknownTrafficMode(UnknownTrafficMode::alerting);
    harness.viewModel.settle();
    harness.viewModel.coordinator->completeRefresh();
    harness.viewModel.settle();
    AppShellViewModel& model = harness.app->model();
    // One draft proves that the stored rule reached the model, so the Rules page has something to
    // paint during shutdown.
    ASSERT_EQ(model.ruleEditorDrafts().value().size(), 1u);
    model.setSelectedSection(AppSection::rules);
    // QPointer turns null when the window is destroyed, which lets the test check the window after
    // giving up ownership.
    const QPointer<QMainWindow> window = &scenes->mainWindow();
    window->show();
    QCoreApplication::processEvents();
    // A weak pointer watches the model without keeping it alive; a shared one would hide the
    // moment it is freed.
    const std::weak_ptr<AppShellViewModel> weakModel = model.weak_from_this();
    ASSERT_FALSE(weakModel.expired()) << "only the shell holds the view model";

    // Ties the connection to this test: the application object outlives it, and the lambda refers
    // to local variables.
    QObject context;
    bool modelWhilePainting = false;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &context, [&] {
        modelWhilePainting = !weakModel.expired();
        EXPECT_FALSE(window->grab().isNull());  // the sanitizer reports a paint from a freed view model
    });
    // The zero timer fires once events are processed, so the signal arrives inside the loop.
    // Raised directly here, before the loop is running, it could end the test process.
    QTimer::singleShot(0, &context, [] { ::raise(SIGTERM); });
    // Both owners are moved in, so the model reference above must not be used after this call; the
    // checks that follow go through window and weakModel.
    EXPECT_EQ(runMainEventLoop(std::move(scenes), std::move(harness.app)), 0);
    EXPECT_TRUE(modelWhilePainting);
    EXPECT_TRUE(window.isNull());
    EXPECT_TRUE(weakModel.expired());
}

// Scenes whose close question is answered by the test: each question waits in `asked` until the
// test answers it.
struct ClosingHarness {
    using Answer = UnsavedRuleEditsGuard::Answer;
    // Scenes are built on the app inside this harness, so it is declared before them and outlives
    // them on destruction.
    SceneHarness harness{false};
    // Its size is the number of questions still waiting for an answer.
    std::vector<std::function<void(Answer)>> asked;
    std::unique_ptr<CorvaGateScenes> scenes = std::make_unique<CorvaGateScenes>(
        *harness.app, [this](QWidget&, std::function<void(Answer)> answer) { asked.push_back(std::move(answer)); });
    AppShellViewModel& model = harness.app->model();

    ClosingHarness() {
        harness.viewModel.ruleSnapshotStore().save(RuleSnapshotEnvelope{Timestamp{}, {RuleBuilder(Text("kept"))}});
        harness.viewModel.coordinator->completeLoadUnknownTrafficMode(UnknownTrafficMode::alerting);
        harness.viewModel.settle();
        harness.viewModel.coordinator->completeRefresh();
        harness.viewModel.settle();
        // Starts away from the Rules page, so a test that ends there proves that the page was
        // switched.
        model.setSelectedSection(AppSection::overview);
        window().show();
        settle();
    }
    QMainWindow& window() { return scenes->mainWindow(); }
    // The view model's work runs first, then the Qt events it may have caused, so the widgets are
    // current on return.
    void settle() {
        harness.viewModel.settle();
        QCoreApplication::processEvents();
    }
    // A draft added on the Rules page and given a host, as typed.
    void typeADraft(const char* name) {
        const auto id = model.addRuleDraftReturningID();
        ASSERT_TRUE(id);
        model.updateDraft(*id, [name](EditableRuleDraft& draft) {
            draft.name = name;
            draft.hostMatchKind = EditableRuleHostMatchKind::exact;
            draft.hostPattern = "GitHub.COM";
        });
    }
    // Loads from the store on each call, so it shows what was written and not what the drafts
    // hold.
    std::vector<std::string> storedNames() {
        std::vector<std::string> names;
        for (const Rule& rule : harness.viewModel.ruleSnapshotStore().load().rules) names.push_back(rule.name.str());
        return names;
    }
    // Fails unless exactly one question waits, which also catches a second question asked
    // meanwhile. The reply is moved out and the list cleared before it runs, so a question asked
    // from within the reply is kept for the next check.
    void answer(Answer given) {
        ASSERT_EQ(asked.size(), 1u);
        const auto reply = std::move(asked.front());
        asked.clear();
        reply(given);
        settle();
    }
};

// Closing the window (its button, Alt+F4) with a rule edit not saved asks first: Cancel keeps the
// window and the draft, Discard closes without writing, Save closes once the drafts are written.
// Nothing unsaved, nothing asked.
TEST(CorvaGateAppScenes, ClosingWithUnsavedRuleEditsAsksSaveDiscardOrCancel) {
    using Answer = ClosingHarness::Answer;
    {
        ClosingHarness closing;
        EXPECT_TRUE(closing.window().close());
        EXPECT_TRUE(closing.asked.empty());
    }
    for (const Answer answer : {Answer::cancel, Answer::discard, Answer::save}) {
        SCOPED_TRACE(static_cast<int>(answer));
        ClosingHarness closing;
        closing.typeADraft("typed");
        EXPECT_FALSE(closing.window().close());
        // This close must add no second entry to asked; the size check in answer confirms it.
        EXPECT_FALSE(closing.window().close()) << "asked once while the question is up";
        EXPECT_TRUE(closing.window().isVisible());
        closing.answer(answer);
        EXPECT_EQ(closing.window().isVisible(), answer == Answer::cancel);
        // The new draft is stored ahead of the existing rule, hence "typed" before "kept".
        const std::vector<std::string> stored =
            answer == Answer::save ? std::vector<std::string>{"typed", "kept"} : std::vector<std::string>{"kept"};
        EXPECT_EQ(closing.storedNames(), stored);
        if (answer == Answer::cancel) {
            EXPECT_TRUE(closing.model.hasUnsavedRuleEdits());
            EXPECT_FALSE(closing.window().close());
            // answer emptied the list, so a size of 1 means this last close asked anew.
            EXPECT_EQ(closing.asked.size(), 1u) << "asked again";
        }
    }
}

// Deleting the only rule leaves nothing Save could write (it writes no empty list; Clear removes the
// saved rules): closing asks nothing, as the Rules page's disabled Save says, and the rule stays.
TEST(CorvaGateAppScenes, ClosingAfterDeletingTheOnlyRuleAsksNothing) {
    ClosingHarness closing;
    closing.model.refreshRuleEditor();
    closing.settle();
    ASSERT_EQ(closing.model.ruleEditorDrafts().value().size(), 1u);
    closing.model.deleteRuleDraft(closing.model.ruleEditorDrafts().value()[0].id);
    EXPECT_FALSE(closing.model.canSaveRuleEditorChanges());
    EXPECT_TRUE(closing.window().close());
    EXPECT_TRUE(closing.asked.empty());
    closing.settle();
    // Closing without a question must not write the deletion either.
    EXPECT_EQ(closing.storedNames(), std::vector<std::string>{"kept"});
}

// A draft that does not save keeps the window open on the Rules page, where the status says why;
// Quit asks too.
TEST(CorvaGateAppScenes, ASaveThatFailsOnClosingKeepsTheWindowOnTheRulesPage) {
    using Answer = ClosingHarness::Answer;
    ClosingHarness closing;
    closing.typeADraft("");
    // Quit is taken as the last entry, which holds with or without the update check.
    QAction* quit = closing.scenes->applicationMenu().actions().back();
    ASSERT_EQ(quit->text().toStdString(), "Quit CorvaGate");
    quit->trigger();
    closing.answer(Answer::save);
    EXPECT_TRUE(closing.window().isVisible());
    // The harness began on the overview section, so the failed save itself moved the user here.
    EXPECT_EQ(closing.model.selectedSection().value(), AppSection::rules);
    EXPECT_TRUE(closing.model.hasRuleEditorError());
    EXPECT_EQ(closing.storedNames(), std::vector<std::string>{"kept"});
    EXPECT_TRUE(closing.model.hasUnsavedRuleEdits());
}

// The application's question: a message box over the window whose three buttons, and its own
// close, give the three answers.
TEST(CorvaGateAppScenes, TheCloseQuestionIsAMessageBoxWithSaveDiscardAndCancel) {
    using Answer = UnsavedRuleEditsGuard::Answer;
    // No harness is built in this test, and Qt widgets need an application object first.
    testing::ensureApplication();
    // The null name stands for closing the box without a button, which must count as Cancel.
    const std::pair<const char*, Answer> cases[] = {
        {"Save", Answer::save}, {"Discard", Answer::discard}, {"Cancel", Answer::cancel}, {nullptr, Answer::cancel}};
    for (const auto& [button, expected] : cases) {
        SCOPED_TRACE(button != nullptr ? button : "closed");
        // A new window per case keeps the lookup by name from finding a box left from the case
        // before.
        QWidget window;
        window.show();
        std::vector<Answer> answers;
        // The call returns while the box is still open; the answer comes later through the
        // callback, so answers must outlive the box's reply.
        UnsavedRuleEditsGuard::messageBox()(window, [&](Answer given) { answers.push_back(given); });
        auto* box = window.findChild<QMessageBox*>("UnsavedRuleEditsAlert");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text().toStdString(), "Save the rule changes?");
        EXPECT_TRUE(box->isVisible());
        if (button == nullptr) {
            box->close();
        } else {
            const auto buttons = box->buttons();
            // The text must match exactly, so a label with a mnemonic mark such as "&Save" would
            // not be found.
            const auto found = std::find_if(buttons.begin(), buttons.end(), [&](QAbstractButton* candidate) {
                return candidate->text() == QString::fromLatin1(button);
            });
            ASSERT_NE(found, buttons.end());
            (*found)->click();
        }
        QCoreApplication::processEvents();
        // Comparing the whole vector also fails if one click or close delivers its answer twice.
        EXPECT_EQ(answers, std::vector<Answer>{expected});
    }
}

}  // namespace
}  // namespace corvagate
