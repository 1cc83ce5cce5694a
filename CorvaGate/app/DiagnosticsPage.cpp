/*
 * Turns view model values into lists of plain rows and keeps the widgets of four collapsible
 * sections in step with them. The functions in `diagnostics_rows` build the rows without touching
 * a widget; `show` compares a fresh list with the one last shown and either sets texts in place or
 * has `buildRow` make the section's widgets again. A publication from the model leads to
 * `refresh`, which goes through the four sections and then three buttons, while a click on a
 * section header goes straight to `show` for that section. The rows, labels and widgets kept in
 * `shown_` match by index, and the in-place update relies on that.
 */
#include "CorvaGate/app/DiagnosticsPage.hpp"

#include <utility>

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "CorvaGate/app/SystemSettingsButton.hpp"
#include "design-system/CGButtons.hpp"
#include "design-system/CGCard.hpp"
#include "design-system/CGLabel.hpp"
#include "design-system/CGSection.hpp"
#include "design-system/CGShapes.hpp"
#include "design-system/CGSymbols.hpp"
#include "design-system/CGTheme.hpp"
#include "design-system/CGViewParts.hpp"
#include "design-system/StatusStyle.hpp"
#include "foundation/LinuxCounterparts.hpp"

namespace corvagate {

namespace {

// The length is passed along, so the view need not end in a null byte.
QString qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// A label that wraps and takes the height of its lines, also when the page is short of room.
cg::WrappingLabel* wrapping(std::string_view text, const FontSpec& font, const AdaptiveColor& colour, QWidget* parent,
                            bool selectable = false) {
    auto* label = new cg::WrappingLabel(std::string(text), font, colour, cg::WrappingLabel::anyNumberOfLines, parent);
    if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// The layout installs itself on `owner`, which must not have one yet. The margins are zeroed
// because Qt would otherwise add the style's own around each nested row.
QHBoxLayout* row(QWidget* owner, int spacing, Qt::Alignment alignment = Qt::AlignVCenter) {
    auto* layout = new QHBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    layout->setAlignment(alignment);
    return layout;
}

// The one margin applies to all four sides: the page itself uses 24, the nested columns 0.
QVBoxLayout* column(QWidget* owner, int spacing, int margin = 0) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(spacing);
    return layout;
}

// A missing file gives "Missing at " and its path, and the time is not looked at. For an existing
// file the optional time is handed on as it is, so the wording for an unknown time is up to
// `timestampText`.
std::string fileText(bool exists, const std::string& path, const std::optional<Timestamp>& modifiedAt,
                     const diagnostics_rows::TimestampText& timestampText) {
    if (!exists) return "Missing at " + path;
    return path + " (modified " + timestampText(modifiedAt) + ")";
}

// Null stands for both an absent and an empty text, so callers need one test. The pointer refers
// to the text inside the argument and must not outlive it; the callers here copy the string at
// once.
const std::string* presentText(const std::optional<Text>& text) {
    return text && !text->str().empty() ? &text->str() : nullptr;
}

}  // namespace

// The number of texts tells a component block with a next action (six) from one without (four).
// The label counts as shape because `buildRow` picks the value's font once: if "Session" goes as
// "Endpoint Error" comes, the row count stays the same, but a text set in place would keep the
// monospaced font. `mono` needs no test of its own, since each label is always built with the same
// setting.
bool DiagnosticsRow::sameShape(const DiagnosticsRow& other) const {
    if (kind != other.kind || texts.size() != other.texts.size()) return false;
    return kind != Kind::keyValue || texts[0] == other.texts[0];
}

namespace diagnostics_rows {

DiagnosticsRow keyValue(std::string label, std::string value, bool mono) {
    return {DiagnosticsRow::Kind::keyValue, {std::move(label), std::move(value)}, mono, {}};
}

std::vector<DiagnosticsRow> runtimeStatus(const std::string& modeTitle, const std::string& agentStatusTitle,
                                          std::optional<std::string_view> shadowDropWarning,
                                          const std::string& lastActivationEvent) {
    using Kind = DiagnosticsRow::Kind;
    // There are five rows, or six with the warning. Its coming or going therefore changes the row
    // count, and `show` rebuilds the section instead of updating it.
    std::vector<DiagnosticsRow> rows{keyValue("Current Mode", modeTitle), keyValue("Prompt Agent", agentStatusTitle)};
    if (shadowDropWarning) rows.push_back({Kind::warning, {std::string(*shadowDropWarning)}, false, {}});
    rows.push_back({Kind::hairline, {}, false, {}});
    rows.push_back({Kind::heading, {"Latest Event"}, false, {}});
    rows.push_back({Kind::monoText, {lastActivationEvent}, true, {}});
    return rows;
}

std::vector<DiagnosticsRow> promptAgent(const PromptAgentDiagnostics& d, Timestamp now,
                                        const TimestampText& timestampText) {
    const DiagnosticsRow hairline{DiagnosticsRow::Kind::hairline, {}, false, {}};
    const auto& snapshot = d.statusSnapshot;
    const std::optional<std::string> stale = d.staleStatusText(now);
    std::string snapshotText = "Missing";
    // Staleness comes first: an old snapshot may still carry a confident status text, which must
    // not be shown as current. The error is used only when there is neither a stale text nor a
    // snapshot.
    if (stale) {
        snapshotText = *stale;
    } else if (snapshot) {
        snapshotText = snapshot->statusText.str();
    } else if (d.statusSnapshotError) {
        snapshotText = *d.statusSnapshotError;
    }
    // A stale document overrides its own ready flags, so a listener last reported as ready shows
    // the stale text and not "Ready". With no snapshot the callers pass false, which reads as
    // "Waiting".
    const auto listener = [&](bool ready) -> std::string {
        if (stale) return *stale;
        return ready ? "Ready" : "Waiting";
    };
    // These ten rows are there in every state. With the hairline and "Transport" below, the
    // shortest list has twelve rows; each optional row that appears or goes changes the count and
    // so causes a rebuild.
    std::vector<DiagnosticsRow> rows{
        keyValue("Summary", d.summary(now)),
        keyValue("Running Helpers", d.runningHelperSummary()),
        keyValue("Status Snapshot", snapshotText),
        keyValue("Status Age", d.statusSnapshotAgeSummary(now)),
        keyValue("File Bridge", listener(snapshot && snapshot->listenerReady)),
        keyValue("Loopback", listener(snapshot && snapshot->loopbackListenerReady)),
        hairline,
        keyValue("Helper Bundle", d.helperBundleExists ? d.helperBundlePath : "Missing", true),
        keyValue("Status File", fileText(d.statusFileExists, d.statusFilePath, d.statusFileModifiedAt, timestampText),
                 true),
        keyValue("Endpoint File",
                 fileText(d.endpointFileExists, d.endpointPath, d.endpointFileModifiedAt, timestampText), true),
    };
    const auto& record = d.endpointRecord;
    if (record) {
        if (const std::string* path = presentText(record->requestsDirectoryPath)) {
            rows.push_back(keyValue("Requests Dir", *path, true));
        }
        if (const std::string* path = presentText(record->responsesDirectoryPath)) {
            rows.push_back(keyValue("Responses Dir", *path, true));
        }
    }
    // This divider does not depend on the endpoint record, so "Transport" stays set apart even
    // when both directory rows are left out.
    rows.push_back(hairline);
    rows.push_back(keyValue("Transport", d.endpointTransportSummary()));
    if (record) {
        if (const std::string* session = presentText(record->sessionIdentifier)) {
            rows.push_back(keyValue("Session", *session, true));
        }
    }
    if (d.endpointError) rows.push_back(keyValue("Endpoint Error", *d.endpointError));
    // The error gets a row of its own because "Status Snapshot" above shows it only when no stale
    // text or snapshot takes its place.
    if (d.statusSnapshotError) rows.push_back(keyValue("Status Error", *d.statusSnapshotError));
    return rows;
}

std::vector<DiagnosticsRow> components(const std::vector<CorvaGateComponentStatus>& statuses) {
    // Two statuses give three rows, block, hairline, block; an empty list gives no rows.
    std::vector<DiagnosticsRow> rows;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        const CorvaGateComponentStatus& status = statuses[i];
        if (i > 0) rows.push_back({DiagnosticsRow::Kind::hairline, {}, false, {}});
        // The order of the texts is a contract with `buildRow`, which reads them by index: title,
        // state, detail, bundle identifier.
        DiagnosticsRow block{DiagnosticsRow::Kind::componentBlock,
                             {std::string(title(status.component)), std::string(stateTitle(status)),
                              status.detail.str(), status.bundleIdentifier.str()},
                             false,
                             statusColor(status.state)};
        // Both texts are added or neither, so a block has four or six. `buildRow` relies on this
        // when it reads indices 4 and 5 after testing only for more than four.
        if (status.nextAction) {
            block.texts.push_back(status.nextAction->title.str());
            block.texts.push_back(status.nextAction->detail.str());
        }
        rows.push_back(std::move(block));
    }
    return rows;
}

std::vector<DiagnosticsRow> setupChecklist(const std::string& summary,
                                           const std::vector<CorvaGateManualSetupStep>& steps) {
    // The summary is row 0 even without steps, so an open checklist is never empty.
    std::vector<DiagnosticsRow> rows{{DiagnosticsRow::Kind::caption, {summary}, false, {}}};
    for (const CorvaGateManualSetupStep& step : steps) {
        // Text 0 is the name of a symbol and not something to read: it goes to the step's symbol
        // box, never to a label.
        rows.push_back(
            {DiagnosticsRow::Kind::checklistStep,
             {std::string(statusIcon(step.state)), step.title.str(), step.detail.str(), std::string(title(step.state))},
             false,
             statusColor(step.state)});
    }
    return rows;
}

}  // namespace diagnostics_rows

DiagnosticsPage::DiagnosticsPage(AppShellViewModel& model, std::function<Timestamp()> now, QWidget* parent)
    : QWidget(parent), model_(model), now_(std::move(now)) {
    // `computeRows` calls `now_` without a test, and calling an empty `std::function` throws, so
    // the default has to be in place before the first refresh.
    if (!now_) now_ = [] { return platform::SystemClock::shared().now(); };
    setObjectName("DiagnosticsPage");
    auto* page = column(this, 16, 24);

    auto* header = new QWidget(this);
    auto* headerColumn = column(header, 4);
    headerColumn->addWidget(new CGLabel(tr("Diagnostics"), Font::cgDisplay(), Color::cgText1(), header));
    summary_ = wrapping(AppShellViewModel::diagnosticsSummary(), Font::cgBody(), Color::cgText2(), header);
    headerColumn->addWidget(summary_);
    page->addWidget(header);

    // The titles stand in the order of the `Section` enum: the loop index picks the title, the
    // slot in `sections_` and the section that a click shows. A change of order in one place must
    // be made in the other.
    const std::array<const char*, 4> titles{"Runtime Status", "Prompt Agent", "Components", "Setup Checklist"};
    for (int i = 0; i < 4; ++i) {
        auto* section = new CGSection(titles[static_cast<std::size_t>(i)], i == runtimeStatus, this);
        sections_[static_cast<std::size_t>(i)] = section;
        section->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
        page->addWidget(section);
        // Connected after the section's own handler: the flag has turned when this runs.
        connect(section->header(), &QAbstractButton::clicked, this, [this, i] { show(static_cast<Section>(i)); });
    }

    auto* actions = new CGCard(this);
    actions->addContent(new CGLabel(tr("Actions"), Font::cgHeading2(), Color::cgText1(), actions));
    // The order is fixed by the accessors in the header, where `installButton` is index 0 and
    // `exportButton` is index 5. Moving a caption without them would put the wrong action behind
    // it.
    const std::array<QString, 6> captions{
        tr("Install Extensions"), QString::fromStdString(withLinuxCounterparts("System Settings")),
        tr("Enable Protection"),  tr("Disable Protection"),
        tr("Refresh Status"),     tr("Export Bundle")};
    for (int line = 0; line < 2; ++line) {
        auto* buttons = new QWidget(actions);
        auto* layout = row(buttons, 8);
        for (int i = line * 3; i < line * 3 + 3; ++i) {
            const auto index = static_cast<std::size_t>(i);
            QAbstractButton* button =
                (i == 0 || i == 2)
                    ? static_cast<QAbstractButton*>(new CGAccentButton(captions[index], {}, false, buttons))
                    : new CGGhostButton(captions[index], {}, buttons);
            buttons_[index] = button;
            layout->addWidget(button);
        }
        layout->addStretch(1);
        actions->addContent(buttons);
    }
    // The accessors read `buttons_`, so the connections can be made only after the loop above has
    // filled it. With the page as context, they end when it is destroyed.
    connect(installButton(), &QAbstractButton::clicked, this, [this] { model_.activateExtensions(); });
    connectSystemSettingsButton(systemSettingsButton(), model_);
    connect(enableButton(), &QAbstractButton::clicked, this, [this] { model_.enableContentFilter(); });
    connect(disableButton(), &QAbstractButton::clicked, this, [this] { model_.disableContentFilter(); });
    connect(refreshButton(), &QAbstractButton::clicked, this, [this] { model_.refreshDiagnostics(); });
    connect(exportButton(), &QAbstractButton::clicked, this, [this] { model_.exportSupportBundle(); });
    page->addWidget(actions);
    // The stretch takes the spare height, while the sections above are held to at most their size
    // hint.
    page->addStretch(1);

    // The published value is ignored and the model is read again as a whole. This lets one generic
    // callback serve five subscriptions whatever their value types.
    auto onChange = [this](const auto&) { refresh(); };
    subscriptions_.push_back(model_.appliedUnknownTrafficMode().subscribe(onChange));
    subscriptions_.push_back(model_.selectedUnknownTrafficMode().subscribe(onChange));
    subscriptions_.push_back(model_.promptAgentReadiness().subscribe(onChange));
    subscriptions_.push_back(model_.promptAgentDiagnostics().subscribe(onChange));
    subscriptions_.push_back(model_.activationSnapshot().subscribe(onChange));
    // The first fill. It has to follow the making of sections and buttons, whose pointers
    // `refresh` uses without a test.
    refresh();
}

std::vector<DiagnosticsRow> DiagnosticsPage::computeRows(Section which) const {
    switch (which) {
        case runtimeStatus:
            return diagnostics_rows::runtimeStatus(model_.visibleOverviewUnknownTrafficModeTitle(),
                                                   std::string(model_.promptAgentReadiness().value().statusTitle()),
                                                   model_.shadowPromptDropDiagnosticText(),
                                                   model_.lastActivationEvent());
        case promptAgent:
            // The clock is read on each call, so ages and staleness move on even when the
            // diagnostics themselves have not changed.
            return diagnostics_rows::promptAgent(
                model_.promptAgentDiagnostics().value(), now_(),
                [this](std::optional<Timestamp> date) { return model_.promptAgentDiagnosticsTimestamp(date); });
        case components:
            return diagnostics_rows::components(model_.componentStatuses());
        case setupChecklist:
            return diagnostics_rows::setupChecklist(model_.checklistSummary(),
                                                    model_.activationSnapshot().value().manualSetupSteps);
    }
    // Reached only with a value outside the enum, as the switch covers all four sections.
    return {};
}

void DiagnosticsPage::refresh() {
    // Closed sections are visited too, but `show` computes no rows for them, so they cost next to
    // nothing.
    for (int i = 0; i < 4; ++i) show(static_cast<Section>(i));
    installButton()->setEnabled(model_.canInstallExtensions());
    enableButton()->setEnabled(model_.canEnableContentFilter());
    disableButton()->setEnabled(model_.canDisableContentFilter());
}

void DiagnosticsPage::show(Section which) {
    const auto index = static_cast<std::size_t>(which);
    CGSection* section = sections_[index];
    Shown& shown = shown_[index];
    // A closed section counts as one with no rows. Closing one that showed five rows compares 0
    // with 5 and takes the rebuild path, which deletes the widgets and makes none; while it stays
    // closed, 0 equals 0 and nothing happens.
    std::vector<DiagnosticsRow> rows = section->isExpanded() ? computeRows(which) : std::vector<DiagnosticsRow>{};

    // The sizes are compared first, which keeps the index into `shown.rows` within range. One row
    // of another shape is enough to rebuild the whole section.
    bool sameShape = rows.size() == shown.rows.size();
    for (std::size_t i = 0; sameShape && i < rows.size(); ++i) sameShape = rows[i].sameShape(shown.rows[i]);
    if (sameShape) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i] == shown.rows[i]) continue;
            const auto& labels = shown.labels[i];
            // Label `t` shows text `t`. A null label marks a text that is not shown as words, and
            // the double bound covers rows with fewer labels than texts, such as a hairline with
            // none.
            for (std::size_t t = 0; t < labels.size() && t < rows[i].texts.size(); ++t) {
                const QString text = qt(rows[i].texts[t]);
                if (labels[t] && labels[t]->text() != text) labels[t]->setText(text);
            }
            // Only the state's dot and a step's icon follow the row: the next-action box and its arrow
            // keep their own colours and symbol.
            if (!(rows[i].colour == shown.rows[i].colour) || rows[i].texts != shown.rows[i].texts) {
                // The dot is looked up by name and is absent in rows other than component blocks,
                // hence the test for null.
                if (auto* dot = shown.widgets[i]->findChild<cg::FilledBox*>("StateDot")) dot->setFill(rows[i].colour);
                if (rows[i].kind == DiagnosticsRow::Kind::checklistStep) {
                    // No test for null here: `buildRow` gives each checklist step exactly one
                    // symbol box.
                    shown.widgets[i]->findChild<cg::SymbolBox*>()->setSymbol(rows[i].texts[0], rows[i].colour);
                }
            }
        }
        shown.rows = std::move(rows);
        return;
    }

    // Deleting a widget also takes it out of its parent and layout, so no separate removal is
    // needed. The record is cleared right after, so that no pointer to a deleted widget stays in
    // it.
    for (QWidget* widget : shown.widgets) delete widget;
    shown = Shown{};
    // One widget and one list of labels are added for each row, hairlines included, which keeps
    // the indices of the three vectors equal.
    for (const DiagnosticsRow& entry : rows) {
        std::vector<cg::WrappingLabel*> labels;
        QWidget* widget = buildRow(entry, labels, section->contentArea());
        section->addContent(widget);
        shown.widgets.push_back(widget);
        shown.labels.push_back(std::move(labels));
    }
    // Moved only now because the loop reads its entries from `rows`. The stored list is what the
    // next call compares with.
    shown.rows = std::move(rows);
}

// Makes the widget for one row, owned by `parent`. The labels must be added in the order of the
// row's texts, because `show` later pairs the two by position; a new text in the middle of a row
// needs its label, or a null, at the same place.
QWidget* DiagnosticsPage::buildRow(const DiagnosticsRow& entry, std::vector<cg::WrappingLabel*>& labels,
                                   QWidget* parent) {
    using Kind = DiagnosticsRow::Kind;
    ++widgetBuilds_;
    auto label = [&](std::size_t text, const FontSpec& font, const AdaptiveColor& colour, QWidget* owner,
                     bool selectable = false) {
        auto* made = wrapping(entry.texts[text], font, colour, owner, selectable);
        labels.push_back(made);
        return made;
    };
    auto* widget = new QWidget(parent);
    // Spare height goes below the last card, never between rows.
    widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    switch (entry.kind) {
        case Kind::keyValue: {
            auto* layout = row(widget, 8, Qt::AlignTop);
            // The fixed width lines the values up in one column: with 110 for the key and a
            // spacing of 8, each value starts 118 pixels from the row's edge.
            auto* key = label(0, Font::cgCaption(), Color::cgText3(), widget);
            key->setWordWrap(false);
            key->setFixedWidth(labelColumnWidth);
            key->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
            layout->addWidget(key, 0, Qt::AlignTop);
            auto* value =
                label(1, entry.mono ? Font::cgCaptionMono() : Font::cgCaption(), Color::cgText2(), widget, true);
            // Long paths and errors break anywhere rather than widen the window.
            value->setMinimumWidth(1);
            layout->addWidget(value, 1, Qt::AlignTop);
            break;
        }
        case Kind::hairline:
            // The plain widget made above is already a child of the content area and would stay
            // there unused, so it is deleted before the line replaces it.
            delete widget;
            widget = new cg::FilledBox(Color::cgBorder(), parent);
            widget->setFixedHeight(1);
            widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            break;
        case Kind::warning: {
            auto* layout = row(widget, 6);
            layout->addWidget(new cg::SymbolBox("exclamationmark.triangle", 14, Color::cgAmber(), widget));
            layout->addWidget(label(0, Font::cgCaption(), Color::cgAmber(), widget), 1);
            break;
        }
        case Kind::heading:
            column(widget, 0)->addWidget(label(0, Font::cgHeading3(), Color::cgText1(), widget));
            break;
        case Kind::monoText:
            column(widget, 0)->addWidget(label(0, Font::cgCaptionMono(), Color::cgText2(), widget, true));
            break;
        case Kind::caption:
            column(widget, 0)->addWidget(label(0, Font::cgCaption(), Color::cgText2(), widget));
            break;
        case Kind::componentBlock: {
            auto* block = column(widget, 6);
            auto* header = new QWidget(widget);
            auto* headerRow = row(header, 8);
            auto* dot = new cg::FilledBox(entry.colour, header, 4);
            // `show` finds the dot by this name to recolour it. The type alone would not do,
            // because the next-action box is a `FilledBox` too.
            dot->setObjectName("StateDot");
            dot->setFixedSize(8, 8);
            headerRow->addWidget(dot);
            auto* name = label(0, Font::cgHeading3(), Color::cgText1(), header);
            name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
            headerRow->addWidget(name);
            headerRow->addStretch(1);
            auto* state = label(1, Font::cgCaption(), Color::cgText2(), header);
            // The state stays on one line at its natural width, and the stretch before it pushes
            // it to the far edge.
            state->setWordWrap(false);
            state->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
            headerRow->addWidget(state);
            block->addWidget(header);
            block->addWidget(label(2, Font::cgCaption(), Color::cgText2(), widget));
            block->addWidget(label(3, Font::cgCaptionMono(), Color::cgText3(), widget));
            // The box is never added or removed in place: a next action that appears takes the
            // texts from four to six, which is another shape and leads to a rebuild.
            if (entry.texts.size() > 4) {
                // Advice, not a control: a tinted box with an arrow looked like a button that did nothing.
                auto* box = new cg::FilledBox(Color::clear(), widget, 6);
                box->setObjectName("NextActionBox");
                auto* boxRow = row(box, 6);
                // Replaces the zero margins set by `row`. The left one stays 0, so the icon starts
                // flush with the texts above.
                boxRow->setContentsMargins(0, 4, 8, 4);
                boxRow->addWidget(new cg::SymbolBox("info.circle", 13, Color::cgText3(), box), 0, Qt::AlignTop);
                auto* texts = new QWidget(box);
                auto* textColumn = column(texts, 2);
                textColumn->addWidget(label(4, Font::cgCaption(), Color::cgText1(), texts));
                textColumn->addWidget(label(5, Font::cgCaption(), Color::cgText2(), texts));
                boxRow->addWidget(texts, 1);
                block->addWidget(box);
            }
            break;
        }
        case Kind::checklistStep: {
            auto* layout = row(widget, 10);
            auto* iconColumn = new QWidget(widget);
            // Symbols may differ in width; the fixed column makes every title start at 30 pixels,
            // 20 for the icon and 10 of spacing.
            iconColumn->setFixedWidth(20);
            auto* iconLayout = row(iconColumn, 0);
            iconLayout->addWidget(new cg::SymbolBox(entry.texts[0], 13, entry.colour, iconColumn), 0, Qt::AlignCenter);
            layout->addWidget(iconColumn);
            // The null holds place 0, so that the title remains label 1 and matches text 1.
            labels.push_back(nullptr);  // the icon follows the row's colour and name
            auto* texts = new QWidget(widget);
            auto* textColumn = column(texts, 1);
            textColumn->addWidget(label(1, Font::cgBody(), Color::cgText1(), texts));
            textColumn->addWidget(label(2, Font::cgCaption(), Color::cgText2(), texts));
            layout->addWidget(texts, 1);
            auto* state = label(3, Font::cgCaption(), Color::cgText2(), widget);
            state->setWordWrap(false);
            state->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
            layout->addWidget(state);
            break;
        }
    }
    return widget;
}

void DiagnosticsPage::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The colour is looked up at each paint and not stored, so a repaint is enough to pick up a
    // changed one.
    painter.fillRect(rect(), cg::color(Color::cgBg(), this));
}

}  // namespace corvagate
