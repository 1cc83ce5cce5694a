/*
 * Checks that the overview page draws what its state says, by reading text, visibility, colours
 * and grabbed pixels back from the widgets. There are two routes into the page: some tests build
 * an OverviewState by hand and pass it to display(), others change the fakes behind a harness and
 * let the view model bring the page up to date. On either route, pending events have to be
 * processed before geometry or pixels are read, because layout happens in the event loop. Small
 * helpers build the states and sample the pixels, and ShownPage ties a harness to a page of fixed
 * size. Tests of appearance run once in light and once in dark and keep a picture of each.
 */
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QScrollArea>
#include <QToolTip>

#include "CorvaGate/activation/tests/ActivationTestSupport.hpp"
#include "CorvaGate/app/ContentView.hpp"
#include "CorvaGate/app/DiagnosticsPage.hpp"
#include "CorvaGate/app/OverviewPage.hpp"
#include "CorvaGate/app/SystemSettingsButton.hpp"
#include "MainViewTestSupport.hpp"
#include "design-system/CGCard.hpp"
#include "design-system/CGLabel.hpp"
#include "design-system/CGSection.hpp"
#include "design-system/CGSelectionChip.hpp"
#include "design-system/CGStatusPill.hpp"
#include "design-system/CGTheme.hpp"
#include "design-system/CGViewParts.hpp"
#include "design-system/StatusStyle.hpp"
#include "ipc-contracts/CorvaGatePromptEndpointStore.hpp"
#include "ipc-contracts/PromptAgentStatusStore.hpp"
#include "testing/RuleBuilder.hpp"

namespace corvagate {
namespace {

using testing::clickIdentified;
using testing::MainViewHarness;

// The page's width in the main window at its smallest.
constexpr int pageWidth = ContentView::minimumContentWidth - ContentView::sidebarWidth - 1;

// Sets just the component and the state; the other fields keep their defaults. A test that needs a
// status that is not loaded has to set the summary, detail and isLoaded itself.
CorvaGateComponentStatus status(CorvaGateProtectedComponent component, CorvaGateActivationState state) {
    CorvaGateComponentStatus result;
    result.component = component;
    result.state = state;
    return result;
}

// Derives the action title from the action, so the two cannot disagree in a test. Whatever is
// neither allow nor drop gets the title "Ask".
InstalledRuleSummary rule(const std::string& name, RuleAction action) {
    InstalledRuleSummary summary;
    summary.name = Text(name);
    summary.action = action;
    summary.actionTitle = Text(action == RuleAction::allow ? "Allow" : action == RuleAction::drop ? "Drop" : "Ask");
    return summary;
}

// The numbers in the texts tell the previews apart, since all of them carry a default Uuid.
// previews(2) gives "java -> repo0.example" and "java -> repo1.example", in that order, and the
// page is expected to treat index 0 as the latest.
std::vector<PromptPreview> previews(int count) {
    std::vector<PromptPreview> result;
    for (int i = 0; i < count; ++i) {
        result.push_back({Uuid{}, "java -> repo" + std::to_string(i) + ".example", "",
                          "Decision allow persistent " + std::to_string(i)});
    }
    return result;
}

// Raises every flag the tests need for the green "Ready" badge. Lowering loopbackListenerHealthy
// alone is enough to turn the badge red, which several tests rely on.
PromptAgentReadiness readyAgent() {
    PromptAgentReadiness agent;
    agent.registrationAttempted = agent.manifestVisible = agent.loopbackListenerHealthy = true;
    agent.helperProcessRunning = true;
    return agent;
}

// Both components running, three rules, two decisions, the agent ready, no warnings, no bridge.
OverviewState baseState() {
    // The defaults of Expect in CardsFollowTheStateTable describe exactly this state, so a change
    // here needs the same change there. Fields not set below, such as the two warnings and the
    // bridge switch, stay at their defaults and must mean that nothing extra is shown.
    OverviewState state;
    state.headline = std::string(AppShellViewModel::headline());
    state.extensionStatus = "Protection On";
    // The order matters: tests reach the flow filter as components[0] and the process observer as
    // components[1].
    state.components = {status(CorvaGateProtectedComponent::flowFilter, CorvaGateActivationState::running),
                        status(CorvaGateProtectedComponent::processObserver, CorvaGateActivationState::running)};
    state.visibleModeTitle = "Alerting";
    state.modeStatus = "Alerting mode is live.";
    state.canApplyMode = true;
    state.agent = readyAgent();
    state.ruleCountSummary = "3 Active";
    state.ruleSyncStatus = "Synced 3 rules.";
    state.firstRules = {rule("Allow git", RuleAction::allow), rule("Drop telemetry", RuleAction::drop),
                        rule("Ask npm", RuleAction::ask)};
    // The total, kept apart from firstRules, which holds just the rules drawn as rows. The line
    // under the rows comes from the difference: 10 rules with 3 rows read "+ 7 more", and 3 rules
    // with 3 rows have no such line.
    state.ruleCount = 3;
    state.emptyRulesText = "No shared rules are installed.";
    state.recentPrompts = previews(2);
    state.counterText = "Taps: 0";
    return state;
}

// The expected colour of a pixel on a page in the light appearance. Tests that also run in dark
// compare with resolved(dark) instead.
QColor light(const AdaptiveColor& colour) { return testing::opaque(colour.light); }

// Takes a position in the widget's own coordinates and maps it to the page's, so the image has to
// be a grab of that same page, taken after its last layout. Page coordinates are used directly as
// image pixels, which holds at a device pixel ratio of 1.
QColor pixelAt(const QImage& image, const QWidget& page, const QWidget* widget, QPointF at) {
    return image.pixelColor(widget->mapTo(&page, at.toPoint()));
}

int pixelsNear(const QImage& image, const QWidget& page, const QWidget* widget, const QColor& colour) {
    int count = 0;
    // The widget's rectangle in page coordinates. QRect::bottom() and right() name the last row
    // and column inside the rectangle, so the loops run up to and including them: a widget 20 high
    // at y 10 has bottom() 29 and gives 20 rows.
    const QRect area(widget->mapTo(&page, QPoint(0, 0)), widget->size());
    for (int y = area.top(); y <= area.bottom(); ++y) {
        // Adds the boolean result as 0 or 1.
        for (int x = area.left(); x <= area.right(); ++x) count += testing::near(image.pixelColor(x, y), colour);
    }
    return count;
}

// Asks whether the widget would be visible if the page were, so it also works on a page that was
// never shown. A hidden card between the widget and the page makes the answer false too.
bool shown(const QWidget& page, const QWidget* widget) { return widget->isVisibleTo(&page); }

// The page alone at the window's width, light, laid out as on screen.
struct ShownPage {
    // Declared before the page because the page is built on the harness's model. Members are
    // destroyed in reverse order, so the page goes while the model still lives.
    MainViewHarness harness;
    OverviewPage page{*harness.model};

    ShownPage() {
        // Sets light explicitly, so that the colours expected by light() do not depend on the
        // desktop's setting. Tests in dark set the appearance again after construction.
        cg::setAppearance(&page, false);
        page.resize(pageWidth, 1400);
        page.show();
        settle();
    }
    // First lets the model's pending work reach the page, then runs the event loop three times,
    // because handling one round of events can post more, such as a layout request from a label
    // whose text changed. Geometry or pixels read before this may belong to the state before.
    void settle() {
        harness.settle();
        for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();
    }
    QImage image() { return page.grab().toImage(); }
};

// Runs a table of small changes to baseState() through display() and checks every card after each
// one, so that a change meant for one card that disturbs another is noticed too.
TEST(OverviewPage, CardsFollowTheStateTable) {
    // What the page must show. The defaults fit baseState(), so a case names just its differences.
    // The designated initialisers used in the table must follow the order of these members, so a
    // new member's place matters.
    struct Expect {
        // Decides the shield's symbol and the colour of both the shield and the pill's dot. The
        // pill's text is not covered by it: that must repeat extensionStatus word for word.
        bool allRunning = true;
        std::size_t ruleRows = 3;
        std::string moreLine{};  // none when empty
        std::size_t decisionRows = 2;
        bool agentGreen = true;
        bool modeWarning = false;
        bool agentWarning = false;
        bool applyEnabled = true;
        bool automation = false;
    };
    struct Case {
        const char* name;
        std::function<void(OverviewState&)> change;
        Expect expect;
    };
    const std::string agentWarning = "Interactive prompt decisions need the helper.";
    // Makes a change that sets the total, the rows and the summary together. With 10, ruleCount is
    // 10 and firstRules keeps its 3 entries; with 0 the list is emptied and the summary reads "No
    // Custom Rules". The count is captured by value because the returned function outlives this
    // call.
    auto rules = [](std::size_t count) {
        return [count](OverviewState& s) {
            s.ruleCount = count;
            s.firstRules.resize(std::min<std::size_t>(count, 3));
            s.ruleCountSummary = count == 0 ? "No Custom Rules" : std::to_string(count) + " Active";
        };
    };
    const std::vector<Case> cases{
        {"both running", [](OverviewState&) {}, {}},
        {"a component degraded, whatever the pill says",
         [](OverviewState& s) { s.components[1].state = CorvaGateActivationState::degraded; },
         {.allRunning = false}},
        {"the flow filter waiting",
         [](OverviewState& s) {
             // The state and the pill's text change together here, while the degraded case leaves
             // the text at "Protection On". Between them they show that the dot's colour follows
             // the components and not the words.
             s.components[0].state = CorvaGateActivationState::waitingForApproval;
             s.extensionStatus = "Needs Approval";
         },
         {.allRunning = false}},
        {"an empty component list counts as all running", [](OverviewState& s) { s.components.clear(); }, {}},
        {"no rules", rules(0), {.ruleRows = 0}},
        {"four rules", rules(4), {.moreLine = "+ 1 more"}},
        {"ten rules", rules(10), {.moreLine = "+ 7 more"}},
        {"five decisions", [](OverviewState& s) { s.recentPrompts = previews(5); }, {.decisionRows = 4}},
        {"no decisions", [](OverviewState& s) { s.recentPrompts.clear(); }, {.decisionRows = 0}},
        {"only the loopback listener healthy: red pill, agent warning",
         [&](OverviewState& s) {
             s.agent = PromptAgentReadiness{};
             s.agent.loopbackListenerHealthy = true;
             s.agentWarning = agentWarning;
         },
         {.agentGreen = false, .agentWarning = true}},
        {"listener down: red pill, both warnings",
         [&](OverviewState& s) {
             // The other flags of the ready agent stay raised, so this one alone has to turn the
             // badge red.
             s.agent.loopbackListenerHealthy = false;
             s.agentWarning = agentWarning;
             s.modeWarning = "Alerting mode needs the popup bridge.";
         },
         {.agentGreen = false, .modeWarning = true, .agentWarning = true}},
        {"blocking selected while a change applies",
         [](OverviewState& s) {
             // Moves the selection away from the one in baseState(), so that the loop over the
             // chips sees another chip selected. Apply is disabled through canApplyMode and not
             // through the warning: the listener case shows a mode warning with Apply still
             // enabled.
             s.selectedMode = UnknownTrafficMode::blocking;
             s.canApplyMode = false;
             s.modeWarning = "Blocking mode drops unknown traffic immediately.";
         },
         {.modeWarning = true, .applyEnabled = false}},
        {"bridge on",
         [](OverviewState& s) {
             s.automationBridgeEnabled = true;
             // Two events, because the check of the automation card reads the row at index 1.
             s.automationEvents = {{Uuid{}, "Automation bridge ready.", "T1"}, {Uuid{}, "Simulated.", "T2"}};
         },
         {.automation = true}},
        {"bridge off: no card, whatever the events",
         [](OverviewState& s) {
             s.automationEvents = {{Uuid{}, "Automation bridge ready.", "T1"}};
         },
         {}},
    };

    // One page for every case, so that rows left over from the case before would show.
    ShownPage shownPage;
    OverviewPage& page = shownPage.page;
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Each case starts from a fresh state, so changes do not add up; what carries over from
        // case to case is the page with its widgets.
        OverviewState state = baseState();
        testCase.change(state);
        page.display(state);
        shownPage.settle();
        // One grab, taken after the layout has settled, serves all pixel checks of the case.
        const QImage image = shownPage.image();
        const Expect& expect = testCase.expect;

        // The colour expected and its opposite. Testing for both catches a shield that gained the
        // new colour while part of it kept the one from the case before.
        const QColor health = light(expect.allRunning ? Color::cgGreen() : Color::cgAmber());
        const QColor other = light(expect.allRunning ? Color::cgAmber() : Color::cgGreen());
        EXPECT_EQ(page.shield()->symbol(), expect.allRunning ? "checkmark.shield.fill" : "exclamationmark.shield.fill");
        // A threshold instead of an exact count, since the edges of a drawn symbol blend into the
        // background and the number of pure pixels depends on its shape. The next check is exact:
        // not one pixel may have the opposite colour.
        EXPECT_GT(pixelsNear(image, page, page.shield(), health), 20);
        EXPECT_EQ(pixelsNear(image, page, page.shield(), other), 0);
        EXPECT_EQ(page.protectionPill()->text().toStdString(), state.extensionStatus);
        EXPECT_TRUE(
            testing::near(pixelAt(image, page, page.protectionPill(), page.protectionPill()->dotCenter()), health));

        // The sizes are asserted because the loop indexes both lists. With the component list
        // cleared both are 0 and the loop does nothing.
        ASSERT_EQ(page.componentRows().size(), state.components.size());
        for (std::size_t i = 0; i < state.components.size(); ++i) {
            const auto& row = page.componentRows()[i];
            EXPECT_EQ(row.title->text().toStdString(), title(state.components[i].component));
            EXPECT_EQ(row.state->text().toStdString(), title(state.components[i].state));
            // The centre is taken from a QRectF because QRect::center() rounds down: for a dot 8
            // wide it gives 3, whereas the QRectF gives 4.0.
            EXPECT_TRUE(testing::near(pixelAt(image, page, row.dot, QRectF(row.dot->rect()).center()),
                                      light(statusColor(state.components[i].state))));
        }

        for (const UnknownTrafficMode mode :
             {UnknownTrafficMode::alerting, UnknownTrafficMode::permissive, UnknownTrafficMode::blocking}) {
            // All three chips are checked, so a chip left selected from an earlier case fails as
            // well as one that should be selected and is not.
            EXPECT_EQ(page.chip(mode)->isSelected(), mode == state.selectedMode);
        }
        EXPECT_EQ(page.applyButton()->isEnabled(), expect.applyEnabled);
        EXPECT_EQ(shown(page, page.modeWarningRow()), expect.modeWarning);

        EXPECT_EQ(page.agentPill()->text().toStdString(), state.agent.statusTitle());
        EXPECT_TRUE(testing::near(pixelAt(image, page, page.agentPill(), page.agentPill()->dotCenter()),
                                  light(expect.agentGreen ? Color::cgGreen() : Color::cgRed())));
        // The warning, Repair and the settings button appear and disappear together, so one
        // expectation covers all three.
        EXPECT_EQ(shown(page, page.agentWarningRows()), expect.agentWarning);
        EXPECT_EQ(shown(page, page.repairButton()), expect.agentWarning);
        EXPECT_EQ(shown(page, page.systemSettingsButton()), expect.agentWarning);

        // At most three rows are drawn whatever the total: the cases with four and ten rules keep
        // the default of 3 here and differ in the line below the rows.
        ASSERT_EQ(page.ruleRows().size(), expect.ruleRows);
        for (std::size_t i = 0; i < expect.ruleRows; ++i) {
            const auto& row = page.ruleRows()[i];
            EXPECT_TRUE(shown(page, row.widget));
            EXPECT_EQ(row.name->text().toStdString(), state.firstRules[i].name.str());
            EXPECT_TRUE(testing::near(pixelAt(image, page, row.bar, QRectF(row.bar->rect()).center()),
                                      light(statusColor(state.firstRules[i].action))));
        }
        EXPECT_EQ(shown(page, page.emptyRulesLabel()), expect.ruleRows == 0);
        // An empty moreLine stands for a hidden label, so the text is compared only when a line is
        // expected.
        EXPECT_EQ(shown(page, page.moreRulesLabel()), !expect.moreLine.empty());
        if (!expect.moreLine.empty()) {
            EXPECT_EQ(page.moreRulesLabel()->text().toStdString(), expect.moreLine);
        }

        // The page draws no more than four decisions: the case with five prompts expects 4 rows,
        // which must be the first four in the order of the state.
        ASSERT_EQ(page.decisionRows().size(), expect.decisionRows);
        EXPECT_EQ(shown(page, page.noDecisionsLabel()), expect.decisionRows == 0);
        for (std::size_t i = 0; i < expect.decisionRows; ++i) {
            const auto& row = page.decisionRows()[i];
            EXPECT_EQ(row.title->text().toStdString(), state.recentPrompts[i].title);
            EXPECT_EQ(row.status->text().toStdString(), state.recentPrompts[i].status);
            // Only the first row carries the identifiers, so a search by identifier finds the
            // latest decision and nothing else. The other rows must have an empty name even though
            // rows may be reused from one case to the next.
            EXPECT_EQ(row.title->objectName(), i == 0 ? "PromptAgentLatestPreviewLabel" : "");
            EXPECT_EQ(row.status->objectName(), i == 0 ? "PromptAgentLastResolveLabel" : "");
        }

        EXPECT_EQ(shown(page, page.card(OverviewPage::automation)), expect.automation);
        if (expect.automation) {
            // The size is asserted before the row at index 1 is read. A case that expects the
            // automation card therefore needs at least two events.
            ASSERT_EQ(page.eventRows().size(), state.automationEvents.size());
            EXPECT_EQ(page.eventRows()[1].title->text().toStdString(), state.automationEvents[1].title);
        }
    }
}

// Follows the state along its whole path: read from the model with OverviewState::of(), shown by
// the page inside the shell, then changed by snapshots that the coordinator publishes. The test
// itself never calls display().
TEST(OverviewPage, StateIsReadFromTheViewModelAndFollowsIt) {
    std::vector<Rule> stored;
    // Five rules are more than the three that are drawn, so the cut to three and the "+ 2 more"
    // line are both exercised.
    for (int i = 0; i < 5; ++i)
        stored.push_back(RuleBuilder(Text("rule " + std::to_string(i))).action(RuleAction::drop));
    MainViewHarness harness(stored);
    AppShellViewModel& model = *harness.model;

    const OverviewState state = OverviewState::of(model);
    EXPECT_EQ(state.headline, AppShellViewModel::headline());
    EXPECT_EQ(state.extensionStatus, model.extensionStatus());
    EXPECT_EQ(state.ruleCount, 5u);
    ASSERT_EQ(state.firstRules.size(), 3u);
    // Compares the last of the three kept rules with the model's rule at the same index, which
    // shows that the first three are taken in the model's order.
    EXPECT_EQ(state.firstRules[2], model.installedRules().value()[2]);
    // Saved, not active, while no flow filter runs them.
    EXPECT_EQ(state.ruleCountSummary, "5 Saved");
    EXPECT_EQ(state.selectedMode, model.selectedUnknownTrafficMode().value());
    // Compares only whether there is a warning, not its wording.
    EXPECT_EQ(state.agentWarning.has_value(), model.promptAgentWarningText().has_value());
    EXPECT_EQ(state.recentPrompts, model.recentPrompts().value());
    EXPECT_FALSE(state.automationBridgeEnabled);

    // In the shell, the overview is this page inside the detail pane's scroller.
    ContentView view(model);
    harness.settle();
    // The cast gives null if the detail pane holds another kind of page, so it is asserted before
    // the pointer is used.
    auto* page = dynamic_cast<OverviewPage*>(view.detailPage());
    ASSERT_NE(page, nullptr);
    ASSERT_NE(view.detailScrollArea(), nullptr);
    EXPECT_EQ(view.detailScrollArea()->widget(), page);
    EXPECT_EQ(page->moreRulesLabel()->text().toStdString(), "+ 2 more");

    // Publishing alone does not update the page in time for the checks; settle() lets the snapshot
    // travel through the model to the widgets.
    harness.fakes.coordinator->publish(snapshotWithFlowFilter(CorvaGateActivationState::waitingForApproval));
    harness.settle();
    EXPECT_EQ(page->shield()->symbol(), "exclamationmark.shield.fill");
    EXPECT_EQ(page->protectionPill()->text().toStdString(), "Needs Approval");
    harness.fakes.coordinator->publish(snapshotWithFlowFilter(CorvaGateActivationState::running));
    harness.settle();
    EXPECT_EQ(page->shield()->symbol(), "checkmark.shield.fill");
    // Comparing the whole state catches a field that changed in the model but never reached the
    // page, also one that no other check here looks at.
    EXPECT_EQ(page->displayed(), OverviewState::of(model));
    // The rules are the same five as before; with the flow filter running, the word changes from
    // "Saved" to "Active".
    EXPECT_EQ(page->displayed().ruleCountSummary, "5 Active");
}

// Rules too many to mirror into the filter's configuration are saved and enforced: the rules
// card says so as a notice, in the ordinary colour, not as a failure.
TEST(OverviewPage, RulesTooManyToMirrorAreANoticeNotAFailure) {
    MainViewHarness harness({RuleBuilder("one").action(RuleAction::drop)});
    AppShellViewModel& model = *harness.model;
    // The saved draft joins the one stored rule, which makes the "2 saved rules" of the expected
    // text. Saving also starts the rule sync that the fake coordinator completes below.
    model.addRuleDraft();
    model.saveRuleEditorChanges();
    harness.settle();
    // The error's own message, "Too big.", must not reach the card: the label is compared with a
    // full sentence that does not contain it. The second value, true, accompanies the error that
    // has to be read as a notice.
    ASSERT_TRUE(harness.fakes.coordinator->completeRuleSync(platform::FilterPreferencesError{"Too big.", true}));
    harness.settle();
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        OverviewPage page(model);
        cg::setAppearance(&page, dark);
        page.resize(pageWidth, 1200);
        harness.settle();
        EXPECT_EQ(page.ruleSyncStatus()->text().toStdString(),
                  "The filter enforces the 2 saved rules from RuleSnapshot.json. They are too many to mirror into "
                  "the content filter's configuration, which one system-bus message must carry.");
        // The colour of ordinary secondary text. It is compared as an adaptive colour, so the same
        // expectation holds in light and dark.
        EXPECT_EQ(page.ruleSyncStatus()->textColor(), Color::cgText2());
        testing::keepArtefact(page, std::string("overview-rules-notice-") + (dark ? "dark" : "light"));
    }
}

// Whole on as many lines as it needs, with Apply beside it: the sentence that says what to do comes
// last and was the part cut off.
TEST(OverviewPage, TheModeStatusWrapsWholeBesideApply) {
    OverviewState state = baseState();
    state.visibleModeTitle = "Unknown";
    // The text has to be long enough for two lines at this width, because the height check below
    // requires them. A shorter one would no longer test the wrapping.
    state.modeStatus =
        "The mode in force could not be read: the preferences helper did not answer within 60 seconds. The mode in "
        "force is unknown; apply a mode to set it.";
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        ShownPage shownPage;
        OverviewPage& page = shownPage.page;
        cg::setAppearance(&page, dark);
        page.display(state);
        shownPage.settle();
        auto* status = testing::findIdentified<QLabel>(page, "UnknownTrafficModeStatusLabel");
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->text().toStdString(), state.modeStatus);
        ASSERT_TRUE(status->wordWrap());
        // The height equals what the wrapped text needs at the label's actual width, so no line is
        // cut off and no spare space is added. The next check makes sure that this means at least
        // two lines.
        EXPECT_EQ(status->height(), status->heightForWidth(status->width()));
        EXPECT_GE(status->height(), 2 * status->fontMetrics().lineSpacing());
        // Beside Apply, inside the card.
        QWidget* card = page.card(OverviewPage::protectionMode);
        // Both positions are mapped into the card: the label's right edge must lie to the left of
        // Apply's left edge. Without a common parent as reference the two x values could not be
        // compared.
        EXPECT_LT(status->mapTo(card, QPoint(status->width(), 0)).x(), page.applyButton()->mapTo(card, QPoint()).x());
        EXPECT_TRUE(testing::cutOff(*card, *card).empty());
        // The picture runs from the page's top left corner to 24 pixels past the card's bottom
        // right, so it also shows what stands above the card.
        testing::keepArtefact(
            page.grab(QRect(QPoint(), card->mapTo(&page, QPoint(card->width(), card->height())) + QPoint(24, 24)))
                .toImage(),
            std::string("overview-mode-status-") + (dark ? "dark" : "light"));
    }
}

// A Repair that fails says why under its button, not only in the settings window.
TEST(OverviewPage, ARepairSaysWhatItDidUnderItsButton) {
    const std::string failed =
        "Prompt endpoint missing. Unable to launch the embedded CorvaGateAgent helper because "
        "/opt/CorvaGate.app/Contents/Library/LoginItems/CorvaGateAgent.app is missing.";
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // A new page and harness for each appearance, so the message from the light round cannot
        // satisfy the checks of the dark one.
        ShownPage shownPage;
        OverviewPage& page = shownPage.page;
        cg::setAppearance(&page, dark);
        // Has to be set before the click, since the fake launcher's answer to that click is what
        // the label must repeat word for word.
        shownPage.harness.fakes.launcher->ensureMessage = failed;
        ASSERT_TRUE(shown(page, page.repairButton()));
        page.repairButton()->click();
        shownPage.settle();
        auto* said = testing::findIdentified<QLabel>(page, "PromptAgentRepairStatusLabel");
        ASSERT_NE(said, nullptr);
        EXPECT_TRUE(shown(page, said));
        EXPECT_EQ(said->text().toStdString(), failed);
        // A larger y on the page means further down, so the message stands below the button's top
        // edge.
        EXPECT_GT(said->mapTo(&page, QPoint()).y(), page.repairButton()->mapTo(&page, QPoint()).y());
        QWidget* card = page.card(OverviewPage::promptAgent);
        EXPECT_TRUE(testing::cutOff(*card, *card).empty());
        // The rectangle starts 12 pixels above and to the left of the card and is 24 larger each
        // way, which leaves a margin of 12 on all four sides: a card of 600 by 200 gives a picture
        // of 624 by 224.
        testing::keepArtefact(
            page.grab(QRect(card->mapTo(&page, QPoint()) - QPoint(12, 12), card->size() + QSize(24, 24))).toImage(),
            std::string("overview-repair-failed-") + (dark ? "dark" : "light"));
    }
}

// Until the services first answer, the components' states are unknown, never "Not Installed"; and
// while the mode in force cannot be read, the Overview and Diagnostics both say so, the Overview in a
// neutral colour rather than that of the mode it last knew.
TEST(OverviewPage, WhatIsNotKnownYetShowsAsUnknownOnEveryPage) {
    // Stores blocking as the last selection, so a header that fell back on the stored mode would
    // read "Blocking Mode" and fail the check for "Unknown Mode".
    MainViewHarness harness([](ViewModelHarness& fakes) {
        fakes.defaults.setString(AppShellViewModel::selectedUnknownTrafficModeKey, "blocking");
    });
    AppShellViewModel& model = *harness.model;
    // The read of the mode ends in an error, not in silence: the mode must stay unknown after a
    // failed answer as well as before any answer.
    ASSERT_TRUE(harness.fakes.coordinator->completeLoadUnknownTrafficMode(
        platform::FilterPreferencesError{"Did not receive a reply. The reply timeout expired."}));
    // As the coordinator starts: both components, not loaded.
    CorvaGateActivationSnapshot placeholders;
    for (const auto component :
         {CorvaGateProtectedComponent::flowFilter, CorvaGateProtectedComponent::processObserver}) {
        CorvaGateComponentStatus placeholder = status(component, CorvaGateActivationState::notInstalled);
        placeholder.summary = Text("Status not loaded yet.");
        placeholder.detail = Text("Refreshing bundled system-extension state.");
        // This flag is what separates a placeholder from a real finding. The state says
        // notInstalled, and without the flag that would be shown as a fact; with it, the rows must
        // read "Unknown" and the pill "Checking Status".
        placeholder.isLoaded = false;
        placeholders.components.push_back(placeholder);
    }
    harness.fakes.coordinator->publish(placeholders);
    harness.settle();

    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        OverviewPage page(model);
        cg::setAppearance(&page, dark);
        page.resize(pageWidth, 1200);
        page.show();
        for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();
        EXPECT_EQ(page.modeSummary()->text().toStdString(), "Unknown Mode");
        EXPECT_EQ(page.modeSummary()->textColor(), Color::cgText2());
        EXPECT_EQ(page.protectionPill()->text().toStdString(), "Checking Status");
        ASSERT_EQ(page.componentRows().size(), 2u);
        for (const auto& row : page.componentRows()) EXPECT_EQ(row.state->text().toStdString(), "Unknown");
        const QWidget* health = page.card(OverviewPage::systemHealth);
        testing::keepArtefact(
            page.grab(QRect(0, 0, pageWidth, health->mapTo(&page, QPoint(0, health->height())).y() + 24)).toImage(),
            std::string("overview-unknown-") + (dark ? "dark" : "light"));

        // The page gets a clock that returns the same time at each call, so nothing in it depends
        // on when the test runs.
        DiagnosticsPage diagnostics(model, [] { return Timestamp{}; });
        cg::setAppearance(&diagnostics, dark);
        // The section is opened the way a user does it, by its header. finishAnimation() then
        // takes it to its final state, so that the picture does not catch it half open.
        diagnostics.section(DiagnosticsPage::components)->header()->click();
        diagnostics.section(DiagnosticsPage::components)->finishAnimation();
        const auto& runtime = diagnostics.rows(DiagnosticsPage::runtimeStatus);
        ASSERT_FALSE(runtime.empty());
        EXPECT_EQ(runtime[0].texts, (std::vector<std::string>{"Current Mode", "Unknown"}));
        for (const DiagnosticsRow& row : diagnostics.rows(DiagnosticsPage::components)) {
            // Only rows of this kind are read as a component's title at index 0 and its state at
            // index 1, so the others are passed over.
            if (row.kind == DiagnosticsRow::Kind::componentBlock) {
                EXPECT_EQ(row.texts[1], "Unknown") << row.texts[0];
            }
        }
        diagnostics.resize(760, 860);
        testing::keepArtefact(diagnostics, std::string("diagnostics-unknown-") + (dark ? "dark" : "light"));
    }
}

// Both units installed and enabled and the observer's stopped, as the coordinator reads it: every
// place that shows the observer says it is not running, in the colour of a fault, and offers to start
// it, never to install it.
TEST(OverviewPage, AStoppedUnitReadsNotRunningOnEveryPage) {
    // A second harness works out the snapshot from the records of the units, instead of the test
    // writing the resulting states by hand. The two harnesses are not connected: the test hands
    // the snapshot to the fake coordinator behind the model.
    testing::ActivationHarness activation;
    activation.embedBothExtensionsWithTheirEntitlements();
    MainViewHarness harness;
    // The observer's record differs from that of a running one, as used in the next test, in its
    // first flag, which is false, and in a fourth flag, which is true. That combination must read
    // as "Not Running".
    harness.fakes.coordinator->publish(
        activation.refreshedWith({{testing::flowFilterBundleID, "1.0", "42", true, false, false}},
                                 {{testing::processObserverBundleID, "1.0", "42", false, false, false, true}}));
    harness.settle();
    AppShellViewModel& model = *harness.model;

    ContentView window(model);
    harness.settle();
    const auto sidebarDots = window.findChildren<cg::FilledBox*>("ComponentStatusDot");
    // The size is asserted before the second dot is read. The sidebar lists the components in the
    // same order as the snapshot, so index 1 is the observer.
    ASSERT_EQ(sidebarDots.size(), 2);
    EXPECT_EQ(sidebarDots[1]->fill(), Color::cgRed());

    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        OverviewPage page(model);
        cg::setAppearance(&page, dark);
        page.resize(pageWidth, 1400);
        page.show();
        for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();
        EXPECT_EQ(page.shield()->symbol(), "exclamationmark.shield.fill") << "the filter runs, the observer not";
        ASSERT_EQ(page.componentRows().size(), 2u);
        const OverviewPage::ComponentRow& observer = page.componentRows()[1];
        EXPECT_EQ(observer.title->text().toStdString(), "Process Observer");
        EXPECT_EQ(observer.state->text().toStdString(), "Not Running");
        // The pixel is compared with the red of the current appearance. The light() helper would
        // give the wrong shade in the dark round.
        EXPECT_TRUE(
            testing::near(pixelAt(page.grab().toImage(), page, observer.dot, QRectF(observer.dot->rect()).center()),
                          testing::opaque(Color::cgRed().resolved(dark))));
        const QWidget* health = page.card(OverviewPage::systemHealth);
        testing::keepArtefact(
            page.grab(QRect(0, 0, pageWidth, health->mapTo(&page, QPoint(0, health->height())).y() + 24)).toImage(),
            std::string("overview-unit-not-running-") + (dark ? "dark" : "light"));

        DiagnosticsPage diagnostics(model, [] { return Timestamp{}; });
        cg::setAppearance(&diagnostics, dark);
        // Both sections are needed: the first names the state of each component, the second shows
        // what the stopped observer does to the setup steps.
        for (auto which : {DiagnosticsPage::components, DiagnosticsPage::setupChecklist}) {
            diagnostics.section(which)->header()->click();
            diagnostics.section(which)->finishAnimation();
        }
        EXPECT_TRUE(diagnostics.installButton()->isEnabled()) << "Install Extensions starts it";
        std::vector<std::string> blocks;
        for (const DiagnosticsRow& row : diagnostics.rows(DiagnosticsPage::components)) {
            if (row.kind != DiagnosticsRow::Kind::componentBlock) continue;
            // Collects the title and state of each block as one string, so a single comparison at
            // the end checks their number, order and wording.
            blocks.push_back(row.texts[0] + ": " + row.texts[1]);
            if (row.texts[0] != "Process Observer") continue;
            EXPECT_EQ(row.colour, Color::cgRed());
            // Asserted because the next check reads index 4, where the block's offer stands:
            // starting the observer, not installing it.
            ASSERT_EQ(row.texts.size(), 6u);
            EXPECT_EQ(row.texts[4], "Start Process Observer");
        }
        EXPECT_EQ(blocks, (std::vector<std::string>{"Flow Filter: Running", "Process Observer: Not Running"}));
        std::vector<std::string> steps;
        for (const DiagnosticsRow& row : diagnostics.rows(DiagnosticsPage::setupChecklist)) {
            if (row.kind == DiagnosticsRow::Kind::checklistStep) steps.push_back(row.texts[3]);
        }
        // Compares the whole list, so that the stopped observer must affect the last step and
        // leave the four before it completed.
        EXPECT_EQ(steps,
                  (std::vector<std::string>{"Completed", "Completed", "Completed", "Completed", "Needs Attention"}));
        // Down to the Actions card, whose Install Extensions starts the unit.
        diagnostics.resize(760, 1400);
        // The qualified call reaches QWidget's show(), whatever the page class itself declares
        // under that name.
        diagnostics.QWidget::show();
        for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();
        const QWidget* exportButton = diagnostics.exportButton();
        // The picture ends 44 pixels below the export button, which leaves out the empty rest of a
        // page made 1400 high to hold every card.
        const int bottom = exportButton->mapTo(&diagnostics, QPoint(0, exportButton->height())).y() + 44;
        testing::keepArtefact(diagnostics.grab(QRect(0, 0, 760, bottom)).toImage(),
                              std::string("diagnostics-unit-not-running-") + (dark ? "dark" : "light"));
    }
}

// Both units run and the preferences helper has not answered: what systemd said shows at once (both
// units running), while protection reads as being checked, the filter's step waits and nothing offers
// to turn the filter off; once the preferences answer, protection is on.
TEST(OverviewPage, TheUnitsShowAsSoonAsSystemdAnswersWhileTheConfigurationIsRead) {
    testing::ActivationHarness activation;
    activation.embedBothExtensionsWithTheirEntitlements();
    // Must come before the refresh: the read of the preferences that it starts then stays
    // unanswered, which is the situation under test.
    activation.filterPreferences.holdCompletions(true);
    MainViewHarness harness;
    harness.fakes.coordinator->publish(
        activation.refreshedWith({{testing::flowFilterBundleID, "1.0", "42", true, false, false}},
                                 {{testing::processObserverBundleID, "1.0", "42", true, false, false}}));
    harness.settle();
    AppShellViewModel& model = *harness.model;
    EXPECT_EQ(model.extensionStatus(), "Checking Status");
    // While the answer is outstanding, neither turning the filter off nor turning it on may be
    // offered, since either could be the wrong offer.
    EXPECT_FALSE(model.canDisableContentFilter());
    EXPECT_FALSE(model.canEnableContentFilter());
    EXPECT_EQ(model.onboardingPermissionSummary(),
              "CorvaGate's system extension is running; CorvaGate is still reading whether its content filter is on.");

    OverviewPage page(model);
    page.resize(pageWidth, 1400);
    page.show();
    for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();
    ASSERT_EQ(page.componentRows().size(), 2u);
    // The rows follow the units and the shield follows protection as a whole, so "Running" in both
    // rows is not enough for the checkmark while the preferences are unread.
    EXPECT_EQ(page.componentRows()[0].state->text().toStdString(), "Running");
    EXPECT_EQ(page.componentRows()[1].state->text().toStdString(), "Running");
    EXPECT_EQ(page.shield()->symbol(), "exclamationmark.shield.fill") << "protection is not known to be on";
    std::map<std::string, CorvaGateChecklistState> steps;
    // Keyed by the step's id, so the checks do not depend on the order or number of the steps.
    for (const auto& step : model.manualSetupSteps()) steps[step.id.str()] = step.state;
    EXPECT_EQ(steps["install"], CorvaGateChecklistState::completed);
    EXPECT_EQ(steps["filter"], CorvaGateChecklistState::pending);

    CorvaGateActivationSnapshot answered;
    activation.onMain([&] {
        // The callback writes to a local variable by reference. That variable is destroyed before
        // the activation harness, which was declared earlier, so the callback is cleared again
        // below.
        activation.get().setOnSnapshotChange([&](CorvaGateActivationSnapshot snapshot) { answered = snapshot; });
    });
    // The order matters: holding is switched off first, then the held answer is released, and then
    // the main queue runs the work that follows from it. Only after that does answered contain the
    // snapshot worth publishing.
    activation.filterPreferences.holdCompletions(false);
    activation.filterPreferences.release();
    activation.main.runReady();
    activation.onMain([&] { activation.get().setOnSnapshotChange({}); });
    // Carries the new snapshot across by hand, as nothing links the activation harness to the
    // model's coordinator.
    harness.fakes.coordinator->publish(answered);
    harness.settle();
    EXPECT_EQ(model.extensionStatus(), "Protection On");
    EXPECT_TRUE(model.canDisableContentFilter());
}

// Before the start-up read of the mode answers, the header names no mode and the rules card says
// what the mode in force does only once it is known; a mode picked and not applied is not in force.
TEST(OverviewPage, TheHeaderAndTheRulesCardFollowTheModeInForceOnly) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        MainViewHarness harness([](ViewModelHarness& fakes) {
            fakes.defaults.setString(AppShellViewModel::selectedUnknownTrafficModeKey, "blocking");
        });
        AppShellViewModel& model = *harness.model;
        OverviewPage page(model);
        cg::setAppearance(&page, dark);
        page.resize(pageWidth, 1400);
        page.show();
        const auto settle = [&] {
            harness.settle();
            for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();
        };
        // Keeps the page from its top down to 24 pixels below the rules card, which takes in both
        // the header and the rules text. picture("before-the-read") in the dark round is kept as
        // "overview-mode-before-the-read-dark".
        const auto picture = [&](const std::string& name) {
            const QWidget* rules = page.card(OverviewPage::rules);
            testing::keepArtefact(
                page.grab(QRect(0, 0, pageWidth, rules->mapTo(&page, QPoint(0, rules->height())).y() + 24)).toImage(),
                "overview-mode-" + name + (dark ? "-dark" : "-light"));
        };
        // The coordinator has not answered the read of the mode at this point. The stored blocking
        // is a selection only, so neither the header nor the rules card may name it.
        settle();
        EXPECT_EQ(page.modeSummary()->text().toStdString(), "Unknown Mode");
        EXPECT_EQ(page.modeSummary()->textColor(), Color::cgText2());
        ASSERT_TRUE(shown(page, page.emptyRulesLabel()));
        EXPECT_EQ(page.emptyRulesLabel()->text().toStdString(),
                  "No shared rules are installed. What happens to unknown traffic depends on the protection mode in "
                  "force, which is not known right now.");
        picture("before-the-read");

        ASSERT_TRUE(harness.fakes.coordinator->completeLoadUnknownTrafficMode(UnknownTrafficMode::blocking));
        settle();
        // Picked but not applied, so the selected mode and the mode in force now differ.
        // Everything checked from here on must keep following blocking.
        model.selectUnknownTrafficMode(UnknownTrafficMode::permissive);
        settle();
        EXPECT_EQ(page.modeSummary()->text().toStdString(), "Blocking Mode");
        EXPECT_EQ(page.modeSummary()->textColor(), statusColor(UnknownTrafficMode::blocking));
        // Nothing filters while protection is off: the mode applies once it is on.
        harness.fakes.coordinator->publish(snapshotWithFlowFilter(CorvaGateActivationState::disabled));
        settle();
        EXPECT_EQ(page.emptyRulesLabel()->text().toStdString(),
                  "No shared rules are installed. Once CorvaGate protection is on, unknown traffic will be blocked "
                  "immediately in blocking mode.");
        picture("blocking-protection-off");
        harness.fakes.coordinator->publish(snapshotWithFlowFilter(CorvaGateActivationState::running));
        settle();
        EXPECT_EQ(page.emptyRulesLabel()->text().toStdString(),
                  "No shared rules are installed. Unknown traffic will be blocked immediately while blocking mode is "
                  "active.");
        picture("blocking-permissive-picked");
        while (harness.fakes.coordinator->completeRefresh()) settle();
    }
}

// With its port taken the agent runs and its listener fails again every few seconds: the badge says
// so, and Repair says why under its button.
TEST(OverviewPage, AnAgentWhoseListenerFailedSaysSoAndWhy) {
    const std::string why =
        "It cannot listen on 127.0.0.1:27839: Address already in use. It tries again every 5 seconds.";
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        ShownPage shownPage;
        OverviewPage& page = shownPage.page;
        cg::setAppearance(&page, dark);
        ViewModelHarness& fakes = shownPage.harness.fakes;
        // This directory, the status, the endpoint record, the running application and the held
        // lock together stage a living agent. The badge must then speak of the listener and not of
        // a missing agent.
        std::filesystem::create_directories(fakes.agentBundle());
        SharedContainerFileManager files;
        files.processInformation = &fakes.process;
        PromptAgentStatusSnapshot status;
        status.updatedAt = fakes.clock.now();
        // Both flags are raised, so what tells of the failure is the status text written on the
        // next line, with the reason inside it.
        status.listenerReady = status.manifestPublished = true;
        status.statusText = PromptAgentListenerFailure::statusText(true, why);
        PromptAgentStatusStore(files, fakes.home.path()).save(status);
        // Saved with the same file manager and the same home path as the status, so that both
        // belong to the one agent being staged.
        CorvaGatePromptEndpointStore::save(CorvaGatePromptListenerRecord::fileRequestResponseRecord("/r", "/s"), files,
                                           fakes.home.path());
        auto agent = fakes.runningApplications.add(std::string(PromptAgentLauncherPort::helperBundleIdentifier), 812,
                                                   fakes.agentBundle());
        // The lock is held by the application added just before.
        // AKilledAgentReadsMissingInRedWithRepair does the reverse and leaves the lock without a
        // holder.
        fakes.runningApplications.holdLock(
            *CorvaGatePromptEndpointStore::bridgeSessionsDirectoryURL(files, fakes.home.path()) /
                PromptAgentLauncherPort::agentLockFilename,
            agent);
        // Moves the fake executor's time on so that timed work falls due, then lets the probes
        // finish and the page redraw. Read any earlier, the badge could still show the agent as it
        // was before the files were written.
        fakes.executor.advance(std::chrono::seconds(30));
        fakes.settleProbes();
        shownPage.settle();
        EXPECT_EQ(page.agentPill()->text().toStdString(), "Listener Failed");
        ASSERT_TRUE(shown(page, page.repairButton()));
        page.repairButton()->click();
        shownPage.settle();
        // The launcher is given no message here, unlike in ARepairSaysWhatItDidUnderItsButton. The
        // reason at the end of the sentence exists only in the saved status, so Repair must have
        // read it from there.
        EXPECT_EQ(page.repairStatus()->text().toStdString(),
                  "The CorvaGateAgent helper is running, but its loopback listener failed. " + why);
        QWidget* card = page.card(OverviewPage::promptAgent);
        EXPECT_TRUE(testing::cutOff(*card, *card).empty());
        testing::keepArtefact(
            page.grab(QRect(card->mapTo(&page, QPoint()) - QPoint(12, 12), card->size() + QSize(24, 24))).toImage(),
            std::string("overview-agent-listener-failed-") + (dark ? "dark" : "light"));
    }
}

// Operates the controls one after another on a single page and checks the effect on the model or
// the fakes, so later steps start from what earlier ones left behind.
TEST(OverviewPage, EachControlCallsItsOperation) {
    ShownPage shownPage;
    OverviewPage& page = shownPage.page;
    AppShellViewModel& model = *shownPage.harness.model;
    auto& fakes = shownPage.harness.fakes;

    // A chip only selects, also the one already selected; Apply follows canApplyUnknownTrafficMode.
    int selections = 0;
    const SubscriptionToken token = model.selectedUnknownTrafficMode().subscribe([&](const auto&) { ++selections; });
    page.chip(model.selectedUnknownTrafficMode().value())->click();
    EXPECT_EQ(selections, 1);
    EXPECT_EQ(page.applyButton()->isEnabled(), model.canApplyUnknownTrafficMode());
    page.chip(UnknownTrafficMode::permissive)->click();
    shownPage.settle();
    EXPECT_EQ(model.selectedUnknownTrafficMode().value(), UnknownTrafficMode::permissive);
    EXPECT_TRUE(page.chip(UnknownTrafficMode::permissive)->isSelected());
    // Selecting permissive must leave the mode in force alone; that changes only through Apply.
    EXPECT_EQ(model.appliedUnknownTrafficMode().value(), UnknownTrafficMode::alerting);
    ASSERT_TRUE(page.applyButton()->isEnabled());
    // Emptied so that the check after the click sees just the calls made because of Apply.
    fakes.coordinator->calls.clear();
    ASSERT_TRUE(clickIdentified(page, "ApplyUnknownTrafficModeButton"));
    shownPage.settle();
    EXPECT_FALSE(fakes.coordinator->calls.empty());

    // The agent is not ready in a fresh harness: Repair asks the launcher.
    ASSERT_TRUE(shown(page, page.repairButton()));
    EXPECT_EQ(page.systemSettingsButton()->text().toStdString(), "Desktop Settings");
    // Compares with the count before the click, since the launcher may already have been asked
    // while the model started. The call is checked without settling, so the click has to reach the
    // launcher directly.
    const int ensures = fakes.launcher->ensureCalls;
    page.repairButton()->click();
    EXPECT_EQ(fakes.launcher->ensureCalls, ensures + 1);
    // Nothing to open here, as on every Linux desktop: the button keeps its place, disabled, and
    // its tooltip (shown also while disabled) says where approval is.
    QAbstractButton* settings = page.systemSettingsButton();
    EXPECT_FALSE(settings->isEnabled());
    EXPECT_EQ(settings->toolTip(), systemSettingsUnavailableText());
    const QPoint middle = settings->rect().center();
    // Sends the tooltip request itself instead of waiting for a hovering pointer. sendEvent()
    // delivers it before returning, so the tooltip can be checked on the next line.
    QHelpEvent hover(QEvent::ToolTip, middle, settings->mapToGlobal(middle));
    QCoreApplication::sendEvent(settings, &hover);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), systemSettingsUnavailableText());
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // Qt shows a tooltip in a top-level window of a private class, which therefore can only be
        // recognised by its class name.
        if (window->inherits("QTipLabel")) testing::keepArtefact(window->grab().toImage(), "desktop-settings-tooltip");
    }
    // The tooltip is shared by the whole application and would otherwise stay up into the tests
    // that follow.
    QToolTip::hideText();

    // Refresh reads the rules file again.
    fakes.ruleSnapshotStore().save(
        RuleSnapshotEnvelope{Timestamp{}, {RuleBuilder(Text("late")).action(RuleAction::ask)}});
    // The rule is already in the file by now, yet no row may appear until Refresh is clicked. That
    // way the row found afterwards is known to come from the click.
    ASSERT_TRUE(page.ruleRows().empty());
    // Takes the last button among the card's children. This depends on the order in which they
    // were created, so the text is asserted before the click.
    QAbstractButton* refresh = page.card(OverviewPage::rules)->findChildren<QAbstractButton*>().back();
    ASSERT_EQ(refresh->text(), "Refresh");
    refresh->click();
    shownPage.settle();
    ASSERT_EQ(page.ruleRows().size(), 1u);
    EXPECT_EQ(page.ruleRows()[0].name->text(), "late");

    ASSERT_TRUE(clickIdentified(page, "OpenRulesButton"));
    // The page opens nothing itself: its buttons change the selected section in the model, and
    // that is what is checked.
    EXPECT_EQ(model.selectedSection().value(), AppSection::rules);
    ASSERT_TRUE(clickIdentified(page, "OpenSettingsButton"));
    EXPECT_EQ(model.selectedSection().value(), AppSection::settings);
}

// Uses the view model's harness directly, because the environment variable has to be set before
// make() builds the model that reads it. The page is never shown, which shown() allows for.
TEST(OverviewPage, AutomationCardWithTheBridge) {
    ViewModelHarness fakes;
    fakes.process.setVariable("CORVAGATE_AUTOMATION_BRIDGE", "1");
    // Qt needs an application object before the first widget is made, so this comes ahead of the
    // page.
    testing::ensureApplication();
    const auto model = fakes.make();
    fakes.settle();
    OverviewPage page(*model);
    ASSERT_TRUE(shown(page, page.card(OverviewPage::automation)));
    const auto buttons = page.card(OverviewPage::automation)->findChildren<QAbstractButton*>();
    // The buttons are told apart by position only, so the count is asserted first; adding or
    // moving a button in the card means changing the indices below.
    ASSERT_EQ(buttons.size(), 3u);

    buttons[0]->click();  // Increment
    EXPECT_EQ(page.counterLabel()->text().toStdString(), "Taps: 1");
    const std::size_t events = page.eventRows().size();
    buttons[2]->click();  // Export Bundle
    // One more row, and the newest event is expected at the top: the check that follows compares
    // row 0 with the model's event 0.
    ASSERT_EQ(page.eventRows().size(), events + 1);
    EXPECT_EQ(page.eventRows()[0].title->text().toStdString(), model->automationEvents().value()[0].title);
    buttons[1]->click();  // Simulate Prompt: its outcome arrives on the main executor
    fakes.settle();
    EXPECT_EQ(page.decisionRows()[0].title->text().toStdString(), model->recentPrompts().value()[0].title);
    EXPECT_EQ(page.displayed(), OverviewState::of(*model));
}

// kill -9 of a ready agent leaves its files behind; the card must not read them as a live agent.
TEST(OverviewPage, AKilledAgentReadsMissingInRedWithRepair) {
    MainViewHarness harness([](ViewModelHarness& fakes) {
        fakes.launcherRegisterMessage = "Registered the CorvaGateAgent login item helper.";
    });
    auto agent = harness.fakes.startReadyAgent(812);
    OverviewPage page(*harness.model);
    page.resize(pageWidth, 1400);
    page.show();
    // Asks for a new reading, lets the probes finish and then lets the result reach the page.
    // Leaving out one of these steps would check the badge against the reading before.
    const auto probe = [&] {
        harness.model->refreshPromptAgentReadiness();
        harness.fakes.settleProbes();
        harness.settle();
    };
    // Grabs the page anew on each call, so it can be used before and after the kill and in both
    // appearances.
    const auto dot = [&] {
        return pixelAt(page.grab().toImage(), page, page.agentPill(), page.agentPill()->dotCenter());
    };
    probe();
    ASSERT_EQ(page.agentPill()->text(), "Ready");
    EXPECT_TRUE(testing::near(dot(), light(Color::cgGreen())));
    EXPECT_FALSE(shown(page, page.repairButton()));

    // The kill consists of two things, the ended process and the lock that nobody holds any more.
    // The files of the ready agent are deliberately left in place, so the page goes wrong here if
    // it judges by them alone.
    agent->terminated = true;
    harness.fakes.runningApplications.holdLock(harness.fakes.agentLockPath(), nullptr);
    probe();
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // The same page changes its appearance without a new state, so the colours of the badge
        // and the texts have to follow by themselves.
        cg::setAppearance(&page, dark);
        harness.settle();
        EXPECT_EQ(page.agentPill()->text(), "Needs Repair");
        EXPECT_TRUE(testing::near(dot(), testing::opaque(Color::cgRed().resolved(dark))));
        EXPECT_EQ(page.agentStatValue(1)->text(), "Missing");
        // In the badge's colour of a fault, not the grey of "Yes" beside it.
        EXPECT_EQ(page.agentStatValue(1)->textColor(), Color::cgRed());
        EXPECT_EQ(page.agentStatValue(0)->textColor(), Color::cgText2());
        EXPECT_EQ(page.agentStatValue(2)->text(), "Wait");
        EXPECT_TRUE(shown(page, page.agentWarningRows()));
        EXPECT_TRUE(shown(page, page.repairButton()));
        const QWidget* card = page.card(OverviewPage::promptAgent);
        const int bottom = card->mapTo(&page, QPoint(0, card->height())).y() + 24;
        testing::keepArtefact(page.grab(QRect(0, 0, pageWidth, bottom)).toImage(),
                              dark ? "overview-killed-agent-dark" : "overview-killed-agent-light");
    }
}

// Guards against rows being torn down and rebuilt at each publication, by comparing the page's
// count of widget builds before and after.
TEST(OverviewPage, RepublishOfValuesUpdatesInPlace) {
    ShownPage shownPage;
    OverviewPage& page = shownPage.page;
    OverviewState state = baseState();
    state.automationBridgeEnabled = true;
    state.automationEvents = {{Uuid{}, "one", "T1"}};
    page.display(state);
    // Read after the first display(), because that call may still have to build rows for lists
    // that were shorter or empty.
    const int builds = page.widgetBuilds();

    // Every value changes, no list changes its length.
    state.components[0].state = CorvaGateActivationState::error;
    state.agent.loopbackListenerHealthy = false;
    state.agentWarning = "warning";
    state.firstRules[0] = rule("Renamed", RuleAction::drop);
    state.recentPrompts[0].title = "newest";
    state.automationEvents[0].title = "two";
    state.counterText = "Taps: 9";
    page.display(state);
    EXPECT_EQ(page.widgetBuilds(), builds);
    EXPECT_EQ(page.componentRows()[0].state->text(), "Error");
    EXPECT_EQ(page.ruleRows()[0].name->text(), "Renamed");
    EXPECT_EQ(page.decisionRows()[0].title->text(), "newest");
    EXPECT_EQ(page.eventRows()[0].title->text(), "two");
    EXPECT_EQ(page.counterLabel()->text(), "Taps: 9");

    // The one-second probe publishes the same readiness again: nothing is made.
    shownPage.harness.model->refreshPromptAgentReadiness();
    shownPage.harness.fakes.settleProbes();
    // The count is taken after a first probe, because that one replaces the state set by hand with
    // the model's own, whose lists may have other lengths. Only the second, identical probe must
    // build nothing.
    const int afterProbe = page.widgetBuilds();
    shownPage.harness.model->refreshPromptAgentReadiness();
    shownPage.harness.fakes.settleProbes();
    EXPECT_EQ(page.widgetBuilds(), afterProbe);
}

// Fills the cards with long, wrapping and multi-line texts at the narrowest width and checks that
// the page keeps its shape. The state is made by hand, so it can combine values without staging a
// situation that leads to them.
TEST(OverviewPage, BridgeOnWithBothWarningsInBothAppearances) {
    testing::ensureApplication();
    MainViewHarness harness;
    OverviewState state = baseState();
    state.components[1].state = CorvaGateActivationState::waitingForApproval;
    state.extensionStatus = "Protection On";
    state.agent.loopbackListenerHealthy = false;
    state.agentWarning =
        "Interactive prompt decisions need the CorvaGateAgent helper manifest and loopback listener to be healthy.";
    state.modeWarning =
        "Alerting mode needs the CorvaGateAgent popup bridge to be ready before new traffic can be approved or "
        "blocked interactively.";
    state.ruleCount = 12;
    state.ruleCountSummary = "12 Active";
    state.ruleSyncStatus =
        "Failed to sync rules: the content filter's configuration at "
        "/etc/corvagate/FilterConfiguration.json could not be replaced because the helper "
        "answered with an error that goes on and on and on.";
    state.hasRuleSyncError = true;
    // This name is too long for one line and the next one contains a line break; both must be kept
    // to a single line inside their rows.
    state.firstRules[1].name = Text("A rule with a very long name that should stop at the action title on its right");
    state.firstRules[2].name = Text("A name\nof two lines");
    state.recentPrompts = previews(4);
    state.automationBridgeEnabled = true;
    state.counterText = "Taps: 3";
    state.automationEvents = {{Uuid{}, "Simulated prompt answered: Decision allow persistent", "12:01 PM"},
                              {Uuid{}, std::string(AppShellViewModel::automationBridgeReadyTitle), "12:00 PM"}};

    for (const bool dark : {false, true}) {
        OverviewPage page(*harness.model);
        page.display(state);
        cg::setAppearance(&page, dark);
        page.resize(pageWidth, 1200);
        // Long texts wrap or are cut inside the page instead of widening it.
        EXPECT_LE(page.minimumSizeHint().width(), pageWidth);
        page.show();
        for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();
        // Showing a window applies the minimum size of its layout, so an unchanged width proves
        // that no text has pushed the page wider.
        EXPECT_EQ(page.width(), pageWidth);
        // Wrapped texts take the card's whole width (20 of padding each side).
        EXPECT_EQ(page.ruleSyncStatus()->width(), page.card(OverviewPage::rules)->width() - 40);
        // A sync failure shows whole, however many lines it takes.
        EXPECT_EQ(page.ruleSyncStatus()->height(),
                  page.ruleSyncStatus()->heightForWidth(page.ruleSyncStatus()->width()));
        // Makes sure the text really takes more than two lines at this width; otherwise the height
        // check before it would say little about long messages.
        EXPECT_GT(page.ruleSyncStatus()->height(), 2 * page.ruleSyncStatus()->fontMetrics().lineSpacing());
        // A line break in a one-line text does not make its row taller.
        EXPECT_EQ(page.ruleRows()[2].widget->height(), page.ruleRows()[0].widget->height());
        // Row 0 has an ordinary short name and serves as the measure for the row whose name
        // contains a line break.
        EXPECT_EQ(page.ruleRows()[2].name->height(), page.ruleRows()[0].name->height());
        // Down to the last card.
        const QWidget* last = page.card(OverviewPage::automation);
        const int height = last->mapTo(&page, QPoint(0, last->height())).y() + 24;
        testing::keepArtefact(page.grab(QRect(0, 0, pageWidth, height)).toImage(),
                              dark ? "overview-dark" : "overview-light");

        for (const char* identifier :
             {"OverviewSummaryLabel", "ModeSummaryChipLabel", "OpenSettingsButton", "UnknownTrafficModeStatusLabel",
              "ApplyUnknownTrafficModeButton", "UnknownTrafficModeWarningLabel", "PromptAgentStatusLabel",
              "PromptAgentManifestLabel", "OpenRulesButton", "PromptAgentLatestPreviewLabel",
              "PromptAgentLastResolveLabel"}) {
            const auto found = page.findChildren<QWidget*>(identifier);
            // Exactly one match is required even though four decisions are drawn, so the two
            // identifiers of the latest decision must not be repeated on other rows.
            ASSERT_EQ(found.size(), 1) << identifier;
            // isVisible() is stricter than shown(): it also needs the page itself to be on screen,
            // which is why the page was shown above.
            EXPECT_TRUE(found[0]->isVisible()) << identifier;
        }
    }
}

}  // namespace
}  // namespace corvagate
