/*
 * Checks the diagnostics page at two levels. Some tests hand made-up values to the row builders in
 * `diagnostics_rows` and compare the returned texts, kinds and order, with no widget involved. The
 * others build a page over a view model of fakes, publish an activation snapshot or run a probe,
 * settle the harness so that the view model has taken it in, and read rows, labels and buttons. A
 * section has rows and labels just while it is open, so its header is clicked before it is read.
 * Pictures in light and dark are kept along the way.
 */
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QLayout>
#include <QScrollArea>

#include "CorvaGate/activation/tests/ActivationTestSupport.hpp"
#include "CorvaGate/app/DiagnosticsPage.hpp"
#include "CorvaGate/app/SystemSettingsButton.hpp"
#include "CorvaGate/app/tests/MainViewTestSupport.hpp"
#include "CorvaGate/viewmodel/tests/ViewModelTestSupport.hpp"
#include "design-system/CGSection.hpp"
#include "design-system/CGTheme.hpp"
#include "design-system/CGViewParts.hpp"
#include "design-system/StatusStyle.hpp"
#include "design-system/tests/DesignSystemTestSupport.hpp"
#include "foundation/Text.hpp"

namespace corvagate {
namespace {

using Kind = DiagnosticsRow::Kind;

// Replaces the page's date formatting with fixed words, so that the expected rows depend on
// neither a time zone nor a date format. A date that is present, whatever its value, gives "T",
// which is where "(modified T)" in the expected rows comes from.
std::string stamp(std::optional<Timestamp> date) { return date ? "T" : "Missing"; }

// "label=value" of every key-value row, "--" for a hairline.
std::vector<std::string> describe(const std::vector<DiagnosticsRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) {
        if (row.kind == Kind::hairline) {
            out.push_back("--");
        } else if (row.kind == Kind::keyValue) {
            out.push_back(row.texts[0] + "=" + row.texts[1] + (row.mono ? " [mono]" : ""));
        }
    }
    return out;
}

// Takes the rows by value and prunes its own copy. The values of Summary and Status Age are
// compared apart, with what the diagnostics object answers for the same moment.
std::vector<std::string> withoutTimes(std::vector<std::string> rows) {
    // Summary, Running Helpers and Status Age come from the diagnostics' own rules.
    std::erase_if(rows, [](const std::string& row) {
        return row.rfind("Summary=", 0) == 0 || row.rfind("Running Helpers=", 0) == 0 ||
               row.rfind("Status Age=", 0) == 0;
    });
    return rows;
}

// Gives the paths but leaves the existence flags, dates, snapshot and endpoint record at their
// defaults, which the first case reads as files missing at known places. A case then states just
// what differs from that.
PromptAgentDiagnostics baseDiagnostics() {
    PromptAgentDiagnostics d;
    d.helperBundlePath = "/opt/CorvaGate.app/Contents/Library/LoginItems/CorvaGateAgent.app";
    d.statusFilePath = "/home/u/status.json";
    d.endpointPath = "/home/u/agent.endpoint";
    return d;
}

// Each case changes a fresh set of diagnostics and names the complete list of rows it expects, in
// order. Comparing whole lists means that a row too many fails as surely as a missing one.
TEST(DiagnosticsPage, PromptAgentRowsFollowTheDiagnostics) {
    struct Case {
        const char* name;
        std::function<void(PromptAgentDiagnostics&)> change;
        std::vector<std::string> rows;
    };
    const std::vector<std::string> missingFiles{"Helper Bundle=Missing [mono]",
                                                "Status File=Missing at /home/u/status.json [mono]",
                                                "Endpoint File=Missing at /home/u/agent.endpoint [mono]"};
    // Joins three groups with a hairline between them. For the first case that is 3 status rows,
    // "--", 3 file rows, "--" and 1 transport row, 9 entries in all.
    auto rows = [&](std::vector<std::string> head, std::vector<std::string> files, std::vector<std::string> tail) {
        std::vector<std::string> all = std::move(head);
        all.push_back("--");
        all.insert(all.end(), files.begin(), files.end());
        all.push_back("--");
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    PromptAgentStatusSnapshot fileBridgeOnly;
    fileBridgeOnly.statusText = Text("Listening");
    fileBridgeOnly.listenerReady = true;
    // What an agent killed 42 s ago left behind.
    PromptAgentStatusSnapshot leftBehind;
    // The cases pass `Timestamp{}` as the present moment, so a time 42 s before it yields the
    // "42s" in the expected text without reading a real clock.
    leftBehind.updatedAt = Timestamp{} - std::chrono::seconds(42);
    leftBehind.statusText = Text("Prompt bridge ready.");
    leftBehind.listenerReady = leftBehind.loopbackListenerReady = leftBehind.manifestPublished = true;
    const std::string stale = "Stale, written 42s ago";
    CorvaGatePromptListenerRecord emptyPaths;
    emptyPaths.requestsDirectoryPath = Text("");
    emptyPaths.sessionIdentifier = Text("");
    CorvaGatePromptListenerRecord fullRecord;
    fullRecord.requestsDirectoryPath = Text("/b/Requests");
    fullRecord.responsesDirectoryPath = Text("/b/Responses");
    fullRecord.sessionIdentifier = Text("S1");

    const std::vector<Case> cases{
        {"no snapshot, no error", [](PromptAgentDiagnostics&) {},
         rows({"Status Snapshot=Missing", "File Bridge=Waiting", "Loopback=Waiting"}, missingFiles,
              {"Transport=Missing"})},
        {"unreadable snapshot", [](PromptAgentDiagnostics& d) { d.statusSnapshotError = "bad JSON at line 1"; },
         rows({"Status Snapshot=bad JSON at line 1", "File Bridge=Waiting", "Loopback=Waiting"}, missingFiles,
              {"Transport=Missing", "Status Error=bad JSON at line 1"})},
        {"file bridge listening, loopback not",
         [&](PromptAgentDiagnostics& d) {
             // A running helper is what lets the snapshot be believed. This PID and
             // `listenerReady` together give "File Bridge=Ready"; the next case has no PID, and
             // its flags count for nothing.
             d.runningHelperPIDs = {812};
             d.statusSnapshot = fileBridgeOnly;
         },
         rows({"Status Snapshot=Listening", "File Bridge=Ready", "Loopback=Waiting"}, missingFiles,
              {"Transport=Missing"})},
        // With no agent holding the lock, nothing the document says of itself holds.
        {"a killed agent's status", [&](PromptAgentDiagnostics& d) { d.statusSnapshot = leftBehind; },
         rows({"Status Snapshot=" + stale, "File Bridge=" + stale, "Loopback=" + stale}, missingFiles,
              {"Transport=Missing"})},
        {"files present, empty record paths hidden, empty error shown",
         [&](PromptAgentDiagnostics& d) {
             d.helperBundleExists = d.statusFileExists = d.endpointFileExists = true;
             d.statusFileModifiedAt = d.endpointFileModifiedAt = Timestamp{};
             d.endpointRecord = emptyPaths;
             d.endpointError = "";
         },
         rows({"Status Snapshot=Missing", "File Bridge=Waiting", "Loopback=Waiting"},
              {"Helper Bundle=/opt/CorvaGate.app/Contents/Library/LoginItems/CorvaGateAgent.app [mono]",
               "Status File=/home/u/status.json (modified T) [mono]",
               "Endpoint File=/home/u/agent.endpoint (modified T) [mono]"},
              {"Transport=Loopback TCP", "Endpoint Error="})},
        {"a full record", [&](PromptAgentDiagnostics& d) { d.endpointRecord = fullRecord; },
         rows({"Status Snapshot=Missing", "File Bridge=Waiting", "Loopback=Waiting"},
              {missingFiles[0], missingFiles[1], missingFiles[2], "Requests Dir=/b/Requests [mono]",
               "Responses Dir=/b/Responses [mono]"},
              {"Transport=Loopback TCP", "Session=S1 [mono]"})},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        PromptAgentDiagnostics d = baseDiagnostics();
        testCase.change(d);
        const auto all = diagnostics_rows::promptAgent(d, Timestamp{}, stamp);
        ASSERT_GE(all.size(), 4u);
        EXPECT_EQ(all[0].texts[0], "Summary");
        EXPECT_EQ(all[0].texts[1], d.summary(Timestamp{}));
        EXPECT_EQ(all[1].texts[0], "Running Helpers");
        // The list starts with Summary, Running Helpers, Status Snapshot and Status Age, hence
        // index 3. Both sides get the same `Timestamp{}` as the present moment, so the ages agree.
        EXPECT_EQ(all[3].texts[1], d.statusSnapshotAgeSummary(Timestamp{}));
        EXPECT_EQ(withoutTimes(describe(all)), testCase.rows);
    }
}

// kill -9 of a ready agent leaves its status document and manifest behind: while no agent holds the
// lock, no row reads them as ready; they read as stale, with their age.
TEST(DiagnosticsPage, AKilledAgentsFilesReadAsStaleWithTheirAge) {
    // The bundle's directory has to be made in this callback: the harness runs it before it makes
    // the view model, which would otherwise start without a helper bundle on disk.
    testing::MainViewHarness harness(
        [](ViewModelHarness& fakes) { std::filesystem::create_directories(fakes.agentBundle()); });
    auto agent = harness.fakes.startReadyAgent(812);
    // Runs one whole readiness check: ask for it, let the fakes' probes finish, then settle the
    // view model and the event loop. Reading the page before the last step could show the result
    // of the former check.
    const auto probe = [&] {
        harness.model->refreshPromptAgentReadiness();
        harness.fakes.settleProbes();
        harness.settle();
    };
    // The first check runs while the agent lives. The agent's end, the lock without a holder and
    // the 42 s on the clock all come before the second check, which has to meet them together.
    probe();
    agent->terminated = true;
    harness.fakes.runningApplications.holdLock(harness.fakes.agentLockPath(), nullptr);
    harness.fakes.clock.advance(std::chrono::seconds(42));
    probe();

    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        DiagnosticsPage page(*harness.model, [&] { return harness.fakes.clock.now(); });
        cg::setAppearance(&page, dark);
        CGSection* section = page.section(DiagnosticsPage::promptAgent);
        // The section starts closed and has no rows until its header is clicked. Ending the
        // animation at once gives it its full height, from which the picture's lower edge is
        // measured.
        section->header()->click();
        section->finishAnimation();
        // Looked up by label below, so the order of the rows does not matter here. A label that is
        // absent yields an empty string from `operator[]`, and the comparison then fails.
        std::map<std::string, std::string> values;
        for (const DiagnosticsRow& row : page.rows(DiagnosticsPage::promptAgent)) {
            if (row.kind != Kind::keyValue) continue;
            values[row.texts[0]] = row.texts[1];
            EXPECT_EQ(lowercased(row.texts[1]).find("ready"), std::string::npos)
                << row.texts[0] << ": " << row.texts[1];
        }
        EXPECT_EQ(values["Summary"],
                  "No current-session helper process is running, but stale prompt-agent files are still present.");
        EXPECT_EQ(values["Status Age"], "42s ago");
        for (const char* key : {"Status Snapshot", "File Bridge", "Loopback"})
            EXPECT_EQ(values[key], "Stale, written 42s ago") << key;

        page.resize(760, 1400);
        page.QWidget::show();
        for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();
        // Maps the section's lower edge into the page's coordinates and adds 16 pixels: an edge at
        // 800 gives a picture 816 high, without what lies further down.
        const int bottom = section->mapTo(&page, QPoint(0, section->height())).y() + 16;
        testing::keepArtefact(page.grab(QRect(0, 0, 760, bottom)).toImage(),
                              std::string("diagnostics-killed-agent-") + (dark ? "dark" : "light"));
    }
}

// The warning is inserted, not swapped in: it takes index 2, where the list without one has its
// hairline, and the size goes from 5 to 6. The last event stays the last row, now at index 5.
TEST(DiagnosticsPage, RuntimeStatusShowsTheWarningOnlyWhenThereIsOne) {
    const auto plain = diagnostics_rows::runtimeStatus("Alerting", "Ready", std::nullopt, "event");
    ASSERT_EQ(plain.size(), 5u);
    EXPECT_EQ(plain[2].kind, Kind::hairline);
    const auto warned = diagnostics_rows::runtimeStatus("Alerting", "Ready", "drops silently", "event");
    ASSERT_EQ(warned.size(), 6u);
    EXPECT_EQ(warned[2].kind, Kind::warning);
    EXPECT_EQ(warned[2].texts[0], "drops silently");
    EXPECT_EQ(warned[5].texts[0], "event");
    EXPECT_TRUE(warned[5].mono);
}

// A hairline goes between blocks and not after the last, so n statuses give 2n - 1 rows: 1 gives
// 1, 2 give 3, and none gives an empty list. With two statuses of the same component, separators
// chosen by component rather than by position would go wrong.
TEST(DiagnosticsPage, ComponentBlocksAreSeparatedByPosition) {
    CorvaGateComponentStatus filter;
    filter.component = CorvaGateProtectedComponent::flowFilter;
    filter.state = CorvaGateActivationState::running;
    filter.detail = Text("Filtering");
    filter.bundleIdentifier = Text("com.tovrel.CorvaGate.FlowFilterExtension");
    CorvaGateComponentStatus again = filter;  // two statuses of one component share an id
    again.state = CorvaGateActivationState::error;
    again.nextAction = CorvaGateNextAction{Text("Reinstall"), Text("Install the extensions again.")};

    auto kinds = [](const std::vector<DiagnosticsRow>& rows) {
        std::vector<Kind> out;
        for (const auto& row : rows) out.push_back(row.kind);
        return out;
    };
    EXPECT_TRUE(diagnostics_rows::components({}).empty());
    EXPECT_EQ(kinds(diagnostics_rows::components({filter})), std::vector<Kind>{Kind::componentBlock});
    const auto two = diagnostics_rows::components({filter, again});
    EXPECT_EQ(kinds(two), (std::vector<Kind>{Kind::componentBlock, Kind::hairline, Kind::componentBlock}));
    // Fixes the order of a block's texts: title, state, detail, bundle identifier. A next action
    // appends two more, the first being its title, which is why 6 texts mark a block with advice
    // and index 4 names it.
    EXPECT_EQ(two[0].texts, (std::vector<std::string>{"Flow Filter", "Running", "Filtering",
                                                      "com.tovrel.CorvaGate.FlowFilterExtension"}));
    EXPECT_EQ(two[2].texts.size(), 6u);  // with the next-action box
    EXPECT_EQ(two[2].texts[1], "Error");
    EXPECT_EQ(two[2].texts[4], "Reinstall");
}

// Shared set-up for tests that build a page themselves. Each test gets its own fakes and view
// model, so nothing published in one is seen by another. `model` is made from `harness` and has to
// stay declared after it, since members are initialised in the order of their declaration.
class DiagnosticsPageWidgetTest : public ::testing::Test {
protected:
    DiagnosticsPageWidgetTest() { testing::ensureApplication(); }

    ViewModelHarness harness;
    std::shared_ptr<AppShellViewModel> model = harness.make();
};

TEST_F(DiagnosticsPageWidgetTest, OnlyRuntimeStatusIsOpenAtFirstAndClosedContentDoesNotExist) {
    DiagnosticsPage page(*model, [] { return Timestamp{}; });
    EXPECT_TRUE(page.section(DiagnosticsPage::runtimeStatus)->isExpanded());
    for (auto which : {DiagnosticsPage::promptAgent, DiagnosticsPage::components, DiagnosticsPage::setupChecklist}) {
        EXPECT_FALSE(page.section(which)->isExpanded());
        // Emptiness is checked on the data and on the widgets: content that was built but merely
        // hidden would fail here.
        EXPECT_TRUE(page.rows(which).empty());
        EXPECT_TRUE(page.section(which)->contentArea()->findChildren<QLabel*>().empty());
    }
    page.section(DiagnosticsPage::promptAgent)->header()->click();
    EXPECT_TRUE(page.section(DiagnosticsPage::promptAgent)->isExpanded());
    EXPECT_FALSE(page.rows(DiagnosticsPage::promptAgent).empty());
    page.section(DiagnosticsPage::promptAgent)->header()->click();
    // Read straight after the click, with no turn of the event loop between. The labels must have
    // left the content area by then; widgets that stay its children until a later deletion would
    // still be found.
    EXPECT_TRUE(page.section(DiagnosticsPage::promptAgent)->contentArea()->findChildren<QLabel*>().empty());
}

TEST_F(DiagnosticsPageWidgetTest, ButtonsFollowTheProtectionFlags) {
    harness.coordinator->publish(snapshotWithFlowFilter(CorvaGateActivationState::running));
    harness.settle();
    DiagnosticsPage page(*model);
    // The buttons are held against the view model's flags first, then two of them against fixed
    // values, because the comparison alone would also hold if flags and buttons were wrong
    // together.
    EXPECT_EQ(page.installButton()->isEnabled(), model->canInstallExtensions());
    EXPECT_EQ(page.enableButton()->isEnabled(), model->canEnableContentFilter());
    EXPECT_EQ(page.disableButton()->isEnabled(), model->canDisableContentFilter());
    EXPECT_TRUE(page.disableButton()->isEnabled());
    EXPECT_FALSE(page.enableButton()->isEnabled());
    EXPECT_FALSE(page.systemSettingsButton()->isEnabled()) << "no settings pane to open";
    EXPECT_EQ(page.systemSettingsButton()->toolTip(), systemSettingsUnavailableText());
    EXPECT_EQ(page.systemSettingsButton()->text(), "Desktop Settings");
    EXPECT_TRUE(page.refreshButton()->isEnabled());
    EXPECT_TRUE(page.exportButton()->isEnabled());

    harness.coordinator->calls.clear();
    page.disableButton()->click();
    page.refreshButton()->click();
    harness.settle();
    EXPECT_FALSE(harness.coordinator->calls.empty());
}

// The support bundle is only a recorded automation event: seen with the bridge on, nothing at all
// without it.
TEST(DiagnosticsPage, ExportBundleRecordsItsEventOnlyWithTheAutomationBridge) {
    for (const bool bridge : {false, true}) {
        SCOPED_TRACE(bridge ? "bridge on" : "bridge off");
        // The bridge has to be switched on in this callback, because the view model is made right
        // after it. Both rounds get a harness of their own, so one round's events do not carry
        // over.
        testing::MainViewHarness harness([bridge](ViewModelHarness& fakes) {
            if (bridge) testing::automationBridgeOn(fakes);
        });
        DiagnosticsPage page(*harness.model);
        // `auto` keeps a copy of the events as they stand before the clicks; a reference to the
        // live list could change along with it.
        const auto before = harness.model->automationEvents().value();
        const std::string settingsStatus = harness.model->settingsStatus().value();
        harness.fakes.coordinator->calls.clear();

        page.exportButton()->click();
        page.exportButton()->click();
        harness.settle();

        const auto& after = harness.model->automationEvents().value();
        if (bridge) {
            // New events go to the front, so two clicks put two entries ahead of the old ones:
            // with 3 events before there are 5 after, and those from index 2 on equal the old
            // list. The titles are alike, and the ids tell the two apart.
            ASSERT_EQ(after.size(), before.size() + 2);
            EXPECT_EQ(after[0].title, "Prepared a stub support-bundle manifest.");
            EXPECT_EQ(after[1].title, "Prepared a stub support-bundle manifest.");
            EXPECT_NE(after[0].id, after[1].id);
            EXPECT_EQ(std::vector(after.begin() + 2, after.end()), before);
        } else {
            EXPECT_EQ(after, before);
        }
        EXPECT_EQ(harness.model->settingsStatus().value(), settingsStatus);
        EXPECT_TRUE(harness.fakes.coordinator->calls.empty());
    }
}

TEST_F(DiagnosticsPageWidgetTest, RepublishOfValuesUpdatesTextsInPlace) {
    Timestamp now{};
    DiagnosticsPage page(*model, [&] { return now; });
    for (auto which : {DiagnosticsPage::promptAgent, DiagnosticsPage::components, DiagnosticsPage::setupChecklist}) {
        // Runtime Status is left out because it is open from the start; a click would close it and
        // take its labels away.
        page.section(which)->header()->click();
    }
    auto first = snapshotWithFlowFilter(CorvaGateActivationState::running);
    first.components[0].nextAction = CorvaGateNextAction{Text("Refresh"), Text("Look again.")};
    harness.coordinator->publish(first);
    harness.settle();
    // Counted after the first snapshot has settled, since opening the sections and showing the
    // next action build widgets too.
    const int builds = page.widgetBuilds();

    auto next = snapshotWithFlowFilter(CorvaGateActivationState::error);
    // Keeps the next action, so the component block has 6 texts before and after and its widgets
    // can be used again. Dropping it would change the block's shape, and the count of builds could
    // then change with it.
    next.components[0].nextAction = first.components[0].nextAction;
    next.lastEvent = Text("Something new happened.");
    harness.coordinator->publish(next);
    harness.settle();
    now += std::chrono::seconds(30);
    page.refresh();
    EXPECT_EQ(page.widgetBuilds(), builds);
    const auto& runtime = page.rows(DiagnosticsPage::runtimeStatus);
    EXPECT_EQ(runtime.back().texts[0], model->lastActivationEvent());
    bool shown = false;
    for (QLabel* label : page.section(DiagnosticsPage::runtimeStatus)->contentArea()->findChildren<QLabel*>()) {
        // The rows are data beside the widgets, so a matching row does not prove that the text is
        // on the page. This looks for a label that shows it.
        shown = shown || label->text().toStdString() == model->lastActivationEvent();
    }
    EXPECT_TRUE(shown);

    // The state's dot takes the new state's colour; the next action stays advice, with no box or arrow.
    QWidget* components = page.section(DiagnosticsPage::components)->contentArea();
    EXPECT_EQ(components->findChild<cg::FilledBox*>("StateDot")->fill(), statusColor(CorvaGateActivationState::error));
    const auto* box = components->findChild<cg::FilledBox*>("NextActionBox");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->fill(), Color::clear());
    EXPECT_EQ(box->findChild<cg::SymbolBox*>()->symbol(), "info.circle");
    EXPECT_EQ(box->findChild<cg::SymbolBox*>()->colour(), Color::cgText3());
}

// Both units run and only the read of the filter's preferences failed: installing again would raise
// the administrator prompt and mend nothing, so the page offers the read's own advice and Refresh
// Status, not Install Extensions.
TEST_F(DiagnosticsPageWidgetTest, AFailedPreferencesReadIsNotOfferedAnInstall) {
    testing::ActivationHarness activation;
    activation.embedBothExtensionsWithTheirEntitlements();
    // Set before the refresh below, which is what reads the preferences; a failure set afterwards
    // would come too late for the published snapshot.
    activation.filterPreferences.failNextLoad({"The filter's preferences helper is not installed."});
    harness.coordinator->publish(
        activation.refreshedWith({{testing::flowFilterBundleID, "1.0", "42", true, false, false}},
                                 {{testing::processObserverBundleID, "1.0", "42", true, false, false}}));
    harness.settle();
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        DiagnosticsPage page(*model, [] { return Timestamp{}; });
        cg::setAppearance(&page, dark);
        page.section(DiagnosticsPage::components)->header()->click();
        page.section(DiagnosticsPage::components)->finishAnimation();
        EXPECT_FALSE(page.installButton()->isEnabled());
        EXPECT_TRUE(page.refreshButton()->isEnabled());
        std::vector<std::string> actions;
        for (const DiagnosticsRow& row : page.rows(DiagnosticsPage::components)) {
            // Six texts mean a block with a next action, whose title is at index 4; a block
            // without one has four. The expected list has one entry, so one component gives this
            // advice and the other gives none.
            if (row.kind == Kind::componentBlock && row.texts.size() == 6u) actions.push_back(row.texts[4]);
        }
        EXPECT_EQ(actions, std::vector<std::string>{"Inspect Filter Preferences"});

        page.resize(760, 1400);
        page.QWidget::show();
        for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();
        const QWidget* exportButton = page.exportButton();
        const int bottom = exportButton->mapTo(&page, QPoint(0, exportButton->height())).y() + 44;
        const QImage image = page.grab(QRect(0, 0, 760, bottom)).toImage();
        testing::keepArtefact(image, std::string("diagnostics-preferences-unreadable-") + (dark ? "dark" : "light"));

        // The advice does nothing when clicked, so it does not look like a control: no tinted box
        // sets it off from the card it lies on.
        const auto* box = page.section(DiagnosticsPage::components)->findChild<cg::FilledBox*>("NextActionBox");
        ASSERT_NE(box, nullptr);
        // The point lies 3 pixels inside the box's right edge at half its height, and 6 pixels
        // further right lies 3 pixels outside it: for a box 300 wide, x is 297 and 303 in the
        // box's own coordinates. Equal colours there mean that no fill shows against the card.
        const QPoint inside = box->mapTo(&page, QPoint(box->width() - 3, box->height() / 2));
        EXPECT_EQ(image.pixelColor(inside), image.pixelColor(inside + QPoint(6, 0)));
        EXPECT_EQ(box->findChildren<QAbstractButton*>().size(), 0);
    }
}

// Both units run and protection is merely off: Install Extensions would only start them again, so
// Enable Protection is what the page offers.
TEST_F(DiagnosticsPageWidgetTest, ProtectionOffOffersEnableNotInstall) {
    auto snapshot = snapshotWithFlowFilter(CorvaGateActivationState::disabled);
    CorvaGateComponentStatus observer;
    observer.component = CorvaGateProtectedComponent::processObserver;
    observer.state = CorvaGateActivationState::running;
    snapshot.components.push_back(observer);
    harness.coordinator->publish(snapshot);
    harness.settle();
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        DiagnosticsPage page(*model, [] { return Timestamp{}; });
        cg::setAppearance(&page, dark);
        EXPECT_FALSE(page.installButton()->isEnabled());
        EXPECT_TRUE(page.enableButton()->isEnabled());
        EXPECT_FALSE(page.disableButton()->isEnabled());
        page.resize(760, 1400);
        page.QWidget::show();
        for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();
        const QWidget* exportButton = page.exportButton();
        const int bottom = exportButton->mapTo(&page, QPoint(0, exportButton->height())).y() + 44;
        testing::keepArtefact(page.grab(QRect(0, 0, 760, bottom)).toImage(),
                              std::string("diagnostics-protection-off-") + (dark ? "dark" : "light"));
    }
}

TEST_F(DiagnosticsPageWidgetTest, AllSectionsOpenInBothAppearances) {
    auto snapshot = snapshotWithFlowFilter(CorvaGateActivationState::waitingForApproval);
    harness.coordinator->publish(snapshot);
    harness.settle();
    for (const bool dark : {false, true}) {
        DiagnosticsPage page(*model, [] { return Timestamp{}; });
        cg::setAppearance(&page, dark);
        for (auto which :
             {DiagnosticsPage::promptAgent, DiagnosticsPage::components, DiagnosticsPage::setupChecklist}) {
            page.section(which)->header()->click();
            page.section(which)->finishAnimation();
        }
        // Laid out with room to spare, then photographed down to the Actions card.
        page.resize(760, 3000);
        // The page is not shown here, so its layout is activated by hand. That puts the widgets in
        // place before the card's position and height are read.
        page.layout()->activate();
        const QWidget* actions = page.exportButton()->parentWidget()->parentWidget();
        const int height = actions->mapTo(&page, QPoint(0, actions->height())).y() + 24;
        // Long values wrap within the page instead of widening it.
        EXPECT_LE(page.minimumSizeHint().width(), 760);
        const std::filesystem::path artefacts(CORVAGATE_ARTEFACT_DIR);
        std::filesystem::create_directories(artefacts);
        // The result of `save` is checked, so a picture that cannot be written fails the test
        // instead of going missing unnoticed.
        EXPECT_TRUE(page.grab(QRect(0, 0, 760, height))
                        .save(QString::fromStdString(
                            (artefacts / (dark ? "diagnostics-dark.png" : "diagnostics-light.png")).string())));
    }
}

}  // namespace
}  // namespace corvagate
