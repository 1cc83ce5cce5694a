// What the main application's Rules page costs on screen with 10,000 drafts, on Qt's offscreen
// platform at the window's minimum size:
// - opening the page: the list adaptor's reset and the first paint of the whole page;
// - every frame of a scroll through the whole list, a third of the list's height at a time: the
//   scroll and the repaint of the list;
// - a keystroke in the name field of a draft in the middle: the draft updated through the view
//   model, the one row repainted, and the page's redraw, which reads canSaveRuleEditorChanges again.
// A field edit must never reset the list; the program fails if one does.
// Medians, 99th percentiles and maxima in milliseconds, with the machine's load.

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QScrollBar>

#include "BenchFigures.hpp"
#include "CorvaGate/app/ContentView.hpp"
#include "CorvaGate/app/CorvaGateRulesView.hpp"
#include "CorvaGate/app/RuleDraftForm.hpp"
#include "CorvaGate/app/RuleDraftListModel.hpp"
#include "CorvaGate/viewmodel/tests/ViewModelTestSupport.hpp"
#include "design-system/tests/DesignSystemTestSupport.hpp"
#include "testing/StoredRuleMix.hpp"

namespace corvagate {
namespace {

constexpr int draftCount = 10000;
constexpr int openRounds = 10;
constexpr int keystrokes = 200;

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

void settle(ViewModelHarness& harness) {
    harness.settle();
    QCoreApplication::processEvents();
}

int run() {
    testing::ensureApplication();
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
    const QSize pageSize(ContentView::minimumContentWidth - ContentView::sidebarWidth - 1,
                         ContentView::minimumContentHeight);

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

}  // namespace
}  // namespace corvagate

int main() { return corvagate::run(); }
