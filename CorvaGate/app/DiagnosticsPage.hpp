#pragma once

// The Diagnostics page of the main window: the runtime state, every probe of the prompt agent, both
// protected components with their next step, the setup checklist and six actions.
//
// Each section's content is a list of plain rows computed from the view model; the widgets follow
// the rows. When a republish changes only values (the agent probe's every second), the texts are
// set in place; a section's widgets are rebuilt only when its rows change kind or label. A
// section's content exists only while it is open.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "CorvaGate/viewmodel/PromptAgentDiagnostics.hpp"
#include "design-system/Palette.hpp"
#include "foundation/Published.hpp"
#include "support-diagnostics/CorvaGateActivationSnapshot.hpp"

class QAbstractButton;
class QVBoxLayout;

namespace corvagate {

class CGLabel;
class CGSection;

namespace cg {
class WrappingLabel;
}

// One row of a section's content.
struct DiagnosticsRow {
    enum class Kind {
        keyValue,        // texts: label, value
        hairline,        // none
        warning,         // texts: the warning
        heading,         // texts: the heading
        monoText,        // texts: the text (selectable)
        caption,         // texts: the text
        componentBlock,  // texts: title, state title, detail, bundle id [, action title, action detail]
        checklistStep,   // texts: icon, title, detail, state title
    };
    Kind kind = Kind::hairline;
    std::vector<std::string> texts;
    bool mono = false;
    // componentBlock: the state's colour; checklistStep: the icon's.
    AdaptiveColor colour{};

    // Rows of the same shape are the same widgets with other texts.
    bool sameShape(const DiagnosticsRow& other) const;
    friend bool operator==(const DiagnosticsRow&, const DiagnosticsRow&) = default;
};

namespace diagnostics_rows {

using TimestampText = std::function<std::string(std::optional<Timestamp>)>;

DiagnosticsRow keyValue(std::string label, std::string value, bool mono = false);

std::vector<DiagnosticsRow> runtimeStatus(const std::string& modeTitle, const std::string& agentStatusTitle,
                                          std::optional<std::string_view> shadowDropWarning,
                                          const std::string& lastActivationEvent);
// The fifteen rows and two hairlines, each under its condition; the times as of `now`. While no agent
// holds this home's lock, what the status document says reads as stale, with its age.
std::vector<DiagnosticsRow> promptAgent(const PromptAgentDiagnostics& diagnostics, Timestamp now,
                                        const TimestampText& timestampText);
// One block per status, a hairline between two blocks by position (two statuses of one component
// share an id, so ids cannot tell the last block).
std::vector<DiagnosticsRow> components(const std::vector<CorvaGateComponentStatus>& statuses);
std::vector<DiagnosticsRow> setupChecklist(const std::string& summary,
                                           const std::vector<CorvaGateManualSetupStep>& steps);

}  // namespace diagnostics_rows

class DiagnosticsPage : public QWidget {
public:
    enum Section { runtimeStatus, promptAgent, components, setupChecklist };
    static constexpr int labelColumnWidth = 110;

    // `now` is read at every redraw; the system clock by default.
    explicit DiagnosticsPage(AppShellViewModel& model, std::function<Timestamp()> now = {}, QWidget* parent = nullptr);

    CGSection* section(Section which) const { return sections_[which]; }
    QAbstractButton* installButton() const { return buttons_[0]; }
    QAbstractButton* systemSettingsButton() const { return buttons_[1]; }
    QAbstractButton* enableButton() const { return buttons_[2]; }
    QAbstractButton* disableButton() const { return buttons_[3]; }
    QAbstractButton* refreshButton() const { return buttons_[4]; }
    QAbstractButton* exportButton() const { return buttons_[5]; }

    // The rows each section shows now (empty while it is closed).
    const std::vector<DiagnosticsRow>& rows(Section which) const { return shown_[which].rows; }
    // Widgets made since construction: a republish of values only adds none.
    int widgetBuilds() const { return widgetBuilds_; }

    // Recomputes every text (the times as of now) and updates the widgets.
    void refresh();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Shown {
        std::vector<DiagnosticsRow> rows;
        // Per row, the labels whose texts follow the row's texts, in order.
        std::vector<std::vector<cg::WrappingLabel*>> labels;
        std::vector<QWidget*> widgets;
    };

    std::vector<DiagnosticsRow> computeRows(Section which) const;
    void show(Section which);
    QWidget* buildRow(const DiagnosticsRow& row, std::vector<cg::WrappingLabel*>& labels, QWidget* parent);

    AppShellViewModel& model_;
    std::function<Timestamp()> now_;
    CGLabel* summary_;
    std::array<CGSection*, 4> sections_{};
    std::array<Shown, 4> shown_{};
    std::array<QAbstractButton*, 6> buttons_{};
    int widgetBuilds_ = 0;
    std::vector<SubscriptionToken> subscriptions_;
};

}  // namespace corvagate
