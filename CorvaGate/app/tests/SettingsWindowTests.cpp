/*
 * Drives the settings view through its widget tree and checks what it shows and what its controls
 * do to the view model behind it. A test builds a harness of fakes and a model, asks it for one or
 * more views, finds widgets by object name, then changes the model, the stored defaults or the
 * fake environment and looks again. Selecting a tab replaces the content, so widgets are looked up
 * afresh after a switch, while a publication by the model must leave the same widgets in place.
 * The last tests look at rendered pixels and write pictures of each tab.
 */
#include "CorvaGate/app/CorvaGateSettingsView.hpp"
#include "CorvaGate/app/SystemSettingsButton.hpp"
#include "design-system/tests/DesignSystemTestSupport.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>

#include "CorvaGate/viewmodel/tests/ViewModelTestSupport.hpp"
#include "MainViewTestSupport.hpp"
#include "design-system/CGLabel.hpp"
#include "design-system/CGSettingsGroup.hpp"
#include "design-system/CGSwitch.hpp"
#include "design-system/CGTheme.hpp"
#include "foundation/Base64.hpp"

namespace corvagate {
namespace {

using Tab = CorvaGateSettingsView::Tab;

// Owns everything a view refers to, so a harness has to be declared before its views and outlive
// them. `model` comes after `fakes` because members are destroyed in reverse order, and the model
// must go before the fakes it was made from.
struct SettingsHarness {
    ViewModelHarness fakes;
    std::shared_ptr<AppShellViewModel> model;

    // With `configured` false the bundle info lacks both the feed address and the public key,
    // which leaves the update controls disabled. With `onboarded` true the stored flag is written
    // before the model is made, so the model starts with no onboarding to show.
    explicit SettingsHarness(bool configured = true, bool onboarded = false) {
        testing::ensureApplication();
        if (onboarded) fakes.defaults.setBoolean(AppShellViewModel::onboardingCompletedKey, true);
        platform::PropertyListObject::Dictionary info{
            {"CFBundleShortVersionString", platform::PropertyListObject("0.1.0")},
            {"CFBundleVersion", platform::PropertyListObject("7")}};
        if (configured) {
            info.emplace("CGUpdateFeedURL", platform::PropertyListObject("https://updates.example.org/feed"));
            info.emplace("CGUpdatePublicKey", platform::PropertyListObject(base64Encode(Bytes(32, 1))));
        }
        // Has to be set before make(), because the model is built from what the fakes hold at that
        // moment.
        fakes.mainBundleInfo = info;
        model = fakes.make();
        fakes.settle();
    }
    // Each call gives a separate view over the same model and the same fake environment, owned by
    // the caller. The view is sized but not shown, so a test that depends on real visibility or on
    // layout must call show() itself.
    std::unique_ptr<CorvaGateSettingsView> view() {
        auto made = std::make_unique<CorvaGateSettingsView>(*model, nullptr, fakes.process);
        made->resize(760, 520);
        return made;
    }
};

template <typename T = QWidget>
T* identified(QWidget& root, const char* identifier) {
    // Searches all descendants and gives null when no widget has this name or when the one that
    // has it is not a T. The pointer belongs to the view and is good only while that content
    // exists.
    return root.findChild<T*>(identifier);
}

// What the visible content holds, top to bottom, by identifier: the status label and dividers.
std::vector<std::string> updateCheckRows(CorvaGateSettingsView& view) {
    std::vector<std::string> rows;
    QWidget* group = identified(view, "SettingsUpdateChecksGroup");
    // The group exists only while its tab is selected; without it the result is empty, so a
    // comparison fails instead of the test crashing.
    if (group == nullptr) return rows;
    // The order comes from the object tree, not from positions on screen, so it stands for top to
    // bottom only as long as the rows are created in that order.
    for (QWidget* child : group->findChildren<QWidget*>()) {
        // isVisibleTo() asks whether the child would show if the group did, which works for a view
        // that was never shown; isVisible() would be false for every row there.
        if (!child->isVisibleTo(group)) continue;
        const QString name = child->objectName();
        if (name == "SettingsDivider" || name == "SettingsStatusLabel" || name == "AutoCheckUpdatesToggle") {
            rows.push_back(name.toStdString());
        }
    }
    return rows;
}

// The name of the variable decides, not its value: "CORVAGATE_VERBOSE_LOGGING" lacks the
// automation prefix and keeps the picker hidden, while the bare prefix with an empty value is
// enough to show it.
TEST(SettingsWindowPicker, OnlyAnAutomationKeyShowsItAndItAgreesWithTheColumn) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        bool picker;
    };
    const Case cases[] = {
        {"no variable", {}, false},
        {"a CORVAGATE_ variable only", {{"CORVAGATE_VERBOSE_LOGGING", "1"}}, false},
        {"an empty automation variable", {{"CORVAGATE_AUTOMATION_", ""}}, true},
        {"an automation variable", {{"CORVAGATE_AUTOMATION_UPDATE_CHECK_MODE", "x"}}, true},
    };
    for (const Case& c : cases) {
        // A new harness for each case keeps one case's variable from reaching the next.
        SettingsHarness harness;
        for (const auto& [name, value] : c.environment) harness.fakes.process.setVariable(name, value);
        auto view = harness.view();
        view->show();
        auto* picker = identified<QTabBar>(*view, "SettingsCategoryPicker");
        ASSERT_NE(picker, nullptr);
        // The picker exists in either case and is merely hidden, so its presence is asserted first
        // and its visibility compared afterwards.
        EXPECT_EQ(picker->isVisibleTo(view.get()), c.picker) << c.name;
        EXPECT_EQ(picker->accessibleName().toStdString(), "Settings Category");
    }

    // Read at every refresh: a key that appears later shows the picker.
    SettingsHarness harness;
    auto view = harness.view();
    harness.fakes.process.setVariable("CORVAGATE_AUTOMATION_SKIP_ONBOARDING", "1");
    // Setting a variable notifies nobody, so the refresh is asked for here.
    view->refresh();
    auto* picker = identified<QTabBar>(*view, "SettingsCategoryPicker");
    EXPECT_TRUE(picker->isVisibleTo(view.get()));
    EXPECT_EQ(view->selectedTab(), Tab::about);

    // Selection runs both ways: index 2 of the picker selects the updates tab, and a click on the
    // data category in the column moves the picker to index 3.
    picker->setCurrentIndex(2);
    EXPECT_EQ(view->selectedTab(), Tab::updates);
    EXPECT_NE(identified(*view, "CheckForUpdatesButton"), nullptr);
    identified<QAbstractButton>(*view, "SettingsCategory-data")->click();
    EXPECT_EQ(picker->currentIndex(), 3);
    EXPECT_EQ(identified(*view, "CheckForUpdatesButton"), nullptr) << "only the chosen content exists";
    EXPECT_EQ(identified(*view, "SettingsCategoryColumn")->width(), 180);
    auto* scroll = identified<QScrollArea>(*view, "SettingsScrollView");
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
}

// A configured model already has a status when the view is made, so the first comparison expects
// four entries: a divider, the label, a second divider and the switch.
TEST(SettingsWindowUpdates, StatusLabelAndItsDividersFollowTheStatus) {
    SettingsHarness harness;
    auto view = harness.view();
    view->setSelectedTab(Tab::updates);
    const std::vector<std::string> withStatus{"SettingsDivider", "SettingsStatusLabel", "SettingsDivider",
                                              "AutoCheckUpdatesToggle"};
    EXPECT_EQ(updateCheckRows(*view), withStatus);

    // Goes through the model and not the switch, with no refresh or event processing after it, so
    // the label and the switch must follow the model's change at once.
    harness.model->setAutoCheckUpdatesEnabled(false);
    auto* label = identified<QLabel>(*view, "SettingsStatusLabel");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text().toStdString(), "Automatic CorvaGate update checks are disabled.");
    EXPECT_FALSE(identified<CGSwitch>(*view, "AutoCheckUpdatesToggle")->isChecked());

    // The switch calls the view model with the new value.
    identified<CGSwitch>(*view, "AutoCheckUpdatesToggle")->click();
    // The model is checked because a click flips the switch by itself whether or not anything is
    // connected to it. The setting was turned off above, so this click must turn it on.
    EXPECT_TRUE(harness.model->autoCheckUpdatesEnabled().value());
    identified<QAbstractButton>(*view, "CheckForUpdatesButton")->click();
    EXPECT_EQ(harness.model->settingsStatus().value(), "Requesting a manual CorvaGate update check\u2026");

    // The data tab has a status label of its own under the same name. The earlier pointer belonged
    // to the content that this switch replaces, hence the new lookup.
    view->setSelectedTab(Tab::data);
    label = identified<QLabel>(*view, "SettingsStatusLabel");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text().toStdString(), "Requesting a manual CorvaGate update check\u2026");
}

// Without update settings in the bundle the controls must be greyed out and not hidden, and being
// disabled must not make the switch look turned off.
TEST(SettingsWindowUpdates, UnconfiguredControlsStayVisibleButDisabled) {
    SettingsHarness harness(false);
    harness.fakes.defaults.setBoolean("autoCheckUpdatesEnabled", true);
    auto view = harness.view();
    view->setSelectedTab(Tab::updates);
    // Needed because isVisible() below is true only when the widget and all its ancestors are
    // shown.
    view->show();
    auto* toggle = identified<CGSwitch>(*view, "AutoCheckUpdatesToggle");
    auto* check = identified<QAbstractButton>(*view, "CheckForUpdatesButton");
    ASSERT_NE(toggle, nullptr);
    ASSERT_NE(check, nullptr);
    EXPECT_TRUE(toggle->isVisible());
    EXPECT_FALSE(toggle->isEnabled());
    EXPECT_TRUE(toggle->isChecked()) << "the stored setting still shows";
    EXPECT_TRUE(check->isVisible());
    EXPECT_FALSE(check->isEnabled());
}

// The selected tab belongs to the view and not to the shared model: making a second view neither
// inherits the first one's tab nor resets it.
TEST(SettingsWindowCopies, EachCopyKeepsItsOwnTabStartingAtAbout) {
    SettingsHarness harness;
    auto first = harness.view();
    first->setSelectedTab(Tab::updates);
    auto second = harness.view();
    EXPECT_EQ(second->selectedTab(), Tab::about);
    EXPECT_EQ(first->selectedTab(), Tab::updates);
    auto* version = identified<QLabel>(*second, "SettingsVersionValue");
    ASSERT_NE(version, nullptr);
    // Joined from the two bundle values the harness supplies, the short version "0.1.0" and the
    // build number "7".
    EXPECT_EQ(version->text().toStdString(), "0.1.0 (7)");
    EXPECT_EQ(identified<QLabel>(*second, "SettingsAboutSubtitle")->text().toStdString(), "Linux Network Firewall");
}

TEST(SettingsWindowOnboardingAndReset, SetupTextsAndTheButtonsThatReopenOrReset) {
    SettingsHarness harness;
    harness.fakes.defaults.setBoolean(AppShellViewModel::onboardingCompletedKey, false);
    auto view = harness.view();
    const std::string notYet = "Not completed yet. CorvaGate will show guided setup on next launch.";
    auto* setup = identified<QLabel>(*view, "SettingsSetupValue");
    ASSERT_NE(setup, nullptr);
    EXPECT_EQ(setup->text().toStdString(), notYet);

    // Read from the defaults at every refresh; the other system's name shows its counterpart.
    harness.fakes.defaults.setBoolean(AppShellViewModel::onboardingCompletedKey, true);
    // Writing the default alone does not update the view; selecting another tab is what makes it
    // read the flag again.
    view->setSelectedTab(Tab::general);
    auto* row = identified<CGSettingsRow>(*view, "SettingsOnboardingRow");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->labelText()->text().toStdString(), "Onboarding");
    EXPECT_EQ(row->valueText()->text().toStdString(), "Completed on this computer.");
    auto* desktopSettings = identified<QAbstractButton>(*view, "SettingsSystemSettingsButton");
    ASSERT_NE(desktopSettings, nullptr);
    EXPECT_EQ(desktopSettings->text(), "Desktop Settings");
    EXPECT_FALSE(desktopSettings->isEnabled()) << "no settings pane to open";
    EXPECT_EQ(desktopSettings->toolTip(), systemSettingsUnavailableText());

    // Both "Reopen Onboarding" buttons reopen it; the press rebuilds the content it sits in.
    for (const auto& [tab, identifier] : {std::pair{Tab::general, "SettingsReopenOnboardingButton"},
                                          std::pair{Tab::data, "DataReopenOnboardingButton"}}) {
        // Each button gets its own onboarded harness. With a shared one, the first press would
        // leave showOnboarding() true and the second button would prove nothing.
        SettingsHarness fresh(true, true);
        auto other = fresh.view();
        other->setSelectedTab(tab);
        ASSERT_FALSE(fresh.model->showOnboarding().value());
        auto* reopen = identified<QAbstractButton>(*other, identifier);
        ASSERT_NE(reopen, nullptr) << identifier;
        EXPECT_EQ(reopen->text().toStdString(), "Reopen Onboarding");
        reopen->click();
        EXPECT_TRUE(fresh.model->showOnboarding().value()) << identifier;
        // Runs whatever the press left queued while the view and the model still exist. `reopen`
        // is not used after the click, since its content may be gone.
        QCoreApplication::processEvents();
    }

    // "Reset Everything" only asks, and is disabled from the confirmation until the reset ends.
    view->setSelectedTab(Tab::data);
    auto* reset = identified<QAbstractButton>(*view, "ResetEverythingButton");
    ASSERT_NE(reset, nullptr);
    EXPECT_TRUE(reset->isEnabled());
    reset->click();
    EXPECT_TRUE(harness.model->showResetEverythingConfirmation().value());
    EXPECT_FALSE(harness.model->isResettingEverything().value());
    harness.model->confirmResetEverything();
    ASSERT_TRUE(harness.model->isResettingEverything().value());
    // Looked up again instead of using `reset`, so the check holds whether or not the content was
    // rebuilt in between.
    EXPECT_FALSE(identified<QAbstractButton>(*view, "ResetEverythingButton")->isEnabled());
    // The reset stays open on a mode sync held by the fake coordinator. The first settle() brings
    // it to that point, completeModeSync() releases it, and the second settle() lets it finish;
    // the order cannot be changed.
    harness.fakes.settle();
    ASSERT_TRUE(harness.fakes.coordinator->completeModeSync());
    harness.fakes.settle();
    ASSERT_FALSE(harness.model->isResettingEverything().value());
    EXPECT_TRUE(identified<QAbstractButton>(*view, "ResetEverythingButton")->isEnabled());
}

// Tab reaches the segments and the categories, and each shows that it has the keyboard.
TEST(SettingsWindowKeyboard, SegmentsAndCategoriesShowKeyboardFocus) {
    SettingsHarness harness;
    // Makes the picker visible. A hidden tab bar never takes the focus, and the loop below that
    // presses Tab until it does would not end.
    harness.fakes.process.setVariable("CORVAGATE_AUTOMATION_SKIP_ONBOARDING", "1");
    auto view = harness.view();
    testing::activate(*view);
    auto* segments = identified<QTabBar>(*view, "SettingsCategoryPicker");
    auto* about = identified<QAbstractButton>(*view, "SettingsCategory-about");
    ASSERT_TRUE(segments->isVisible());
    for (const bool dark : {false, true}) {
        cg::setAppearance(view.get(), dark);
        const std::string appearance = dark ? "-dark" : "-light";
        // Presses Tab at least once, because the second appearance starts with the focus where the
        // first left it, on the about category, and has to go round to the segments again.
        do {
            testing::pressKey(Qt::Key_Tab);
        } while (QApplication::focusWidget() != segments);
        const QImage onSegments = view->grab().toImage();
        testing::keepArtefact(onSegments, "settings-focus-segments" + appearance);
        testing::pressKey(Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), about);
        const QImage onCategory = view->grab().toImage();
        testing::keepArtefact(onCategory, "settings-focus-category" + appearance);

        // Resolved anew for each appearance, since light and dark may have different accents.
        const QColor accent = cg::color(Color::cgAccent(), view.get());
        const QRect chosen = segments->tabRect(segments->currentIndex());
        // Samples one pixel inside the left edge at mid-height, where the focus mark is expected.
        // The point is in view coordinates and pixelColor() takes image pixels, so the two agree
        // at a device pixel ratio of 1.
        const QPoint segmentEdge = segments->mapTo(view.get(), QPoint(chosen.left() + 1, chosen.center().y()));
        const QPoint categoryEdge = about->mapTo(view.get(), QPoint(1, about->height() / 2));
        // The focused control must be within 8 of the accent and the other one not even within 40,
        // so a faint tint between the two limits passes as neither.
        EXPECT_TRUE(testing::near(onSegments.pixelColor(segmentEdge), accent, 8));
        EXPECT_FALSE(testing::near(onSegments.pixelColor(categoryEdge), accent, 40));
        EXPECT_TRUE(testing::near(onCategory.pixelColor(categoryEdge), accent, 8));
        EXPECT_FALSE(testing::near(onCategory.pixelColor(segmentEdge), accent, 40));
    }
}

// Guards against a rebuild on publication, which would drop the focus, jump the scroll position
// and lose a click aimed at a widget just replaced.
TEST(SettingsWindowRepublish, ValuesChangeInPlaceKeepingTheButtonsTheFocusAndTheScrollPosition) {
    SettingsHarness harness;
    auto view = harness.view();
    view->setSelectedTab(Tab::general);
    // Short enough that the category scrolls.
    view->setMinimumSize(0, 0);
    // A widget cannot be resized below its minimum, which is why that is lowered first.
    view->resize(view->width(), 140);
    view->show();
    QCoreApplication::processEvents();
    QScrollBar* scroll = identified<QScrollArea>(*view, "SettingsScrollView")->verticalScrollBar();
    // setValue() clamps to the range, so with a smaller maximum the position would never reach 60
    // and the later comparison would fail for the wrong reason.
    ASSERT_GT(scroll->maximum(), 60);
    scroll->setValue(60);
    auto* repair = identified<QAbstractButton>(*view, "SettingsRepairAgentButton");
    repair->setFocus();
    // Asks the view, not the application, for its focus widget, which works even if the window is
    // not active.
    ASSERT_EQ(view->focusWidget(), repair);
    auto* onboarding = identified<CGSettingsRow>(*view, "SettingsOnboardingRow");

    // The agent probe publishes every second; this time a value the tab shows changed too.
    harness.fakes.defaults.setBoolean(AppShellViewModel::onboardingCompletedKey, false);
    // The changed default reaches the view only with a publication, and this probe provides one.
    harness.model->refreshPromptAgentReadiness();
    harness.fakes.settleProbes();
    QCoreApplication::processEvents();
    // Compares pointers: the very same button must still be there, not a new one under the same
    // name.
    EXPECT_EQ(identified<QAbstractButton>(*view, "SettingsRepairAgentButton"), repair);
    EXPECT_EQ(view->focusWidget(), repair);
    EXPECT_EQ(scroll->value(), 60);
    EXPECT_EQ(identified<CGSettingsRow>(*view, "SettingsOnboardingRow"), onboarding);
    EXPECT_EQ(onboarding->valueText()->text().toStdString(),
              "Not completed yet. CorvaGate will show guided setup on next launch.");
    // Counted beforehand, so the check does not depend on calls made earlier.
    const int repairs = harness.fakes.launcher->ensureCalls;
    repair->click();
    EXPECT_EQ(harness.fakes.launcher->ensureCalls, repairs + 1) << "a click after a publication lands";

    // A status that appears is shown in place beside the switch the keyboard is on.
    view->setSelectedTab(Tab::updates);
    auto* toggle = identified<CGSwitch>(*view, "AutoCheckUpdatesToggle");
    toggle->setFocus();
    // click() from code does not move the keyboard focus, so if the switch loses it, the update of
    // the content is to blame.
    identified<QAbstractButton>(*view, "CheckForUpdatesButton")->click();
    ASSERT_EQ(harness.model->settingsStatus().value(), "Requesting a manual CorvaGate update check\u2026");
    EXPECT_EQ(identified<CGSwitch>(*view, "AutoCheckUpdatesToggle"), toggle);
    EXPECT_EQ(view->focusWidget(), toggle);
    EXPECT_EQ(identified<QLabel>(*view, "SettingsStatusLabel")->text().toStdString(),
              harness.model->settingsStatus().value());
}

TEST(SettingsWindowPictures, EveryCategoryWholeAtTheMinimumSizeInBothAppearances) {
    // Unconfigured updates: the longest status.
    SettingsHarness harness(false);
    // Shows the picker too, so the content is measured with the least room left for it.
    harness.fakes.process.setVariable("CORVAGATE_AUTOMATION_SKIP_ONBOARDING", "1");
    const std::filesystem::path artefacts(CORVAGATE_ARTEFACT_DIR);
    std::filesystem::create_directories(artefacts);
    const std::pair<Tab, const char*> tabs[] = {
        {Tab::about, "about"}, {Tab::general, "general"}, {Tab::updates, "updates"}, {Tab::data, "data"}};
    for (const bool dark : {false, true}) {
        auto view = harness.view();
        cg::setAppearance(view.get(), dark);
        view->show();
        // The window opens at its minimum size.
        view->resize(view->minimumSize());
        for (const auto& [tab, name] : tabs) {
            view->setSelectedTab(tab);
            // Lets the layout settle before anything is measured or grabbed.
            QCoreApplication::processEvents();
            // A tab whose content demanded more room would push the window beyond its minimum
            // size.
            EXPECT_EQ(view->size(), view->minimumSize());
            EXPECT_EQ(testing::cutOff(*view, *view), std::vector<std::string>{}) << name;
            // Two appearances of four tabs give eight files, for example
            // "settings-updates-dark.png".
            const std::string file = std::string("settings-") + name + (dark ? "-dark" : "-light") + ".png";
            EXPECT_TRUE(view->grab().save(QString::fromStdString((artefacts / file).string()))) << file;
        }
    }
}

}  // namespace
}  // namespace corvagate
