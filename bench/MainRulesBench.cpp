// What the main application's Rules editor costs with 10,000 stored rules of the realistic mix: a
// load of RuleSnapshot.json into summaries, drafts and their baseline; a save of one edited draft
// (every draft validated, the file re-read and merged under its lock, written and synced to disk);
// and canSaveRuleEditorChanges, which the Rules page reads on every redraw, both when nothing
// changed (every draft compared) and when the last draft changed.
//
// The view model runs on a manual executor with fakes of its services, on a temporary container
// on disk (TMPDIR); the load and the save are timed from the call until the view model shows their
// outcome, their work on the rule worker included (here it runs on the calling thread). Medians,
// 99th percentiles and maxima in milliseconds, with the machine's load.
// Beside the save stand its yardsticks: turning the drafts into rules, and the store writing the
// same document without the editor.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BenchFigures.hpp"
#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "CorvaGate/viewmodel/tests/ViewModelTestSupport.hpp"
#include "testing/StoredRuleMix.hpp"

namespace corvagate {
namespace {

constexpr int storedRuleCount = 10000;
constexpr int fileRounds = 30;
constexpr int redrawRounds = 300;

// The budget is judged by the median: on a shared machine the tail is other people's builds.
void row(const char* name, std::optional<double> budget, std::vector<double> samples) {
    const bench::Figures figures = bench::figuresOf(std::move(samples));
    std::string verdict = "-";
    if (budget) verdict = (figures.median <= *budget ? "within " : "OVER ") + std::to_string(static_cast<int>(*budget));
    std::printf("| %s | %.3f | %.3f | %.3f | %zu | %s |\n", name, figures.median, figures.p99, figures.max,
                figures.count, verdict.c_str());
}

int run() {
    const std::string loadBefore = bench::loadAverage();
    ViewModelHarness harness;
    harness.ruleSnapshotStore().save(RuleSnapshotEnvelope{Timestamp{}, StoredRuleMix::rules(storedRuleCount)});
    const auto model = harness.make();
    harness.coordinator->completeLoadUnknownTrafficMode(UnknownTrafficMode::alerting);
    harness.settle();
    harness.coordinator->completeRefresh();
    harness.settle();
    if (model->ruleEditorDrafts().value().size() != storedRuleCount) {
        std::fprintf(stderr, "The start-up load did not read %d rules: %s\n", storedRuleCount,
                     model->ruleSyncStatus().value().c_str());
        return 1;
    }

    std::vector<double> load, save, unchanged, changed;
    for (int round = 0; round < fileRounds; ++round) {
        load.push_back(bench::elapsed<std::milli>([&] {
            model->refreshInstalledRules();
            harness.settle();
        }));

        const Uuid edited = model->ruleEditorDrafts().value()[static_cast<std::size_t>(round * 97)].id;
        model->updateDraft(edited,
                           [round](EditableRuleDraft& draft) { draft.notes = "edit " + std::to_string(round); });
        save.push_back(bench::elapsed<std::milli>([&] {
            model->saveRuleEditorChanges();
            harness.settle();
        }));
        if (model->canSaveRuleEditorChanges() || model->installedRules().value().size() != storedRuleCount) {
            std::fprintf(stderr, "The save did not write the drafts: %s\n", model->ruleEditorStatus().value().c_str());
            return 1;
        }
        harness.settle();
        while (harness.coordinator->completeRuleSync()) harness.settle();
    }

    std::vector<double> convert, write, encode;
    const RuleSnapshotStore store = harness.ruleSnapshotStore();
    const RuleSnapshotEnvelope written = store.load();
    for (int round = 0; round < fileRounds; ++round) {
        convert.push_back(bench::elapsed<std::milli>([&] {
            const auto& drafts = model->ruleEditorDrafts().value();
            RuleList rules;
            rules.reserve(drafts.size());
            for (std::size_t i = 0; i < drafts.size(); ++i)
                rules.push_back(AppShellViewModel::makeRule(drafts[i], 1000 + static_cast<std::int64_t>(i)));
        }));
        encode.push_back(bench::elapsed<std::milli>([&] { (void)writeJsonPretty(toJson(written)); }));
        write.push_back(bench::elapsed<std::milli>([&] { store.save(written); }));
    }

    bool answer = false;
    for (int round = 0; round < redrawRounds; ++round)
        unchanged.push_back(bench::elapsed<std::milli>([&] { answer = model->canSaveRuleEditorChanges(); }));
    if (answer) return 1;
    const Uuid last = model->ruleEditorDrafts().value().back().id;
    model->updateDraft(last, [](EditableRuleDraft& draft) { draft.portText = "1"; });
    for (int round = 0; round < redrawRounds; ++round)
        changed.push_back(bench::elapsed<std::milli>([&] { answer = model->canSaveRuleEditorChanges(); }));
    if (!answer) return 1;

    std::printf("Rules editor with %d stored rules (load average before: %s)\n\n", storedRuleCount, loadBefore.c_str());
    std::printf("| step | median ms | p99 ms | max ms | samples | budget ms (median) |\n|---|---|---|---|---|---|\n");
    row("load (refreshInstalledRules)", 150, std::move(load));
    row("save (one draft edited: validate, merge, write, fsync)", 250, std::move(save));
    row("  of which: drafts to rules", std::nullopt, std::move(convert));
    row("  yardstick: encoding the document", std::nullopt, std::move(encode));
    row("  yardstick: the store's save alone (encode, write, fsync)", std::nullopt, std::move(write));
    row("canSaveRuleEditorChanges, nothing changed", 2, std::move(unchanged));
    row("canSaveRuleEditorChanges, last draft changed", 2, std::move(changed));
    std::printf("\nload average after: %s\n", bench::loadAverage().c_str());
    return 0;
}

}  // namespace
}  // namespace corvagate

int main() { return corvagate::run(); }
