/*
 * Drives the main window over a view model of fakes: sidebar, detail page, component footer,
 * alerts and keyboard focus. A test changes the view model, or clicks and types as a user would,
 * then settles the harness so that the fakes' tasks and after them the views' queued refreshes
 * have run, and reads the result back. Without that step the window could still show its former
 * state. Flags in the view model raise the two alerts of the window, so closing one is checked on
 * the box and on its flag. Several tests also keep pictures in light and dark.
 */
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include "CorvaGate/app/AlertTitle.hpp"
#include "CorvaGate/app/ContentView.hpp"
#include "CorvaGate/app/CorvaGateRulesView.hpp"
#include "CorvaGate/app/CorvaGateSettingsView.hpp"
#include "CorvaGate/app/DiagnosticsPage.hpp"
#include "CorvaGate/app/OverviewPage.hpp"
#include "CorvaGate/app/UnsavedRuleEditsGuard.hpp"
#include "MainViewTestSupport.hpp"
#include "design-system/CGSidebarButton.hpp"
#include "design-system/CGTheme.hpp"
#include "design-system/StatusStyle.hpp"

namespace corvagate {
namespace {

using testing::clickIdentified;
using testing::findIdentified;
using testing::MainViewHarness;

// Finds the buttons by identifier, such as "SidebarSection-rules", in the order of the enum's
// cases, so an index means the same section in both lists. A section without a button leaves a
// null entry in its place, which keeps the indexes aligned and which a caller has to check for.
std::vector<CGSidebarButton*> sidebarButtons(ContentView& view) {
    std::vector<CGSidebarButton*> buttons;
    for (const auto& entry : RawValueCases<AppSection>::cases) {
        buttons.push_back(findIdentified<CGSidebarButton>(view, "SidebarSection-" + std::string(entry.raw)));
    }
    return buttons;
}

// The filter running, the observer waiting for approval.
CorvaGateActivationSnapshot twoComponents() {
    // The filter stays first and the observer is appended; the footer test relies on that order
    // when it takes the second row for the waiting component.
    CorvaGateActivationSnapshot snapshot = snapshotWithFlowFilter(CorvaGateActivationState::running);
    CorvaGateComponentStatus observer;
    observer.component = CorvaGateProtectedComponent::processObserver;
    observer.state = CorvaGateActivationState::waitingForApproval;
    snapshot.components.push_back(observer);
    return snapshot;
}

// Compares the caption exactly and gives null when no button has it. The callers click the result
// without a check, so a changed caption has to be changed in the tests as well. The cast relies on
// the box holding push buttons.
QPushButton* alertButton(QMessageBox* alert, const QString& text) {
    for (QAbstractButton* button : alert->buttons()) {
        if (button->text() == text) return static_cast<QPushButton*>(button);
    }
    return nullptr;
}

TEST(MainWindowShell, SidebarButtonsFollowTheSectionAndPagesAreWrappedOnlyWhereScrolling) {
    MainViewHarness harness;
    ContentView view(*harness.model);
    view.show();
    harness.settle();
    EXPECT_TRUE(view.shell()->isVisibleTo(&view));
    EXPECT_EQ(view.onboarding(), nullptr);
    EXPECT_EQ(view.sidebar()->minimumWidth(), ContentView::sidebarWidth);
    EXPECT_EQ(view.sidebar()->maximumWidth(), ContentView::sidebarWidth);

    // These pointers are used to the end of the test, through several changes of section, so it
    // also relies on the window keeping its sidebar buttons while the page is replaced.
    const std::vector<CGSidebarButton*> buttons = sidebarButtons(view);
    ASSERT_EQ(buttons.size(), 4u);
    for (CGSidebarButton* button : buttons) ASSERT_NE(button, nullptr);
    EXPECT_EQ(buttons[0]->text(), "Overview");
    EXPECT_TRUE(buttons[0]->isSelected());
    for (std::size_t index = 1; index < 4; ++index) EXPECT_GT(buttons[index]->y(), buttons[index - 1]->y());

    // No section: the overview shows and no button is marked.
    harness.model->setSelectedSection(std::nullopt);
    harness.settle();
    for (CGSidebarButton* button : buttons) EXPECT_FALSE(button->isSelected());
    EXPECT_EQ(view.detailPage()->objectName(), "OverviewPage");
    ASSERT_NE(view.detailScrollArea(), nullptr);
    EXPECT_EQ(view.detailScrollArea()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(view.detailScrollArea()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    struct Case {
        std::string identifier;
        AppSection section;
        bool wrapped;
        std::string page;
    };
    // The order matters. The overview already shows when the loop starts, so it comes last: each
    // click then really changes the page, and the check after the loop finds the overview selected
    // and can click it once more.
    for (const Case& c :
         std::vector<Case>{{"SidebarSection-rules", AppSection::rules, false, "CorvaGateRulesView"},
                           {"SidebarSection-diagnostics", AppSection::diagnostics, true, "DiagnosticsPage"},
                           {"SidebarSection-settings", AppSection::settings, false, "CorvaGateSettingsView"},
                           {"SidebarSection-overview", AppSection::overview, true, "OverviewPage"}}) {
        ASSERT_TRUE(clickIdentified(view, c.identifier)) << c.identifier;
        harness.settle();
        EXPECT_EQ(harness.model->selectedSection().value(), c.section);
        EXPECT_EQ(view.detailPage()->objectName().toStdString(), c.page);
        EXPECT_EQ(view.detailScrollArea() != nullptr, c.wrapped) << c.page;
        if (c.section == AppSection::diagnostics) {
            // The real page, following the view model: its runtime section is filled.
            auto* diagnostics = dynamic_cast<DiagnosticsPage*>(view.detailPage());
            ASSERT_NE(diagnostics, nullptr);
            EXPECT_FALSE(diagnostics->rows(DiagnosticsPage::runtimeStatus).empty());
        }
        for (std::size_t index = 0; index < buttons.size(); ++index) {
            // The button and the enum case at one index belong together, so this checks in one
            // pass that the clicked section's button is marked and that the other three are not.
            EXPECT_EQ(buttons[index]->isSelected(), RawValueCases<AppSection>::cases[index].value == c.section);
        }
    }

    // The selected button assigns its section again; the page stays the one already built.
    QWidget* page = view.detailPage();
    int assignments = 0;
    // The token keeps the subscription alive for as long as it is in scope. The expected count of
    // 1 also says that subscribing does not call back by itself and that assigning an equal value
    // still notifies.
    const SubscriptionToken token =
        harness.model->selectedSection().subscribe([&assignments](const auto&) { ++assignments; });
    ASSERT_TRUE(clickIdentified(view, "SidebarSection-overview"));
    harness.settle();
    EXPECT_EQ(assignments, 1);
    EXPECT_EQ(view.detailPage(), page);
}

TEST(MainWindowShell, FooterShowsOneRowPerComponentWithItsStateColour) {
    MainViewHarness harness;
    ContentView view(*harness.model);
    harness.fakes.coordinator->publish(CorvaGateActivationSnapshot{});
    harness.settle();
    EXPECT_TRUE(view.findChildren<QWidget*>("ComponentStatusRow").isEmpty());
    EXPECT_EQ(sidebarButtons(view).size(), 4u);

    harness.fakes.coordinator->publish(twoComponents());
    harness.settle();
    const QList<QWidget*> rows = view.findChildren<QWidget*>("ComponentStatusRow");
    ASSERT_EQ(rows.size(), 2);
    std::vector<std::string> titles;
    for (QWidget* row : rows) titles.push_back(row->findChild<QLabel*>()->text().toStdString());
    EXPECT_EQ(titles, (std::vector<std::string>{"Flow Filter", "Process Observer"}));

    view.resize(ContentView::minimumContentWidth, ContentView::minimumContentHeight);
    const QImage image = view.grab().toImage();
    QWidget* dot = rows[1]->findChild<QWidget*>("ComponentStatusDot");
    EXPECT_EQ(dot->size(), QSize(6, 6));
    // The dot is 6 by 6 pixels, so (3, 3) is its middle, away from the softened rim. The second
    // row is the observer's, which is waiting for approval, and its colour may differ by the given
    // tolerance of 8.
    const QPoint centre = dot->mapTo(&view, QPoint(3, 3));
    EXPECT_TRUE(testing::near(image.pixelColor(centre),
                              cg::color(statusColor(CorvaGateActivationState::waitingForApproval), &view), 8));
    // Compares the top of the first row with the middle of the window, so the rows after it count
    // as lying in the lower half too.
    EXPECT_GT(rows[0]->mapTo(&view, QPoint(0, 0)).y(), view.height() / 2) << "the footer sits at the bottom";
}

TEST(MainWindowAlerts, EachButtonLowersItsFlagAndCallsOnlyItsOperation) {
    MainViewHarness harness;
    ContentView view(*harness.model);
    view.show();
    AppShellViewModel& model = *harness.model;
    const std::string modeStatus = model.unknownTrafficModeStatus().value();

    QMessageBox* blocking = view.blockingModeAlert();
    QMessageBox* reset = view.resetEverythingAlert();
    struct Alert {
        QMessageBox* box;
        QString title;
        QString message;
        QString confirm;
        QMessageBox::ButtonRole confirmRole;
    };
    for (const Alert& alert : {
             Alert{blocking, "Turn on Blocking Mode?",
                   "Blocking mode drops unknown traffic without showing a popup unless an explicit ask rule already "
                   "matches it.",
                   "Turn On Blocking", QMessageBox::AcceptRole},
             Alert{reset, "Reset CorvaGate?",
                   "This clears the onboarding-completed marker, cached mode selection, exported rules, and local "
                   "prompt/diagnostic state.",
                   "Reset Everything", QMessageBox::DestructiveRole},
         }) {
        EXPECT_EQ(alert.box->text(), alert.title);
        EXPECT_EQ(alert.box->informativeText(), alert.message);
        EXPECT_EQ(alert.box->buttonRole(alertButton(alert.box, "Cancel")), QMessageBox::RejectRole);
        EXPECT_EQ(alert.box->buttonRole(alertButton(alert.box, alert.confirm)), alert.confirmRole);
    }

    // Both raised: blocking first, the reset once it is closed.
    model.setShowBlockingModeConfirmation(true);
    // Both flags are raised before the harness settles, so the view meets them together and has to
    // choose. Lowering the first flag by a click is then what lets the second box appear.
    model.setShowResetEverythingConfirmation(true);
    harness.settle();
    EXPECT_TRUE(blocking->isVisible());
    EXPECT_FALSE(reset->isVisible());
    alertButton(blocking, "Turn On Blocking")->click();
    harness.settle();
    EXPECT_FALSE(model.showBlockingModeConfirmation().value());
    // A changed status alone could also come from a cancel, so the next line rules out the cancel
    // text. The two together tell a confirmed change from a dismissed one without waiting for it
    // to finish.
    EXPECT_NE(model.unknownTrafficModeStatus().value(), modeStatus) << "blocking is being applied";
    EXPECT_NE(model.unknownTrafficModeStatus().value(), "Blocking mode change cancelled.");
    EXPECT_FALSE(blocking->isVisible());
    EXPECT_TRUE(reset->isVisible());
    alertButton(reset, "Reset Everything")->click();
    harness.settle();
    EXPECT_FALSE(model.showResetEverythingConfirmation().value());
    EXPECT_NE(model.settingsStatus().value(), "Reset cancelled.") << "the reset is under way";
    EXPECT_FALSE(reset->isVisible());

    model.setShowBlockingModeConfirmation(true);
    harness.settle();
    alertButton(blocking, "Cancel")->click();
    harness.settle();
    EXPECT_FALSE(model.showBlockingModeConfirmation().value());
    EXPECT_EQ(model.unknownTrafficModeStatus().value(), "Blocking mode change cancelled.");
    // Cancelling also has to put the selected mode back to the one in force; otherwise the control
    // would show a mode that was not applied.
    EXPECT_EQ(model.selectedUnknownTrafficMode().value(), model.appliedUnknownTrafficMode().value());

    model.setShowResetEverythingConfirmation(true);
    harness.settle();
    EXPECT_TRUE(reset->isVisible());
    alertButton(reset, "Cancel")->click();
    harness.settle();
    EXPECT_FALSE(model.showResetEverythingConfirmation().value());
    EXPECT_EQ(model.settingsStatus().value(), "Reset cancelled.");
    EXPECT_FALSE(reset->isVisible());
}

// The alerts' window titles are their questions, which the window manager draws in the title bar
// beside its buttons: each box is wide enough for its title whole in a bold title-bar font with that
// room beside it, and shows its question whole inside too. The blocking one is pictured under such a
// title bar of its own width, over the window at its smallest size.
TEST(MainWindowAlerts, EachAlertIsWideEnoughForItsTitleWhole) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        MainViewHarness harness;
        ContentView view(*harness.model);
        cg::setAppearance(&view, dark);
        view.resize(ContentView::minimumContentWidth, ContentView::minimumContentHeight);
        view.show();
        QWidget window;
        window.show();
        // The guard's function opens its box on the given window and reports the answer through
        // the callback, which is ignored here. The box is found afterwards as a child of the
        // window, by its object name.
        UnsavedRuleEditsGuard::messageBox()(window, [](UnsavedRuleEditsGuard::Answer) {});
        QFont titleFont = QApplication::font("QMdiSubWindowTitleBar");
        titleFont.setBold(true);
        for (QMessageBox* box : {view.blockingModeAlert(), view.resetEverythingAlert(),
                                 window.findChild<QMessageBox*>("UnsavedRuleEditsAlert")}) {
            ASSERT_NE(box, nullptr);
            SCOPED_TRACE(box->windowTitle().toStdString());
            // A window takes the application's palette, which follows the desktop's appearance.
            cg::setAppearance(box, dark);
            // `open` shows the box and returns at once, while `exec` would wait here for an answer
            // that nobody gives. The turn of the event loop after it lets the box take its final
            // size before it is measured.
            box->open();
            QCoreApplication::processEvents();
            EXPECT_GE(box->width(),
                      QFontMetrics(titleFont).horizontalAdvance(box->windowTitle()) + alertTitleBarAllowance);
            auto* question = box->findChild<QLabel*>("qt_msgbox_label");
            ASSERT_NE(question, nullptr);
            EXPECT_EQ(question->text(), box->windowTitle());
            // A label at least as wide as its text on a single line neither wraps nor cuts the
            // question.
            EXPECT_GE(question->width(), question->fontMetrics().horizontalAdvance(question->text()));
        }

        QMessageBox* blocking = view.blockingModeAlert();
        const QImage boxImage = blocking->grab().toImage();
        constexpr int bar = 30;
        QImage picture = view.grab().toImage();
        QPainter painter(&picture);
        const QPoint at((picture.width() - boxImage.width()) / 2, 120);
        // The drawn title bar sits right on top of the box and is as wide: with the box at y 120
        // and a bar of 30, it covers the rows from 90 up to 120.
        const QRect titleBar(at.x(), at.y() - bar, boxImage.width(), bar);
        painter.fillRect(titleBar, dark ? QColor(44, 44, 48) : QColor(222, 222, 226));
        painter.setPen(dark ? Qt::white : Qt::black);
        painter.setFont(titleFont);
        // The text starts 12 pixels in and its right edge is pulled back by the allowance less 12,
        // so the room left for it is the box's width less the allowance. That is the same width
        // the check above holds the title against, so the picture shows what was measured.
        painter.drawText(titleBar.adjusted(12, 0, -alertTitleBarAllowance + 12, 0), Qt::AlignVCenter | Qt::AlignLeft,
                         blocking->windowTitle());
        for (int button = 0; button < 3; ++button) {
            // Three circles stand for the window's buttons. Their centres lie 16, 42 and 68 pixels
            // from the bar's right edge, and with a radius of 7 the leftmost reaches 75 pixels in.
            painter.drawEllipse(QPoint(titleBar.right() - 16 - button * 26, titleBar.center().y()), 7, 7);
        }
        painter.drawImage(at, boxImage);
        // Ends painting on the picture before it is handed on to be kept.
        painter.end();
        testing::keepArtefact(picture, std::string("alert-blocking-mode-") + (dark ? "dark" : "light"));
        blocking->close();
    }
}

// The window's close button or Alt+F4 closes the box itself, without any of its buttons; Escape
// is the box's Cancel button.
TEST(MainWindowAlerts, ClosingTheBoxItselfOrEscapeCancels) {
    MainViewHarness harness;
    ContentView view(*harness.model);
    view.show();
    AppShellViewModel& model = *harness.model;
    struct Alert {
        QMessageBox* box;
        std::function<void()> raise;
        std::function<bool()> raised;
        std::function<std::string()> status;
        std::string cancelled;
    };
    // Two ways to close and two alerts give four rounds. The box goes through the same checks in
    // each, with the way and the expected status named in the trace.
    const std::vector<std::pair<const char*, std::function<void(QMessageBox*)>>> closings{
        {"closed", [](QMessageBox* box) { box->close(); }},
        {"Escape",
         [](QMessageBox* box) {
             testing::activate(*box);
             // The key press names no widget, so it reaches the box only if the box is the active
             // window. A failed `ASSERT` leaves just this lambda, not the test; the checks after
             // the call still run and would then fail on the raised flag.
             ASSERT_TRUE(box->isActiveWindow());
             testing::pressKey(Qt::Key_Escape);
         }},
    };
    for (const auto& [how, closeBox] : closings) {
        for (const Alert& alert : {
                 Alert{view.blockingModeAlert(), [&] { model.setShowBlockingModeConfirmation(true); },
                       [&] { return model.showBlockingModeConfirmation().value(); },
                       [&] { return model.unknownTrafficModeStatus().value(); }, "Blocking mode change cancelled."},
                 Alert{view.resetEverythingAlert(), [&] { model.setShowResetEverythingConfirmation(true); },
                       [&] { return model.showResetEverythingConfirmation().value(); },
                       [&] { return model.settingsStatus().value(); }, "Reset cancelled."},
             }) {
            SCOPED_TRACE(std::string(how) + ": " + alert.cancelled);
            alert.raise();
            harness.settle();
            ASSERT_TRUE(alert.box->isVisible());
            closeBox(alert.box);
            harness.settle();
            EXPECT_FALSE(alert.raised());
            EXPECT_EQ(alert.status(), alert.cancelled);
            // The next redraw leaves it closed.
            model.setSelectedSection(AppSection::diagnostics);
            model.setSelectedSection(AppSection::overview);
            harness.settle();
            EXPECT_FALSE(alert.box->isVisible());
        }
    }
    // Asked once at the end, after the four closings, so an operation started by one of them and
    // still under way would show here.
    EXPECT_FALSE(model.isApplyingUnknownTrafficMode().value());
    EXPECT_FALSE(model.isResettingEverything().value());
}

TEST(MainWindowKeyboard, TabGoesThroughThePageBeforeTheSidebar) {
    MainViewHarness harness;
    ContentView view(*harness.model);
    view.resize(ContentView::minimumContentWidth, ContentView::minimumContentHeight);
    testing::activate(view);
    harness.settle();
    ASSERT_TRUE(view.isActiveWindow());
    // The window itself holds the focus, so the first Tab has a defined start and goes to the
    // first control of the page.
    EXPECT_EQ(QApplication::focusWidget(), &view) << "no control has the focus until Tab gives it";

    const std::vector<CGSidebarButton*> sidebar = sidebarButtons(view);
    testing::pressKey(Qt::Key_Tab);
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "OpenSettingsButton") << "the page's first control";
    std::vector<QWidget*> page{QApplication::focusWidget()};
    // Records where each Tab lands until the focus leaves the page, so the last entry is the first
    // control outside it and is taken off again: landing on A, B, C and then a sidebar button
    // leaves A, B, C. The limit of 40 steps ends the loop if the focus never gets out.
    for (int step = 0; step < 40 && view.detailPage()->isAncestorOf(QApplication::focusWidget()); ++step) {
        testing::pressKey(Qt::Key_Tab);
        page.push_back(QApplication::focusWidget());
    }
    page.pop_back();
    EXPECT_EQ(QApplication::focusWidget(), sidebar[0]) << "the sidebar after the page's last control";
    EXPECT_GT(page.size(), 5u);
    for (std::size_t index = 1; index < sidebar.size(); ++index) {
        testing::pressKey(Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), sidebar[index]);
    }
    testing::pressKey(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), page.front()) << "round to the page again";
    // Shift+Tab arrives in Qt as a key of its own, Backtab, with the Shift modifier set. From the
    // page's first control it has to step back to the sidebar's last button.
    testing::pressKey(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), sidebar.back());
    testing::pressKey(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), sidebar[2]);

    // A focused control that goes away or is disabled leaves the focus with no control, as at the start.
    auto* overview = dynamic_cast<OverviewPage*>(view.detailPage());
    ASSERT_NE(overview, nullptr);
    QAbstractButton* repair = overview->repairButton();
    for (const bool hidden : {true, false}) {
        SCOPED_TRACE(hidden ? "hidden" : "disabled");
        while (QApplication::focusWidget() != repair) testing::pressKey(Qt::Key_Tab);
        // The first round hides the rows around the button, the second disables the button itself.
        // In both the focus falls back to the window, and the next Tab starts at the page's first
        // control instead of continuing from where the button was. Both changes are undone before
        // the next round.
        hidden ? overview->agentWarningRows()->hide() : repair->setEnabled(false);
        EXPECT_EQ(QApplication::focusWidget(), &view);
        testing::pressKey(Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), page.front());
        overview->agentWarningRows()->show();
        repair->setEnabled(true);
    }

    // A control that opens another page takes the focus with it: Tab starts on the new page.
    QWidget* openRules = findIdentified(view, "OpenRulesButton");
    // Needed before the loop that follows: it presses Tab until this button has the focus, and for
    // a button outside the Tab order it would not end.
    ASSERT_NE(std::find(page.begin(), page.end(), openRules), page.end());
    while (QApplication::focusWidget() != openRules) testing::pressKey(Qt::Key_Tab);
    QWidget* viewport = view.detailScrollArea()->viewport();
    // The button's rectangle is mapped into the viewport's coordinates, so lying inside the
    // viewport's own rectangle means that the whole button can be seen, not merely a part of it.
    EXPECT_TRUE(viewport->rect().contains(QRect(openRules->mapTo(viewport, QPoint()), openRules->size())))
        << "scrolled into view";
    for (const bool dark : {false, true}) {
        cg::setAppearance(&view, dark);
        testing::keepArtefact(view, dark ? "keyboard-focus-overview-dark" : "keyboard-focus-overview-light");
    }
    // Space presses the focused button, so the page changes while the focus is on a control of the
    // page being replaced.
    testing::pressKey(Qt::Key_Space);
    harness.settle();
    ASSERT_EQ(view.detailPage()->objectName(), "CorvaGateRulesView");
    QCoreApplication::processEvents();  // the new page is shown once the loop turns
    testing::pressKey(Qt::Key_Tab);
    EXPECT_TRUE(view.detailPage()->isAncestorOf(QApplication::focusWidget()));
}

TEST(MainWindowShell, WindowNeverBelowTheContentMinimum) {
    MainViewHarness harness;
    ContentView view(*harness.model);
    view.show();
    // Asks for less than the minimum in both directions, so width and height have to be held back
    // separately.
    view.resize(500, 400);
    EXPECT_EQ(view.width(), ContentView::minimumContentWidth);
    EXPECT_EQ(view.height(), ContentView::minimumContentHeight);
}

TEST(MainWindowShell, PicturesOfTheShell) {
    for (const bool dark : {false, true}) {
        MainViewHarness harness;
        harness.fakes.coordinator->publish(twoComponents());
        ContentView view(*harness.model);
        cg::setAppearance(&view, dark);
        view.resize(ContentView::minimumContentWidth, ContentView::minimumContentHeight);
        harness.settle();
        const QImage image = view.grab().toImage();
        testing::keepArtefact(view, dark ? "shell-dark" : "shell-light");
        EXPECT_TRUE(testing::near(image.pixelColor(100, 300), cg::color(Color::cgElevated(), &view)));
        // The sidebar covers the columns from 0 to its width less 1, so this x is the first column
        // to its right, where the dividing line is drawn. The border colour is blended over the
        // background before comparing, and a tolerance of 4 takes up rounding.
        EXPECT_TRUE(testing::near(image.pixelColor(ContentView::sidebarWidth, 300),
                                  testing::blend(Color::cgBorder().resolved(dark), Color::cgBg().resolved(dark)), 4));
    }
}

TEST(MainWindowShell, EverySectionShowsWholeAtTheMinimumSize) {
    for (const bool dark : {false, true}) {
        const std::string suffix = dark ? "-dark" : "-light";
        MainViewHarness harness;
        harness.fakes.coordinator->publish(twoComponents());
        ContentView view(*harness.model);
        cg::setAppearance(&view, dark);
        view.resize(ContentView::minimumContentWidth, ContentView::minimumContentHeight);
        // Keeps the picture first and checks afterwards, so a failure leaves a picture to look at.
        // The window is both the root and the limit, and comparing with an empty list prints the
        // names of the widgets that are cut off.
        const auto photograph = [&](const std::string& name) {
            testing::keepArtefact(view, "window-" + name + suffix);
            EXPECT_EQ(testing::cutOff(view, view), std::vector<std::string>{}) << name << suffix;
        };
        harness.settle();
        photograph("overview");
        QScrollBar* scroll = view.detailScrollArea()->verticalScrollBar();
        // At the minimum size the overview may be taller than its viewport, so it is pictured a
        // second time, scrolled to its end.
        scroll->setValue(scroll->maximum());
        photograph("overview-end");
        harness.model->setSelectedSection(AppSection::diagnostics);
        harness.settle();
        photograph("diagnostics");
        harness.model->setSelectedSection(AppSection::settings);
        harness.settle();
        // The cast is unchecked and relies on the settings section having been selected and
        // settled just before.
        auto* settings = static_cast<CorvaGateSettingsView*>(view.detailPage());
        for (const auto tab : CorvaGateSettingsView::allTabs) {
            settings->setSelectedTab(tab);
            QCoreApplication::processEvents();
            EXPECT_EQ(testing::cutOff(view, view), std::vector<std::string>{}) << static_cast<int>(tab) << suffix;
        }
        // The loop checks each tab without a picture; this one is selected again, since the loop
        // may have ended on another, and is pictured as well.
        settings->setSelectedTab(CorvaGateSettingsView::Tab::updates);
        photograph("settings-updates");
    }
}

}  // namespace
}  // namespace corvagate
