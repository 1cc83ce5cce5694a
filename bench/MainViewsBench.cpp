// What the main application's Rules page costs on screen with 10,000 drafts, on Qt's offscreen
// platform at the window's minimum size:
// - opening the page: the list adaptor's reset and the first paint of the whole page;
// - every frame of a scroll through the whole list, a third of the list's height at a time: the
//   scroll and the repaint of the list;
// - a keystroke in the name field of a draft in the middle: the draft updated through the view
//   model, the one row repainted, and the page's redraw, which reads canSaveRuleEditorChanges again.
// A field edit must never reset the list; the program fails if one does.
//
// Second group: the Diagnostics page in the main window at its minimum size, every section open,
// over an agent with its status file and manifest and two components with a checklist. Each
// second the agent probe's result is republished; measured is the main thread's part of one
// republish: the view model publishes the readiness and the diagnostics, the page sets its texts
// (the times as of the new second), and what the window shows of the page is drawn again. The probe itself runs on its
// worker before the clock starts. A republish that only changes values must rebuild no widget; the program fails if one
// does, or if the texts did not change. Medians, 99th percentiles and maxima in milliseconds, with the machine's load.
//
// Third group: the Rules page open over 105,000 stored rules of the usual mix, each with a note (60 MB,
// inside the 64 MiB read cap), as a window shows it. A Save of one edited draft runs from the click until the
// content filter's configuration has been composed by the program's coordinator and encoded by its
// preferences client (over no bus: a configuration of that many rules is too large to send, and the
// sync ends there, as it does on a machine) from a stored configuration of 70,000 rules; a Refresh
// runs from the click until the reloaded rules show. Measured is the longest time the main thread
// is held at once (the call, each task of the main executor, each turn of Qt's events) and its total,
// while worker threads run beside it; the window must answer within 100 ms throughout.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDBusConnection>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QScrollArea>
#include <QScrollBar>

#include "BenchFigures.hpp"
#include "CorvaGate/activation/CorvaGateActivationCoordinator.hpp"
#include "CorvaGate/app/ActivationCoordinatorAdapter.hpp"
#include "CorvaGate/app/ContentView.hpp"
#include "CorvaGate/app/CorvaGateRulesView.hpp"
#include "CorvaGate/app/DiagnosticsPage.hpp"
#include "CorvaGate/app/RuleDraftForm.hpp"
#include "CorvaGate/app/RuleDraftListModel.hpp"
#include "CorvaGate/viewmodel/tests/ViewModelTestSupport.hpp"
#include "design-system/CGSection.hpp"
#include "design-system/tests/DesignSystemTestSupport.hpp"
#include "ipc-contracts/CorvaGateFilterVendorConfiguration.hpp"
#include "ipc-contracts/CorvaGatePromptEndpointStore.hpp"
#include "ipc-contracts/PromptAgentStatusStore.hpp"
#include "platform/system-bus/FilterPreferencesClient.hpp"
#include "testing/FakeFilterPreferenceStore.hpp"
#include "testing/FakeSystemExtensionService.hpp"
#include "testing/StoredRuleMix.hpp"

namespace corvagate {
namespace {

constexpr int draftCount = 10000;
constexpr int openRounds = 10;
constexpr int keystrokes = 200;
constexpr int republishes = 300;
constexpr int largeRuleCount = 105000;
constexpr int configuredRuleCount = 70000;
constexpr int largeRounds = 3;

void row(const char* name, std::optional<double> budget, std::vector<double> samples, bool byMax = false) {
    const bench::Figures figures = bench::figuresOf(std::move(samples));
    std::string verdict = "-";
    if (budget) {
        const double judged = byMax ? figures.p99 : figures.median;
        verdict = (judged <= *budget ? "within " : "OVER ") + std::to_string(static_cast<int>(*budget)) +
                  (byMax ? " (p99)" : " (median)");
    }
    std::printf("| %s | %.3f | %.3f | %.3f | %zu | %s |\n", name, figures.median, figures.p99, figures.max,
                figures.count, verdict.c_str());
}

// The main window's detail pane at the window's minimum size.
QSize detailPaneSize() {
    return {ContentView::minimumContentWidth - ContentView::sidebarWidth - 1, ContentView::minimumContentHeight};
}

void settle(ViewModelHarness& harness) {
    harness.settle();
    QCoreApplication::processEvents();
}

int rulesPage() {
    const std::string loadBefore = bench::loadAverage();
    ViewModelHarness harness;
    harness.ruleSnapshotStore().save(RuleSnapshotEnvelope{Timestamp{}, StoredRuleMix::rules(draftCount)});
    const auto model = harness.make();
    harness.coordinator->completeLoadUnknownTrafficMode(UnknownTrafficMode::alerting);
    harness.coordinator->completeRefresh();
    settle(harness);
    if (model->ruleEditorDrafts().value().size() != draftCount) {
        std::fprintf(stderr, "The start-up load did not read %d rules\n", draftCount);
        return 1;
    }
    const QSize pageSize = detailPaneSize();

    std::vector<double> open, reload;
    for (int round = 0; round < openRounds; ++round) {
        open.push_back(bench::elapsed<std::milli>([&] {
            CorvaGateRulesView view(*model);
            view.resize(pageSize);
            (void)view.grab();
        }));
    }

    CorvaGateRulesView view(*model);
    view.resize(pageSize);
    view.show();
    settle(harness);
    for (int round = 0; round < openRounds; ++round) {
        reload.push_back(bench::elapsed<std::milli>([&] {
            model->refreshRuleEditor();
            settle(harness);
            view.list()->viewport()->repaint();
        }));
    }

    std::vector<double> frames;
    QScrollBar* scroll = view.list()->verticalScrollBar();
    const int step = std::max(1, view.list()->viewport()->height() / 3);
    scroll->setValue(0);
    for (int value = 0; value <= scroll->maximum(); value += step) {
        frames.push_back(bench::elapsed<std::milli>([&] {
            scroll->setValue(value);
            view.list()->viewport()->repaint();
        }));
    }

    view.selectRow(draftCount / 2);
    settle(harness);
    view.list()->scrollTo(view.listModel()->index(draftCount / 2));
    settle(harness);
    QLineEdit* name = view.form()->nameField();
    name->setFocus();
    const int resetsBefore = view.listModel()->resetCount();
    std::vector<double> keys;
    for (int round = 0; round < keystrokes; ++round) {
        keys.push_back(bench::elapsed<std::milli>([&] {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QString("a"));
            QCoreApplication::sendEvent(name, &press);
            settle(harness);
        }));
    }
    const std::string typed = model->ruleEditorDrafts().value()[draftCount / 2].name.str();
    if (view.listModel()->resetCount() != resetsBefore || typed.size() < static_cast<std::size_t>(keystrokes)) {
        std::fprintf(stderr, "A keystroke reset the list or did not reach the draft\n");
        return 1;
    }

    std::printf("Rules page with %d drafts, offscreen, %dx%d (load average before: %s)\n\n", draftCount,
                pageSize.width(), pageSize.height(), loadBefore.c_str());
    std::printf("| step | median ms | p99 ms | max ms | samples | budget ms |\n|---|---|---|---|---|---|\n");
    row("open (page built, list adaptor reset, first paint)", 100, std::move(open));
    row("  yardstick: reload (refreshRuleEditor, reset, list repaint)", std::nullopt, std::move(reload));
    row("scroll frame (a third of the list's height, repaint)", 16, std::move(frames), true);
    row("keystroke in the name field (update, one row, redraw)", 8, std::move(keys));
    std::printf("\nload average after: %s\n", bench::loadAverage().c_str());
    return 0;
}

CorvaGateComponentStatus component(CorvaGateProtectedComponent which, CorvaGateActivationState state,
                                   const char* bundleIdentifier) {
    CorvaGateComponentStatus status;
    status.component = which;
    status.state = state;
    status.detail = Text("Activated as a system service; the build the bundle carries is the one running.");
    status.bundleIdentifier = Text(bundleIdentifier);
    status.nextAction = CorvaGateNextAction{Text("Turn on protection"), Text("Enable the content filter.")};
    return status;
}

// Every label of the page's open sections, in order.
std::vector<std::string> texts(const DiagnosticsPage& page) {
    std::vector<std::string> all;
    for (auto which : {DiagnosticsPage::runtimeStatus, DiagnosticsPage::promptAgent, DiagnosticsPage::components,
                       DiagnosticsPage::setupChecklist}) {
        for (const DiagnosticsRow& row : page.rows(which)) all.insert(all.end(), row.texts.begin(), row.texts.end());
    }
    return all;
}

int diagnosticsRepublish() {
    using namespace std::chrono_literals;
    const std::string loadBefore = bench::loadAverage();
    const QSize pageSize = detailPaneSize();
    ViewModelHarness harness;
    std::filesystem::create_directories(harness.agentBundle());
    SharedContainerFileManager fileManager;
    fileManager.processInformation = &harness.process;
    // A running agent of this bundle that rewrites its status every second.
    harness.runningApplications.holdLock(
        *CorvaGatePromptEndpointStore::bridgeSessionsDirectoryURL(fileManager, harness.home.path()) /
            PromptAgentLauncherPort::agentLockFilename,
        harness.runningApplications.add("com.tovrel.CorvaGate.Agent", 4242, harness.agentBundle()));
    PromptAgentStatusStore statusStore(fileManager, harness.home.path());
    auto writeStatus = [&] {
        PromptAgentStatusSnapshot status;
        status.updatedAt = harness.clock.now();
        status.listenerReady = status.loopbackListenerReady = status.manifestPublished = true;
        status.statusText = "Listening.";
        statusStore.save(status);
    };
    writeStatus();
    CorvaGatePromptEndpointStore::save(
        CorvaGatePromptListenerRecord::fileRequestResponseRecord((harness.home.path() / "Requests").string(),
                                                                 (harness.home.path() / "Responses").string()),
        fileManager, harness.home.path());

    const auto model = harness.make();
    harness.coordinator->completeLoadUnknownTrafficMode(UnknownTrafficMode::alerting);
    harness.settle();
    harness.coordinator->completeRefresh();
    CorvaGateActivationSnapshot snapshot;
    snapshot.components = {component(CorvaGateProtectedComponent::flowFilter, CorvaGateActivationState::disabled,
                                     "com.tovrel.CorvaGate.FlowFilterExtension"),
                           component(CorvaGateProtectedComponent::processObserver, CorvaGateActivationState::running,
                                     "com.tovrel.CorvaGate.ProcessObserverExtension")};
    for (const char* id : {"install", "approve", "filter", "agent", "mode"}) {
        snapshot.manualSetupSteps.push_back(CorvaGateManualSetupStep{Text(id), Text(std::string("Step ") + id),
                                                                     Text("What this step asks of the administrator."),
                                                                     CorvaGateChecklistState::completed});
    }
    snapshot.lastEvent = Text("Enabled the CorvaGate content filter preference.");
    harness.coordinator->publish(snapshot);
    harness.settleProbes();

    // As the main window shows it: in the detail pane's vertical scroller at the window's minimum
    // size, its times read from the probe's clock.
    QScrollArea scroller;
    scroller.setFrameShape(QFrame::NoFrame);
    scroller.setWidgetResizable(true);
    scroller.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* page = new DiagnosticsPage(*model, [&] { return harness.clock.now(); });
    scroller.setWidget(page);
    scroller.resize(pageSize);
    scroller.show();
    for (auto which : {DiagnosticsPage::promptAgent, DiagnosticsPage::components, DiagnosticsPage::setupChecklist}) {
        page->section(which)->header()->click();
        page->section(which)->finishAnimation();
    }
    settle(harness);
    (void)scroller.grab();

    const int buildsBefore = page->widgetBuilds();
    const std::vector<std::string> textsBefore = texts(*page);
    std::vector<double> republish, repaint;
    for (int round = 0; round < republishes; ++round) {
        harness.executor.advance(1s);  // the readiness timer's tick asks for a probe
        harness.probeWorkers.runPending();
        republish.push_back(bench::elapsed<std::milli>([&] { settle(harness); }));
        repaint.push_back(bench::elapsed<std::milli>([&] { (void)scroller.grab(); }));
    }
    const int rebuilt = page->widgetBuilds() - buildsBefore;
    const bool changed = texts(*page) != textsBefore;
    std::vector<double> both(republish.size());
    for (std::size_t i = 0; i < both.size(); ++i) both[i] = republish[i] + repaint[i];

    std::printf(
        "\nDiagnostics page, every section open, seen %dx%d of its %d-pixel height (load average before: %s)\n\n",
        pageSize.width(), pageSize.height(), page->height(), loadBefore.c_str());
    std::printf("| step | median ms | p99 ms | max ms | samples | budget ms |\n|---|---|---|---|---|---|\n");
    row("republish (readiness and diagnostics published, texts set in place)", std::nullopt, std::move(republish));
    row("  drawing what the window shows of the page", std::nullopt, std::move(repaint));
    row("republish and drawing", 5, std::move(both));
    std::printf("\nwidgets rebuilt by %d republishes: %d; texts changed: %s\n", republishes, rebuilt,
                changed ? "yes" : "no");
    std::printf("load average after: %s\n", bench::loadAverage().c_str());
    if (rebuilt != 0 || !changed) {
        std::fprintf(stderr, "A republish of values rebuilt widgets or changed no text\n");
        return 1;
    }
    return 0;
}

// The content filter's preferences as the program keeps them, loaded from memory and saved through
// the program's client, whose encoding is measured; over no bus, where a document of this many rules
// never goes anyway.
class EncodingPreferenceStore final : public platform::FilterPreferenceStore {
public:
    explicit EncodingPreferenceStore(platform::Executor& main)
        : memory(main), client_(main, QDBusConnection(QStringLiteral("corvagate-bench-no-bus"))) {}

    void load(LoadCompletion completion) override { memory.load(std::move(completion)); }
    void save(platform::FilterPreferences preferences, SaveCompletion completion) override {
        client_.save(std::move(preferences), std::move(completion));
    }

    platform::FakeFilterPreferenceStore memory;

private:
    platform::FilterPreferencesClient client_;
};

// How long the main thread was held: the longest piece and all pieces, in milliseconds.
struct MainThreadHold {
    double longest = 0;
    double total = 0;
};

// Runs `start` on the main thread, then the main executor's tasks and Qt's events one at a time until
// `ended`, counting each task and each turn of the event loop that processed an event; waits between
// them while only workers have work. Nothing: it did not end within ten minutes.
std::optional<MainThreadHold> mainThreadHold(ViewModelHarness& harness, const std::function<void()>& start,
                                             const std::function<bool()>& ended) {
    MainThreadHold hold;
    const auto count = [&hold](double milliseconds) {
        hold.longest = std::max(hold.longest, milliseconds);
        hold.total += milliseconds;
    };
    count(bench::elapsed<std::milli>(start));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!ended()) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        bool ran = false;
        const double task = bench::elapsed<std::milli>([&] { ran = harness.executor.runOne(); });
        if (ran) {
            count(task);
            continue;
        }
        bool processed = false;
        const double events = bench::elapsed<std::milli>(
            [&] { processed = QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents); });
        if (processed) count(events);
        if (!processed && harness.executor.pendingCount() == 0 && !ended())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return hold;
}

int largeRuleSet() {
    const std::string loadBefore = bench::loadAverage();
    ViewModelHarness harness;
    // With a note each, as a set kept for years has them: the size the window met.
    std::vector<Rule> stored = StoredRuleMix::rules(largeRuleCount);
    for (Rule& rule : stored)
        rule.notes = Text(
            "Kept from an answered prompt and checked against the team's network policy; review it "
            "when the application changes its signer or the host its owner.");
    harness.ruleSnapshotStore().save(RuleSnapshotEnvelope{Timestamp{}, std::move(stored)});
    const auto fileSize = std::filesystem::file_size(*harness.ruleSnapshotStore().snapshotURL());

    // The configuration a sync stored while the rules were still few enough to mirror.
    EncodingPreferenceStore preferences(harness.executor);
    platform::FilterPreferences configured;
    configured.isEnabled = true;
    configured.providerConfiguration = platform::FilterProviderConfiguration{
        true, false, "com.tovrel.CorvaGate.FlowFilterExtension",
        CorvaGateFilterVendorConfiguration::mergedConfiguration(
            std::nullopt, "live", RuleSnapshotEnvelope{harness.clock.now(), StoredRuleMix::rules(configuredRuleCount)},
            UnknownTrafficMode::alerting, std::nullopt, harness.home.path().string(), std::nullopt, std::nullopt,
            false)};
    configured.localizedDescription = "CorvaGate Flow Filter";
    preferences.memory.setStored(configured);
    platform::FakeSystemExtensionService extensions(harness.executor);
    extensions.setInstalled("com.tovrel.CorvaGate.FlowFilterExtension", {});
    extensions.setInstalled("com.tovrel.CorvaGate.ProcessObserverExtension", {});

    AppShellViewModel::Services services = harness.services();
    services.ruleWorkers = &platform::OnDemandWorkerThreads::shared();
    services.makeActivationCoordinator = [&](const CorvaGateFeatureFlags& flags) {
        CorvaGateActivationCoordinator::Collaborators collaborators;
        collaborators.fileSystem = &harness.files;
        collaborators.mainBundleURL = harness.mainBundle();
        collaborators.clock = &harness.clock;
        collaborators.processInformation = &harness.process;
        return std::make_unique<ActivationCoordinatorAdapter>(
            harness.executor, std::make_unique<CorvaGateActivationCoordinator>(harness.executor, extensions,
                                                                               preferences, flags, collaborators));
    };
    auto model = AppShellViewModel::make(std::move(services));
    settle(harness);
    if (model->ruleEditorDrafts().value().size() != largeRuleCount) {
        std::fprintf(stderr, "The start-up load did not read %d rules: %s\n", largeRuleCount,
                     model->ruleSyncStatus().value().c_str());
        return 1;
    }

    const QSize pageSize = detailPaneSize();
    auto view = std::make_unique<CorvaGateRulesView>(*model);
    view->resize(pageSize);
    view->show();
    settle(harness);
    view->selectRow(largeRuleCount / 2);
    settle(harness);

    int syncEnds = 0;
    const SubscriptionToken syncStatus = model->ruleSyncStatus().subscribe([&](const auto&) { ++syncEnds; });
    std::vector<double> saveLongest, saveTotal, refreshLongest, refreshTotal;
    for (int round = 0; round < largeRounds; ++round) {
        const Uuid edited = model->ruleEditorDrafts().value()[static_cast<std::size_t>(round * 997)].id;
        model->updateDraft(edited,
                           [round](EditableRuleDraft& draft) { draft.notes = "edit " + std::to_string(round); });
        const int endsBefore = syncEnds;
        const auto save = mainThreadHold(
            harness, [&] { model->saveRuleEditorChanges(); }, [&] { return syncEnds > endsBefore; });
        if (!save || model->canSaveRuleEditorChanges() || !model->ruleSyncStatus().value().starts_with("The filter")) {
            std::fprintf(stderr, "The save did not end as one of this many rules does: %s / %s\n",
                         model->ruleEditorStatus().value().c_str(), model->ruleSyncStatus().value().c_str());
            return 1;
        }
        saveLongest.push_back(save->longest);
        saveTotal.push_back(save->total);

        const auto refresh = mainThreadHold(
            harness, [&] { model->refreshRuleEditor(); },
            [&] { return model->ruleEditorStatus().value() == "Reloaded the saved CorvaGate rules from disk."; });
        if (!refresh || model->ruleEditorDrafts().value().size() != largeRuleCount) {
            std::fprintf(stderr, "The refresh did not reload the rules: %s\n",
                         model->ruleEditorStatus().value().c_str());
            return 1;
        }
        refreshLongest.push_back(refresh->longest);
        refreshTotal.push_back(refresh->total);
    }

    std::printf("\nRules page with %d stored rules (%.1f MB), offscreen, %dx%d (load average before: %s)\n\n",
                largeRuleCount, static_cast<double>(fileSize) / 1e6, pageSize.width(), pageSize.height(),
                loadBefore.c_str());
    std::printf("| step | median ms | p99 ms | max ms | samples | budget ms |\n|---|---|---|---|---|---|\n");
    row("save: longest hold of the main thread", 100, std::move(saveLongest), true);
    row("  the main thread's whole part of the save", std::nullopt, std::move(saveTotal));
    row("refresh: longest hold of the main thread", 100, std::move(refreshLongest), true);
    row("  the main thread's whole part of the refresh", std::nullopt, std::move(refreshTotal));
    std::printf("\nload average after: %s\n", bench::loadAverage().c_str());
    view.reset();
    model.reset();
    settle(harness);
    return 0;
}

int run() {
    testing::ensureApplication();
    const int rules = rulesPage();
    const int diagnostics = diagnosticsRepublish();
    const int large = largeRuleSet();
    return rules != 0 ? rules : diagnostics != 0 ? diagnostics : large;
}

}  // namespace
}  // namespace corvagate

int main() { return corvagate::run(); }
