/*
 * Builds a page of cards once and then keeps it current from snapshots of the view model. A change
 * in a subscribed value calls refresh(), which copies what the page shows into an OverviewState
 * and passes it to display(); that returns at once if the state equals the one last shown.
 * Otherwise small helpers write the texts and colours that differ, and fitRows() adds or drops
 * rows at the end of a list, so the other widgets stay. Buttons call operations of the model, and
 * what these change comes back by the same path. The build functions must all run before the first
 * refresh, because display() uses the widgets they create.
 */
#include "CorvaGate/app/OverviewPage.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include <QHBoxLayout>
#include <QPainter>
#include <QRadialGradient>
#include <QVBoxLayout>

#include "CorvaGate/app/QtText.hpp"
#include "CorvaGate/app/SystemSettingsButton.hpp"
#include "design-system/CGButtons.hpp"
#include "design-system/CGCard.hpp"
#include "design-system/CGLabel.hpp"
#include "design-system/CGSelectionChip.hpp"
#include "design-system/CGStatusPill.hpp"
#include "design-system/CGTheme.hpp"
#include "design-system/CGViewParts.hpp"
#include "design-system/StatusStyle.hpp"
#include "foundation/LinuxCounterparts.hpp"

namespace corvagate {

namespace {

// A mode's position here is also the position of its chip in chips_. Building, selecting and
// looking up a chip all rely on this one order.
constexpr std::array<UnknownTrafficMode, 3> chipModes{UnknownTrafficMode::alerting, UnknownTrafficMode::permissive,
                                                      UnknownTrafficMode::blocking};
// A row's spacing where the layout names none.
constexpr int defaultSpacing = 8;
// title-2 in the monospaced design, bold.
const FontSpec counterFont{17, CGFontWeight::bold, CGFontDesign::monospaced};

// A filled circle in a state's colour with a soft glow around it, drawn inside the widget.
class GlowDot final : public QWidget {
public:
    static constexpr double diameter = 8;
    static constexpr double glow = 3;

    explicit GlowDot(QWidget* parent) : QWidget(parent) {
        // 8 + 2 * 3 = 14 pixels a side, so the halo, with its radius of 4 + 3 = 7, just fits
        // inside the widget.
        const int side = static_cast<int>(diameter + 2 * glow);
        setFixedSize(side, side);
    }
    void setColour(const AdaptiveColor& colour) {
        // Setting the same colour again costs no repaint.
        if (colour == colour_) return;
        colour_ = colour;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // Taken from a QRectF because the centre must be exact: for a side of 14 it gives 7, where
        // the integer QRect::center() would give 6 and push the halo over the edge.
        const QPointF centre = QRectF(rect()).center();
        const double radius = diameter / 2;
        QRadialGradient halo(centre, radius + glow);
        QColor haloColour = cg::color(colour_.withOpacity(0.4), this);
        // The stop lies at 4 / 7, about 0.57, which is the rim of the dot. The halo has 40 per
        // cent of the colour's opacity up to there and fades to nothing at its outer edge. The
        // last stop is the same colour with alpha 0, so the hue holds through the fade.
        halo.setColorAt(radius / (radius + glow), haloColour);
        haloColour.setAlphaF(0);
        halo.setColorAt(1, haloColour);
        painter.setBrush(halo);
        painter.drawEllipse(centre, radius + glow, radius + glow);
        // Drawn after the halo, so that the full colour covers its inner part.
        painter.setBrush(cg::color(colour_, this));
        painter.drawEllipse(centre, radius, radius);
    }

private:
    // Transparent until the first setColour(), so a new dot shows nothing.
    AdaptiveColor colour_ = Color::clear();
};

// Both parts are needed to fill a row: its children are created with `widget` as their parent and
// placed through `layout`.
struct Line {
    QWidget* widget;
    QHBoxLayout* layout;
};

// A row across the whole width of its card.
Line line(QWidget* parent, int spacing) {
    auto* widget = new QWidget(parent);
    widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* layout = new QHBoxLayout(widget);
    // A new layout on a widget brings the style's own margins, which would indent every nested
    // row. With zero, the distances are those the card and the caller set.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return {widget, layout};
}

// Puts the layout on a widget that exists already, and leaves that widget's size policy to the
// caller.
QVBoxLayout* column(QWidget* owner, int spacing) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// A column of rows that a list fills; the whole width of its card.
QVBoxLayout* list(QWidget* parent, int spacing) {
    auto* widget = new QWidget(parent);
    widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Only the layout is returned. The container is reached through its parentWidget(): to add it
    // to the card, to make it the parent of new rows, and to hide the whole list.
    return column(widget, spacing);
}

CGLabel* oneLine(const FontSpec& font, const AdaptiveColor& colour, QWidget* parent) {
    auto* label = new CGLabel({}, font, colour, parent);
    cg::keepOnOneLine(label);
    return label;
}

cg::WrappingLabel* wrapping(const FontSpec& font, const AdaptiveColor& colour, int maximumLines, QWidget* parent) {
    return new cg::WrappingLabel({}, font, colour, maximumLines, parent);
}

CGLabel* heading(const QString& title, QWidget* parent) {
    return new CGLabel(title, Font::cgHeading2(), Color::cgText1(), parent);
}

// An amber warning: the symbol, then the text wrapped beside it.
Line warningRow(const std::string& symbol, cg::WrappingLabel*& text, QWidget* parent) {
    // The label goes out through `text`, so that later warnings can be written into it; the
    // returned row, with symbol and text together, is what the caller places.
    Line row = line(parent, 6);
    row.layout->addWidget(new cg::SymbolBox(symbol, Font::cgCaption().size, Color::cgAmber(), row.widget));
    text = wrapping(Font::cgCaption(), Color::cgAmber(), 4, row.widget);
    row.layout->addWidget(text, 1);
    return row;
}

void setText(CGLabel* label, const std::string& text) {
    // Compared after conversion, so a refresh caused by some other value leaves a label that
    // already shows this text untouched.
    const QString shown = qt(text);
    if (label->text() != shown) label->setText(shown);
}

// The wrapping label fits its height to the new text.
void setText(cg::WrappingLabel* label, const std::string& text) {
    const QString shown = qt(text);
    if (label->text() != shown) label->setText(shown);
}

// A label keeps its text's line breaks even without wrapping: a text shown on one line has none.
std::string oneLineText(std::string text) {
    // Each break becomes one space and the length stays the same, so "a\r\nb" turns into "a", two
    // spaces and "b". In UTF-8 neither byte occurs inside a longer character, so other text is not
    // damaged.
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return text;
}

void setColour(CGLabel* label, const AdaptiveColor& colour) {
    if (!(label->textColor() == colour)) label->setTextColor(colour);
}

void setPill(CGStatusPill* pill, const std::string& text, const AdaptiveColor& colour) {
    // Text and colour are compared separately, so a pill whose state changes but whose words do
    // not gets only the new colour.
    const QString shown = qt(text);
    if (pill->text() != shown) pill->setText(shown);
    if (!(pill->color() == colour)) pill->setColor(colour);
}

void setShown(QWidget* widget, bool shown) {
    // isHidden() tells the widget's own setting even while the page is off screen. With
    // isVisible(), a request to hide something before the page is first shown would seem already
    // met and be skipped.
    if (widget->isHidden() == shown) widget->setVisible(shown);
}

// Rows are kept while the list keeps its length; only the difference is made or removed.
template <typename Row, typename Make>
void fitRows(std::vector<Row>& rows, std::size_t count, Make make) {
    // Works at the end of the list only. From 5 rows to 3 it deletes rows 4 and 3; from 3 to 5 it
    // calls make(3) and make(4). Deleting a row's widget also deletes its children and takes it
    // out of its layout, and the entry must go with it, since its pointers are then dangling. Rows
    // stand for positions and not for items, so the caller writes every row's content afterwards.
    while (rows.size() > count) {
        delete rows.back().widget;
        rows.pop_back();
    }
    while (rows.size() < count) rows.push_back(make(rows.size()));
}

std::string chipTitle(UnknownTrafficMode mode) {
    std::string title(rawValue(mode));
    // Expects a raw value that starts with a lower-case ASCII letter: 'p' (112) - 'a' (97) + 'A'
    // (65) gives 'P' (80). An empty one is returned as it is, because front() needs a character.
    if (!title.empty()) title.front() = static_cast<char>(title.front() - 'a' + 'A');
    return title;
}

}  // namespace

// Takes a copy of everything the page shows, so that two moments can be compared as values. Views
// returned by the model are turned into strings here, which keeps the state valid after the
// model's own text changes.
OverviewState OverviewState::of(const AppShellViewModel& model) {
    OverviewState state;
    state.headline = std::string(AppShellViewModel::headline());
    state.extensionStatus = std::string(model.extensionStatus());
    state.components = model.componentStatuses();
    state.visibleModeTitle = model.visibleOverviewUnknownTrafficModeTitle();
    state.visibleMode = model.visibleOverviewUnknownTrafficMode();
    state.selectedMode = model.selectedUnknownTrafficMode().value();
    state.modeStatus = model.unknownTrafficModeStatus().value();
    state.canApplyMode = model.canApplyUnknownTrafficMode();
    if (const auto warning = model.unknownTrafficModeWarningText()) state.modeWarning = std::string(*warning);
    state.agent = model.promptAgentReadiness().value();
    if (const auto warning = model.promptAgentWarningText()) state.agentWarning = std::string(*warning);
    state.agentRepairStatus = model.promptAgentRepairStatus().value();
    state.ruleCountSummary = model.installedRuleCountSummary();
    state.ruleSyncStatus = model.ruleSyncStatus().value();
    state.hasRuleSyncError = model.hasRuleSyncError();
    const auto& rules = model.installedRules().value();
    // The full number is kept beside the shortened list, for the empty text and the line that
    // counts the rest. A change to a rule beyond the listed ones is not in the state, so unless it
    // alters another field, such as the count, it causes no redraw.
    state.ruleCount = rules.size();
    state.firstRules.assign(
        rules.begin(), rules.begin() + static_cast<std::ptrdiff_t>(std::min(rules.size(), OverviewPage::listedRules)));
    state.emptyRulesText = std::string(model.emptyInstalledRulesText());
    const auto& prompts = model.recentPrompts().value();
    // The smaller of the two sizes keeps the end iterator inside the list when there are fewer
    // prompts than the page shows.
    state.recentPrompts.assign(prompts.begin(), prompts.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                      prompts.size(), OverviewPage::listedDecisions)));
    state.automationBridgeEnabled = model.featureFlags().value().automationBridgeEnabled;
    state.counterText = model.counter().countLabelText();
    state.automationEvents = model.automationEvents().value();
    return state;
}

bool OverviewState::allRunning() const {
    // A component has to be both loaded and running; one that fails either test makes the answer
    // false. With no components at all the answer is true, as std::all_of gives for an empty
    // range.
    return std::all_of(components.begin(), components.end(), [](const CorvaGateComponentStatus& status) {
        return status.isLoaded && status.state == CorvaGateActivationState::running;
    });
}

// Connects a button to an operation of the model and appends it to the row, so the order of these
// calls is the order of the buttons. The operation is a template argument, which leaves the lambda
// only `this` to capture. With the page as context object, the connection ends when the page is
// destroyed. The button is returned so that the caller can keep or name it.
template <void (AppShellViewModel::*operation)()>
QAbstractButton* OverviewPage::calling(QAbstractButton* button, QHBoxLayout* row) {
    connect(button, &QAbstractButton::clicked, this, [this] { (model_.*operation)(); });
    row->addWidget(button);
    return button;
}

// Keeps a reference to the model, which must therefore outlive the page.
OverviewPage::OverviewPage(AppShellViewModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("OverviewPage");
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(24, 24, 24, 24);
    page->setSpacing(20);
    buildSummaryCard(page);
    buildModeCard(page);
    buildHealthAndAgentCards(page);
    buildRulesAndDecisionCards(page);
    buildAutomationCard(page);
    page->addStretch(1);

    // Generic because the subscribed values have different types. The value passed in is ignored:
    // refresh() reads the whole state from the model again. A new field in OverviewState needs the
    // values behind it subscribed below, or the page shows its change only when something else
    // triggers a refresh.
    auto onChange = [this](const auto&) { refresh(); };
    subscriptions_.push_back(model_.selectedUnknownTrafficMode().subscribe(onChange));
    subscriptions_.push_back(model_.appliedUnknownTrafficMode().subscribe(onChange));
    subscriptions_.push_back(model_.unknownTrafficModeStatus().subscribe(onChange));
    subscriptions_.push_back(model_.isApplyingUnknownTrafficMode().subscribe(onChange));
    subscriptions_.push_back(model_.activationSnapshot().subscribe(onChange));
    subscriptions_.push_back(model_.promptAgentReadiness().subscribe(onChange));
    subscriptions_.push_back(model_.promptAgentRepairStatus().subscribe(onChange));
    subscriptions_.push_back(model_.installedRules().subscribe(onChange));
    subscriptions_.push_back(model_.ruleSyncStatus().subscribe(onChange));
    subscriptions_.push_back(model_.recentPrompts().subscribe(onChange));
    subscriptions_.push_back(model_.featureFlags().subscribe(onChange));
    subscriptions_.push_back(model_.automationEvents().subscribe(onChange));
    subscriptions_.push_back(model_.counter().tapCount().subscribe(onChange));
    // The labels were built empty and the lists without rows; this first pass fills them.
    refresh();
}

void OverviewPage::buildSummaryCard(QVBoxLayout* page) {
    auto* card = cards_[summary] = new CGCard(this);
    Line row = line(card, 14);
    // Symbol and colour are only a start: display() replaces both on its first pass.
    shield_ = new cg::SymbolBox("checkmark.shield.fill", 32, Color::cgGreen(), row.widget);
    row.layout->addWidget(shield_);

    auto* texts = new QWidget(row.widget);
    auto* textColumn = column(texts, 4);
    headline_ = wrapping(Font::cgHeading1(), Color::cgText1(), 3, texts);
    headline_->setObjectName("OverviewSummaryLabel");
    textColumn->addWidget(headline_);
    Line status = line(texts, 8);
    protectionPill_ = new CGStatusPill({}, Color::cgGreen(), status.widget);
    status.layout->addWidget(protectionPill_);
    modeSummary_ = new CGLabel({}, Font::cgCaption(), Color::cgText2(), status.widget);
    modeSummary_->setObjectName("ModeSummaryChipLabel");
    status.layout->addWidget(modeSummary_);
    status.layout->addStretch(1);
    textColumn->addWidget(status.widget);
    // The texts take the room up to the gear, so the headline wraps there.
    row.layout->addWidget(texts, 1);

    auto* gear = new CGGhostButton({}, "gearshape", row.widget);
    gear->setSymbolSide(16);
    gear->setObjectName("OpenSettingsButton");
    // calling() also puts the gear into the row, so it has to follow the texts for the gear to
    // stand at the end.
    calling<&AppShellViewModel::openSettings>(gear, row.layout);
    card->addContent(row.widget);
    page->addWidget(card);
}

void OverviewPage::buildModeCard(QVBoxLayout* page) {
    auto* card = cards_[protectionMode] = new CGCard(this);
    card->addContent(heading(tr("Protection Mode"), card));

    Line chips = line(card, 8);
    for (std::size_t index = 0; index < chipModes.size(); ++index) {
        const UnknownTrafficMode mode = chipModes[index];
        // The callback captures its own copy of the mode and only tells the model. Which chip is
        // selected is decided in display(), by comparing each mode with the model's selection.
        chips_[index] = new CGSelectionChip(
            qt(chipTitle(mode)), false, [this, mode] { model_.selectUnknownTrafficMode(mode); }, chips.widget);
        chips.layout->addWidget(chips_[index]);
    }
    card->addContent(chips.widget);

    Line status = line(card, defaultSpacing);
    // Whole, as the rule sync's line: its last sentence is often the one that says what to do.
    modeStatus_ = wrapping(Font::cgCaption(), Color::cgText2(), cg::WrappingLabel::anyNumberOfLines, status.widget);
    modeStatus_->setObjectName("UnknownTrafficModeStatusLabel");
    status.layout->addWidget(modeStatus_, 1);
    // Kept as a member because display() enables it from canApplyMode on each pass.
    apply_ = calling<&AppShellViewModel::applySelectedUnknownTrafficMode>(
        new CGAccentButton(tr("Apply"), {}, false, status.widget), status.layout);
    apply_->setObjectName("ApplyUnknownTrafficModeButton");
    card->addContent(status.widget);

    Line warning = warningRow("exclamationmark.triangle.fill", modeWarning_, card);
    // The row is kept as well as its label, since hiding the label alone would leave the symbol
    // standing.
    modeWarningRow_ = warning.widget;
    modeWarningRow_->setObjectName("UnknownTrafficModeWarningLabel");
    card->addContent(modeWarningRow_);
    page->addWidget(card);
}

void OverviewPage::buildHealthAndAgentCards(QVBoxLayout* page) {
    Line pair = line(this, 16);
    auto* health = cards_[systemHealth] = new CGCard(pair.widget);
    health->addContent(heading(tr("System Health"), health));
    componentList_ = list(health, 14);
    health->addContent(componentList_->parentWidget());
    // Equal stretch factors share the width evenly between the two cards. Aligned to the top, the
    // shorter card keeps its own height and is not drawn out to that of its neighbour.
    pair.layout->addWidget(health, 1, Qt::AlignTop);

    auto* agent = cards_[promptAgent] = new CGCard(pair.widget);
    Line header = line(agent, defaultSpacing);
    header.layout->addWidget(heading(tr("Prompt Agent"), header.widget));
    header.layout->addStretch(1);
    agentPill_ = new CGStatusPill({}, Color::cgRed(), header.widget);
    agentPill_->setObjectName("PromptAgentStatusLabel");
    header.layout->addWidget(agentPill_);
    agent->addContent(header.widget);

    Line stats = line(agent, 16);
    // The order is shared with displayAgent(), which writes the values by index: 0 registration, 1
    // manifest, 2 loopback. Moving a caption here means moving its value there.
    const std::array<const char*, 3> labels{"Registered", "Manifest", "Loopback"};
    for (std::size_t index = 0; index < labels.size(); ++index) {
        auto* stat = new QWidget(stats.widget);
        auto* statColumn = column(stat, 2);
        auto* label = new CGLabel(tr(labels[index]).toUpper(), Font::cgMicro(), Color::cgText3(), stat);
        label->setFontSpec(Font::cgMicro(), 0.8);
        statColumn->addWidget(label);
        agentStats_[index] = new CGLabel({}, Font::cgCaption(), Color::cgText2(), stat);
        statColumn->addWidget(agentStats_[index]);
        if (index == 1) stat->setObjectName("PromptAgentManifestLabel");
        stats.layout->addWidget(stat);
    }
    stats.layout->addStretch(1);
    agent->addContent(stats.widget);

    // One container for the warning, the two buttons and the repair status. displayAgent() hides
    // it as a whole, so once the model has no agent warning the repair status goes too, whatever
    // it still says.
    agentWarning_ = new QWidget(agent);
    agentWarning_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* warningRows = column(agentWarning_, 14);
    warningRows->addWidget(warningRow("exclamationmark.triangle", agentWarningText_, agentWarning_).widget);
    Line buttons = line(agentWarning_, 8);
    repair_ = calling<&AppShellViewModel::repairPromptAgent>(
        new CGAccentButton(tr("Repair"), {}, false, buttons.widget), buttons.layout);
    systemSettings_ = new CGGhostButton(qt(withLinuxCounterparts("System Settings")), {}, buttons.widget);
    // Connected by a helper of its own and not through calling(), so the button has to be added to
    // the row separately.
    connectSystemSettingsButton(systemSettings_, model_);
    buttons.layout->addWidget(systemSettings_);
    buttons.layout->addStretch(1);
    warningRows->addWidget(buttons.widget);
    // Under the button that was pressed, whole: a failed repair says why here.
    repairStatus_ = wrapping(Font::cgCaption(), Color::cgText2(), cg::WrappingLabel::anyNumberOfLines, agentWarning_);
    repairStatus_->setObjectName("PromptAgentRepairStatusLabel");
    warningRows->addWidget(repairStatus_);
    agent->addContent(agentWarning_);
    pair.layout->addWidget(agent, 1, Qt::AlignTop);
    page->addWidget(pair.widget);
}

void OverviewPage::buildRulesAndDecisionCards(QVBoxLayout* page) {
    Line pair = line(this, 16);
    auto* rulesCard = cards_[rules] = new CGCard(pair.widget);
    Line header = line(rulesCard, defaultSpacing);
    header.layout->addWidget(heading(tr("Rules"), header.widget));
    header.layout->addStretch(1);
    ruleCount_ = new CGLabel({}, Font::cgCaption(), Color::cgText2(), header.widget);
    header.layout->addWidget(ruleCount_);
    rulesCard->addContent(header.widget);
    // Both sentences show whole: a sync failure must be read, and the card is narrow.
    ruleSync_ = wrapping(Font::cgCaption(), Color::cgText2(), cg::WrappingLabel::anyNumberOfLines, rulesCard);
    // A failure may name a file by its long path, which must not be cut wherever the line ends.
    ruleSync_->setElidesLongWords(true);
    // Across the card's width: a wrapping label asks for none of its own.
    rulesCard->contentLayout()->addWidget(ruleSync_);
    emptyRules_ = wrapping(Font::cgCaption(), Color::cgText3(), cg::WrappingLabel::anyNumberOfLines, rulesCard);
    rulesCard->contentLayout()->addWidget(emptyRules_);
    ruleList_ = list(rulesCard, 10);
    // Added while the list has no rows. displayRules() inserts each new row at its own index,
    // which keeps this line last: with 2 rows it stands at index 2, and the third row, inserted at
    // 2, moves it to 3. As a child of the list's container it is hidden along with it.
    moreRules_ = new CGLabel({}, Font::cgCaption(), Color::cgText3(), ruleList_->parentWidget());
    ruleList_->addWidget(moreRules_);
    rulesCard->addContent(ruleList_->parentWidget());
    Line buttons = line(rulesCard, 8);
    calling<&AppShellViewModel::openRules>(new CGGhostButton(tr("Open Rules"), {}, buttons.widget), buttons.layout)
        ->setObjectName("OpenRulesButton");
    calling<&AppShellViewModel::refreshInstalledRules>(new CGGhostButton(tr("Refresh"), {}, buttons.widget),
                                                       buttons.layout);
    buttons.layout->addStretch(1);
    rulesCard->addContent(buttons.widget);
    pair.layout->addWidget(rulesCard, 1, Qt::AlignTop);

    auto* decisions = cards_[recentDecisions] = new CGCard(pair.widget);
    decisions->addContent(heading(tr("Recent Decisions"), decisions));
    // Its text is fixed, so displayDecisions() only has to show it when there are no prompts and
    // hide it otherwise.
    noDecisions_ = new CGLabel(tr("No recent decisions."), Font::cgCaption(), Color::cgText3(), decisions);
    decisions->addContent(noDecisions_);
    decisionList_ = list(decisions, 10);
    decisions->addContent(decisionList_->parentWidget());
    pair.layout->addWidget(decisions, 1, Qt::AlignTop);
    page->addWidget(pair.widget);
}

void OverviewPage::buildAutomationCard(QVBoxLayout* page) {
    // Built whatever the feature flag says. display() shows or hides the whole card, so the flag
    // can change while the page exists without anything being rebuilt.
    auto* card = cards_[automation] = new CGCard(this);
    card->addContent(heading(tr("Automation"), card));
    Line counter = line(card, defaultSpacing);
    // In a monospaced font the width follows from the number of characters, so the button beside
    // it does not shift between counts of equal length.
    counter_ = new CGLabel({}, counterFont, Color::cgText1(), counter.widget);
    counter.layout->addWidget(counter_);
    calling<&AppShellViewModel::incrementSmokeCounter>(new CGGhostButton(tr("Increment"), {}, counter.widget),
                                                       counter.layout);
    counter.layout->addStretch(1);
    card->addContent(counter.widget);

    Line buttons = line(card, 8);
    calling<&AppShellViewModel::simulatePrompt>(new CGGhostButton(tr("Simulate Prompt"), {}, buttons.widget),
                                                buttons.layout);
    calling<&AppShellViewModel::exportSupportBundle>(new CGGhostButton(tr("Export Bundle"), {}, buttons.widget),
                                                     buttons.layout);
    buttons.layout->addStretch(1);
    card->addContent(buttons.widget);

    eventList_ = list(card, 6);
    card->addContent(eventList_->parentWidget());
    page->addWidget(card);
}

CGSelectionChip* OverviewPage::chip(UnknownTrafficMode mode) const {
    // `mode` has to be one of chipModes, since its position there picks the chip: permissive is at
    // 1 and gives chips_[1].
    const auto found = std::find(chipModes.begin(), chipModes.end(), mode);
    return chips_[static_cast<std::size_t>(found - chipModes.begin())];
}

void OverviewPage::refresh() { display(OverviewState::of(model_)); }

void OverviewPage::display(const OverviewState& state) {
    // The flag is needed for the first call: a state equal to a default-constructed one would
    // otherwise match displayed_, and the page would stay unfilled.
    if (hasDisplayed_ && state == displayed_) return;
    hasDisplayed_ = true;

    // One answer colours both the shield and the protection pill, so the two always agree. The
    // pill's words come from the model separately.
    const bool allRunning = state.allRunning();
    const AdaptiveColor& health = allRunning ? Color::cgGreen() : Color::cgAmber();
    shield_->setSymbol(allRunning ? "checkmark.shield.fill" : "exclamationmark.shield.fill", health);
    setText(headline_, state.headline);
    setPill(protectionPill_, state.extensionStatus, health);
    setText(modeSummary_, state.visibleModeTitle + " Mode");
    // "Unknown Mode" in a neutral colour, never in that of a mode that may not be in force.
    setColour(modeSummary_, state.visibleMode ? statusColor(*state.visibleMode) : Color::cgText2());

    for (std::size_t index = 0; index < chipModes.size(); ++index) {
        const bool selected = chipModes[index] == state.selectedMode;
        if (chips_[index]->isSelected() != selected) chips_[index]->setSelected(selected);
    }
    setText(modeStatus_, state.modeStatus);
    apply_->setEnabled(state.canApplyMode);
    // When a warning ends, its row is only hidden and keeps the old text; the next warning
    // overwrites it.
    setShown(modeWarningRow_, state.modeWarning.has_value());
    if (state.modeWarning) setText(modeWarning_, *state.modeWarning);

    displayComponents(state.components);
    displayAgent(state);
    displayRules(state);
    displayDecisions(state.recentPrompts);

    setShown(cards_[automation], state.automationBridgeEnabled);
    setText(counter_, state.counterText);
    displayEvents(state.automationEvents);
    displayed_ = state;
}

void OverviewPage::displayComponents(const std::vector<CorvaGateComponentStatus>& components) {
    fitRows(componentRows_, components.size(), [this](std::size_t) {
        // Counts the rows made, here and in the other lists. A refresh that leaves every list at
        // its length does not raise it.
        ++widgetBuilds_;
        Line row = line(componentList_->parentWidget(), defaultSpacing);
        auto* dot = new GlowDot(row.widget);
        row.layout->addWidget(dot);
        auto* name = new CGLabel({}, Font::cgBody(), Color::cgText1(), row.widget);
        row.layout->addWidget(name);
        row.layout->addStretch(1);
        auto* state = new CGLabel({}, Font::cgCaption(), Color::cgText2(), row.widget);
        row.layout->addWidget(state);
        componentList_->addWidget(row.widget);
        return ComponentRow{row.widget, dot, name, state};
    });
    for (std::size_t index = 0; index < components.size(); ++index) {
        // fitRows() has just made both lists equally long, so the index is valid in each. The row
        // is found by position: if the components change places, the rows stay and their contents
        // are rewritten.
        const ComponentRow& row = componentRows_[index];
        // GlowDot exists only in this source file, so the row holds its dot as a more general
        // type. The cast holds because the function above puts a GlowDot into every row.
        static_cast<GlowDot*>(row.dot)->setColour(statusColor(components[index].state));
        setText(row.title, std::string(title(components[index].component)));
        setText(row.state, std::string(stateTitle(components[index])));
    }
    // A hidden container takes no room in the card's layout, whereas an empty one would still have
    // the spacing around it.
    setShown(componentList_->parentWidget(), !components.empty());
}

void OverviewPage::displayAgent(const OverviewState& state) {
    const PromptAgentReadiness& agent = state.agent;
    const std::string_view title = agent.statusTitle();
    // The colour hangs on the exact word: any title other than "Ready" gives a red pill, so a
    // change to that wording in statusTitle() has to be made here too.
    setPill(agentPill_, std::string(title), title == "Ready" ? Color::cgGreen() : Color::cgRed());
    // Registration and loopback change only their words and keep the neutral colour they were
    // built with; the manifest is the one value that also turns red.
    setText(agentStats_[0], agent.registrationAttempted ? "Yes" : "No");
    setText(agentStats_[1], agent.manifestVisible ? "OK" : "Missing");
    // As the badge: a prompt cannot reach an agent without its manifest.
    setColour(agentStats_[1], agent.manifestVisible ? Color::cgText2() : Color::cgRed());
    setText(agentStats_[2], agent.loopbackListenerHealthy ? "Ready" : "Wait");
    setShown(agentWarning_, state.agentWarning.has_value());
    if (state.agentWarning) setText(agentWarningText_, *state.agentWarning);
    setShown(repairStatus_, !state.agentRepairStatus.empty());
    setText(repairStatus_, state.agentRepairStatus);
}

void OverviewPage::displayRules(const OverviewState& state) {
    setText(ruleCount_, state.ruleCountSummary);
    setText(ruleSync_, state.ruleSyncStatus);
    setColour(ruleSync_, state.hasRuleSyncError ? Color::cgRed() : Color::cgText2());
    setShown(emptyRules_, state.ruleCount == 0);
    setText(emptyRules_, state.emptyRulesText);

    // OverviewState::of() has already cut the list to this length. The limit is applied again here
    // because display() takes the state as an argument, and the rows must not depend on how it was
    // made.
    const std::size_t listed = std::min(state.firstRules.size(), listedRules);
    fitRows(ruleRows_, listed, [this](std::size_t index) {
        ++widgetBuilds_;
        Line row = line(ruleList_->parentWidget(), 6);
        auto* bar = new cg::FilledBox(Color::clear(), row.widget, 2);
        bar->setFixedSize(3, 20);
        row.layout->addWidget(bar);
        // The name takes the room up to the action, and is cut there.
        auto* name = oneLine(Font::cgCaption(), Color::cgText1(), row.widget);
        row.layout->addWidget(name, 1);
        auto* action = new CGLabel({}, Font::cgMicro(), Color::cgText3(), row.widget);
        row.layout->addWidget(action);
        ruleList_->insertWidget(static_cast<int>(index), row.widget);
        return RuleRow{row.widget, bar, name, action};
    });
    for (std::size_t index = 0; index < listed; ++index) {
        const InstalledRuleSummary& rule = state.firstRules[index];
        const RuleRow& row = ruleRows_[index];
        row.bar->setFill(statusColor(rule.action));
        setText(row.name, oneLineText(rule.name.str()));
        setText(row.action, rule.actionTitle.str());
        setColour(row.action, statusColor(rule.action));
    }
    const bool more = state.ruleCount > listedRules;
    setShown(moreRules_, more);
    // Computed only when there are more rules than rows, because the difference is unsigned and
    // would wrap round below zero. With 3 rules beyond listedRules the line reads "+ 3 more".
    if (more) setText(moreRules_, "+ " + std::to_string(state.ruleCount - listedRules) + " more");
    setShown(ruleList_->parentWidget(), listed > 0);
}

void OverviewPage::displayDecisions(const std::vector<PromptPreview>& prompts) {
    const std::size_t listed = std::min(prompts.size(), listedDecisions);
    fitRows(decisionRows_, listed, [this](std::size_t index) {
        ++widgetBuilds_;
        auto* widget = new QWidget(decisionList_->parentWidget());
        widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        auto* entry = column(widget, 2);
        auto* title = oneLine(Font::cgCaption(), Color::cgText1(), widget);
        entry->addWidget(title);
        auto* status = wrapping(Font::cgCaptionMono(), Color::cgText3(), 3, widget);
        entry->addWidget(status);
        // Automation reads the newest decision by these two.
        if (index == 0) {
            // The names belong to the first row, whichever prompt fills it. If the list becomes
            // empty that row is deleted, and the next one made at index 0 gets them again.
            title->setObjectName("PromptAgentLatestPreviewLabel");
            status->setObjectName("PromptAgentLastResolveLabel");
        }
        decisionList_->addWidget(widget);
        return DecisionRow{widget, title, status};
    });
    for (std::size_t index = 0; index < listed; ++index) {
        // The title is flattened to one line, while the status below it may wrap to as many as 3
        // lines and keeps its breaks.
        setText(decisionRows_[index].title, oneLineText(prompts[index].title));
        setText(decisionRows_[index].status, prompts[index].status);
    }
    setShown(noDecisions_, prompts.empty());
    setShown(decisionList_->parentWidget(), listed > 0);
}

void OverviewPage::displayEvents(const std::vector<AutomationBridgeEvent>& events) {
    // Has no limit of its own, unlike rules and decisions: there is a row for every event in the
    // state.
    fitRows(eventRows_, events.size(), [this](std::size_t) {
        ++widgetBuilds_;
        Line row = line(eventList_->parentWidget(), 6);
        auto* timestamp = new CGLabel({}, Font::cgCaptionMono(), Color::cgText3(), row.widget);
        // Each row has its own layout, which knows nothing of the others. One fixed width for the
        // timestamps is what lines the titles up beneath each other.
        timestamp->setFixedWidth(60);
        timestamp->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        row.layout->addWidget(timestamp);
        auto* title = wrapping(Font::cgCaption(), Color::cgText2(), 3, row.widget);
        row.layout->addWidget(title, 1);
        eventList_->addWidget(row.widget);
        return EventRow{row.widget, timestamp, title};
    });
    for (std::size_t index = 0; index < events.size(); ++index) {
        setText(eventRows_[index].timestamp, events[index].timestamp);
        setText(eventRows_[index].title, events[index].title);
    }
    setShown(eventList_->parentWidget(), !events.empty());
}

void OverviewPage::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Fills the page behind the cards, which are child widgets and so are painted over it. The
    // colour is looked up at each paint and not stored.
    painter.fillRect(rect(), cg::color(Color::cgBg(), this));
}

}  // namespace corvagate
