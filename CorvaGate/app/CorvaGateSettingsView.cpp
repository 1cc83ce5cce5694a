/*
 * Shows the settings as four categories, chosen in a side column or, in automation sessions, also
 * in a tab bar above. Both ways of choosing end in setSelectedTab, and every watched change of the
 * view model ends in the same refresh. refresh builds a category's widgets only when the selection
 * has moved, then showValues writes the current state into them. The link between the two steps is
 * values_, which holds pointers into the content on screen and is null for whatever that category
 * lacks. Buttons call the view model directly.
 */
#include "CorvaGate/app/CorvaGateSettingsView.hpp"

#include <algorithm>
#include <memory>

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QVBoxLayout>

#include "CorvaGate/app/SystemSettingsButton.hpp"
#include "design-system/CGButtons.hpp"
#include "design-system/CGCard.hpp"
#include "design-system/CGFocusRing.hpp"
#include "design-system/CGLabel.hpp"
#include "design-system/CGSettingsGroup.hpp"
#include "design-system/CGShapes.hpp"
#include "design-system/CGSwitch.hpp"
#include "design-system/CGSymbols.hpp"
#include "design-system/CGTheme.hpp"
#include "design-system/CGViewParts.hpp"
#include "foundation/LinuxCounterparts.hpp"

namespace corvagate {

namespace {

using Tab = CorvaGateSettingsView::Tab;

// The fixed description of one category. The spacing is the gap in pixels between the blocks of
// its content.
struct TabInfo {
    const char* title;
    const char* symbol;
    const char* identifier;
    int spacing;
};

// The identifiers must keep their common prefix "SettingsCategory-", because makeContent cuts it
// off by length. The return after the switch covers a value outside the enumerators and falls back
// to About.
TabInfo info(Tab tab) {
    switch (tab) {
        case Tab::about:
            return {"About", "info.circle", "SettingsCategory-about", 24};
        case Tab::general:
            return {"General", "gearshape", "SettingsCategory-general", 16};
        case Tab::updates:
            return {"Updates", "arrow.down.circle", "SettingsCategory-updates", 16};
        case Tab::data:
            return {"Data & Reset", "trash", "SettingsCategory-data", 16};
    }
    return {"About", "info.circle", "SettingsCategory-about", 24};
}

// For wording that may name macOS things: it goes through withLinuxCounterparts first. verbatim
// below skips that step and only converts UTF-8, for values to be shown exactly as the view model
// gives them.
QString text(std::string_view fixed) { return QString::fromStdString(withLinuxCounterparts(fixed)); }
QString verbatim(std::string_view value) {
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

// Starts with no text; the caller or showValues sets it later.
cg::WrappingLabel* wrapping(const FontSpec& font, const AdaptiveColor& colour, QWidget* parent) {
    return new cg::WrappingLabel({}, font, colour, cg::WrappingLabel::anyNumberOfLines, parent);
}

// A block of one colour: the dividers and the column's edge.
class Fill : public QWidget {
public:
    // Only a reference to the colour is kept, so it must outlive the widget. It is resolved
    // against the widget at each paint instead of being stored as a finished QColor.
    Fill(const AdaptiveColor& colour, QWidget* parent) : QWidget(parent), colour_(colour) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), cg::color(colour_, this));
    }

private:
    const AdaptiveColor& colour_;
};

QWidget* divider(QWidget* parent) {
    auto* line = new Fill(Color::cgBorder(), parent);
    line->setObjectName("SettingsDivider");
    line->setFixedHeight(1);
    line->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return line;
}

// One row of the side column. It keeps no selection logic of its own: refresh tells each button
// whether it is the chosen one, and a click only reports to the page.
class CategoryButton : public QAbstractButton {
public:
    CategoryButton(Tab tab, QWidget* parent) : QAbstractButton(parent), tab_(tab) {
        const TabInfo tabInfo = info(tab);
        setObjectName(tabInfo.identifier);
        setText(tabInfo.title);
        setAccessibleName(tabInfo.title);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        cg::trackFocusRing(this);
    }
    Tab tab() const { return tab_; }
    void setSelected(bool selected) {
        selected_ = selected;
        update();
    }
    bool isSelected() const { return selected_; }
    QSize sizeHint() const override {
        const QFontMetrics metrics(cg::font(Font::cgBodyMed()));
        // Left margin 12, symbol 20, gap 10, the text, right margin 12; paintEvent uses the same
        // numbers, so change them together. The height is that of the text or the symbol's 20,
        // whichever is larger, plus 18: a font 16 high gives 38, one 24 high gives 42.
        return {12 + 20 + 10 + metrics.horizontalAdvance(text()) + 12, std::max(metrics.height(), 20) + 18};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (selected_)
            painter.fillPath(cg::continuousRoundedRect(QRectF(rect()), 8), cg::color(Color::cgAccentMuted(), this));
        cg::paintFocusRing(painter, this, rect(), 8);
        // Centres the 14 high symbol: in a row 38 high it starts at 12.
        const QRectF symbolRect(12, (height() - 14) / 2.0, 20, 14);
        cg::paintSymbol(painter, info(tab_).symbol, symbolRect,
                        cg::color(selected_ ? Color::cgAccent() : Color::cgText2(), this));
        painter.setFont(cg::font(Font::cgBodyMed()));
        painter.setPen(cg::color(selected_ ? Color::cgText1() : Color::cgText2(), this));
        // The text starts at 42, which is 12 + 20 + 10, and leaves 12 free at the right, hence 54
        // less than the width. Without a mnemonic flag, drawText shows the "&" of "Data & Reset"
        // as it is.
        painter.drawText(QRectF(42, 0, width() - 54, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    }

private:
    Tab tab_;
    bool selected_ = false;
};

// Qt's tab bar shows keyboard focus only in some styles: the segments draw the design's ring round the
// chosen one, as the category buttons do.
class Segments final : public QTabBar {
public:
    explicit Segments(QWidget* parent) : QTabBar(parent) { cg::trackFocusRing(this); }

protected:
    void paintEvent(QPaintEvent* event) override {
        // The base class paints first, so the ring lies on top of the segments.
        QTabBar::paintEvent(event);
        QPainter painter(this);
        cg::paintFocusRing(painter, this, tabRect(currentIndex()), 6);
    }
};

class AppTile : public QWidget {
public:
    explicit AppTile(QWidget* parent) : QWidget(parent) {
        setObjectName("SettingsAppTile");
        setFixedSize(64, 64);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor accent = cg::color(Color::cgAccent(), this);
        QColor faded = accent;
        // Scales the accent's own alpha instead of replacing it: an opaque accent fades to 0.7,
        // one at 0.5 to 0.35. The gradient runs from the top left corner to the bottom right.
        faded.setAlphaF(0.7F * accent.alphaF());
        QLinearGradient gradient(QPointF(0, 0), QPointF(width(), height()));
        gradient.setColorAt(0, accent);
        gradient.setColorAt(1, faded);
        painter.fillPath(cg::continuousRoundedRect(QRectF(rect()), 16), gradient);
        // The 28 wide symbol is centred in the 64 wide tile: (64 - 28) / 2 = 18 on each side.
        cg::paintSymbol(painter, "shield.lefthalf.filled", QRectF(18, 18, 28, 28), Qt::white);
    }
};

// A caption over a value on a raised, outlined tile.
class InfoTile : public QWidget {
public:
    // The value label is left empty. The content builder takes it through value() and stores it in
    // values_, where showValues fills it.
    InfoTile(const QString& caption, QWidget* parent) : QWidget(parent) {
        // The tiles of a row share its width equally, whatever their values' lengths.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(14, 14, 14, 14);
        column->setSpacing(4);
        auto* captionLabel = new CGLabel(caption, Font::cgMicro(), Color::cgText3(), this);
        QFont spaced = captionLabel->font();
        spaced.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
        captionLabel->setFont(spaced);
        column->addWidget(captionLabel);
        value_ = wrapping(Font::cgHeading2(), Color::cgText1(), this);
        column->addWidget(value_);
        // A tile beside one of more lines keeps its texts at the top.
        column->addStretch(1);
    }
    cg::WrappingLabel* value() const { return value_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The half pixel inset puts the path on pixel centres, so a one pixel outline is drawn
        // sharp and is not cut off at the widget's edge.
        cg::paintSurface(painter, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10,
                         cg::color(Color::cgElevated(), this), cg::color(Color::cgBorder(), this));
    }

private:
    cg::WrappingLabel* value_;
};

// `settingsStatus` as plain text; shown only while there is one.
cg::WrappingLabel* statusLabel(QWidget* parent) {
    auto* label = wrapping(Font::cgCaptionMono(), Color::cgText2(), parent);
    label->setObjectName("SettingsStatusLabel");
    return label;
}

// Hands back two things: the row as the result and its layout through the last argument, which
// must not be null. The layout belongs to the row.
QWidget* insetRow(QWidget* parent, int left, int top, int right, int bottom, QHBoxLayout** layout) {
    auto* row = new QWidget(parent);
    *layout = new QHBoxLayout(row);
    (*layout)->setContentsMargins(left, top, right, bottom);
    return row;
}

}  // namespace

// The order matters: the picker, column and scroll area are made first, since refresh uses them
// all. Then come the subscriptions and the width measurement, and the last call builds and fills
// the first visible content.
CorvaGateSettingsView::CorvaGateSettingsView(AppShellViewModel& model, QWidget* parent,
                                             const platform::ProcessInformation& processInformation)
    : QWidget(parent), model_(model), processInformation_(processInformation) {
    setObjectName("CorvaGateSettingsView");
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    pickerRow_ = new QWidget(this);
    auto* pickerLayout = new QHBoxLayout(pickerRow_);
    pickerLayout->setContentsMargins(24, 16, 24, 8);
    picker_ = new Segments(pickerRow_);
    picker_->setObjectName("SettingsCategoryPicker");
    picker_->setAccessibleName("Settings Category");
    picker_->setExpanding(true);
    picker_->setDrawBase(false);
    // QTabBar reads a single "&" as a shortcut mark, so "Data & Reset" is passed as "Data &&
    // Reset" to show one.
    for (Tab tab : allTabs) picker_->addTab(QString(info(tab).title).replace("&", "&&"));
    pickerLayout->addWidget(picker_);
    // Connected after the tabs are added, because QTabBar selects the first tab it gets and
    // reports that as a change. An index of -1 means no tab. The index is used as a position in
    // allTabs, and refresh casts the Tab back to an index, so the enumerators must stay in the
    // order of allTabs.
    connect(picker_, &QTabBar::currentChanged, this, [this](int index) {
        if (index >= 0) setSelectedTab(allTabs[static_cast<std::size_t>(index)]);
    });
    page->addWidget(pickerRow_);

    auto* body = new QHBoxLayout;
    body->setSpacing(0);
    auto* column = new Fill(Color::cgElevated(), this);
    column->setObjectName("SettingsCategoryColumn");
    column->setFixedWidth(180);
    auto* buttons = new QVBoxLayout(column);
    buttons->setContentsMargins(12, 12, 12, 12);
    buttons->setSpacing(2);
    for (Tab tab : allTabs) {
        auto* button = new CategoryButton(tab, column);
        connect(button, &QAbstractButton::clicked, this, [this, tab] { setSelectedTab(tab); });
        buttons->addWidget(button);
        // Only CategoryButton objects may go in here: refresh casts each entry back without a
        // check.
        categoryButtons_.push_back(button);
    }
    buttons->addStretch(1);
    body->addWidget(column);
    auto* edge = new Fill(Color::cgBorder(), this);
    edge->setFixedWidth(1);
    body->addWidget(edge);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("SettingsScrollView");
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The vertical bar is always there, so the width left for the content does not jump between
    // short and long categories. With the horizontal bar off, a row too wide could not be scrolled
    // to, which is why the minimum width is worked out below.
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll_->viewport()->setAutoFillBackground(false);
    body->addWidget(scroll_, 1);
    page->addLayout(body, 1);

    // One handler serves all the subscriptions: it ignores the value passed and reads the whole
    // state again.
    auto onChange = [this](const auto&) { refresh(); };
    subscriptions_.push_back(model_.settingsStatus().subscribe(onChange));
    subscriptions_.push_back(model_.autoCheckUpdatesEnabled().subscribe(onChange));
    subscriptions_.push_back(model_.isResettingEverything().subscribe(onChange));
    subscriptions_.push_back(model_.promptAgentReadiness().subscribe(onChange));
    subscriptions_.push_back(model_.showOnboarding().subscribe(onChange));
    subscriptions_.push_back(model_.selectedUnknownTrafficMode().subscribe(onChange));
    subscriptions_.push_back(model_.appliedUnknownTrafficMode().subscribe(onChange));
    subscriptions_.push_back(model_.activationSnapshot().subscribe(onChange));

    // Each category is laid out once to learn its widest row; only the chosen one is kept.
    int widest = 0;
    for (Tab tab : allTabs) {
        // The probe has no parent, so the unique_ptr is its sole owner and deletes it at the end
        // of each turn.
        const std::unique_ptr<QWidget> probe(makeContent(tab));
        widest = std::max(widest, probe->minimumSizeHint().width());
    }
    // The builders have left pointers to widgets of the deleted probes here. They must be cleared
    // before refresh reads them.
    values_ = {};
    const int across =
        column->minimumWidth() + edge->minimumWidth() + widest + scroll_->verticalScrollBar()->sizeHint().width();
    // Column, edge, widest row and scroll bar together, but never below 640: with a bar of 16, a
    // widest row of 400 gives 597 and so 640, while one of 500 gives 697.
    setMinimumSize(std::max(640, across), 420);
    refresh();
}

// Choosing the current category again does nothing, so its content is neither rebuilt nor
// refreshed.
void CorvaGateSettingsView::setSelectedTab(Tab tab) {
    if (tab == selectedTab_) return;
    selectedTab_ = tab;
    refresh();
}

// Matches the start of the variable's name only. The value is ignored, so a variable that is set
// but empty counts too.
bool CorvaGateSettingsView::isAutomationSession() const {
    for (const auto& [key, value] : processInformation_.environment()) {
        if (key.rfind("CORVAGATE_AUTOMATION_", 0) == 0) return true;
    }
    return false;
}

// Can be called at any time after the page is built, as often as needed: without a change of
// category the widgets stay, and with them the scroll position and keyboard focus.
void CorvaGateSettingsView::refresh() {
    pickerRow_->setVisible(isAutomationSession());
    const int index = static_cast<int>(selectedTab_);
    if (picker_->currentIndex() != index) {
        // Keeps the programmatic change from coming back through currentChanged into
        // setSelectedTab.
        const QSignalBlocker blocker(picker_);
        picker_->setCurrentIndex(index);
    }
    for (QWidget* button : categoryButtons_) {
        auto* category = static_cast<CategoryButton*>(button);
        category->setSelected(category->tab() == selectedTab_);
    }
    // takeWidget gives up ownership without deleting. Calling setWidget directly would delete the
    // old content at once, possibly inside the click handler of one of its own buttons.
    if (builtTab_ != selectedTab_) {
        // The old content may be running the action that led here: it goes once control returns.
        if (QWidget* old = scroll_->takeWidget()) {
            old->hide();
            old->deleteLater();
        }
        // Cleared before the new content is built, since the builder sets only the pointers of its
        // own category. The rest must be null, not left pointing into the content about to be
        // deleted.
        values_ = {};
        scroll_->setWidget(makeContent(selectedTab_));
        builtTab_ = selectedTab_;
    }
    showValues();
}

// Writes the state into whichever widgets exist. The null checks replace any switch on the
// category, so a new value needs a pointer in values_, a builder that sets it and a line here.
void CorvaGateSettingsView::showValues() {
    const auto set = [](cg::WrappingLabel* label, const QString& value) {
        // An unchanged text is not set again, which spares the label a new layout when some other
        // value caused the refresh.
        if (label != nullptr && label->text() != value) label->setText(value);
    };
    const auto setRow = [](CGSettingsRow* row, const QString& value) {
        if (row != nullptr) row->setValue(value);
    };
    const QString onboarding = text(model_.onboardingCompletionSummary());
    set(values_.version, verbatim(model_.appVersionSummary()));
    set(values_.setup, onboarding);
    setRow(values_.mode, verbatim(model_.visibleOverviewUnknownTrafficModeTitle()));
    setRow(values_.onboarding, onboarding);
    setRow(values_.agent, verbatim(model_.promptAgentReadiness().value().statusTitle()));
    setRow(values_.updatesStatus, verbatim(model_.updatesStatusSummary()));
    const std::string& status = model_.settingsStatus().value();
    set(values_.status, verbatim(status));
    // Hides every part tied to the status when it is empty, so that no blank row or second divider
    // remains.
    for (QWidget* part : values_.withStatus) part->setVisible(!status.empty());
    const bool configured = model_.updatesConfigured();
    if (values_.autoCheck != nullptr) {
        values_.autoCheck->setChecked(model_.autoCheckUpdatesEnabled().value());
        // Without configured updates the switch still shows the stored choice but cannot be
        // changed; the check button below is disabled in the same case.
        values_.autoCheck->setEnabled(configured);
    }
    if (values_.check != nullptr) values_.check->setEnabled(configured);
    // Disabled while a reset runs, so a second one cannot be started from here. The subscription
    // to isResettingEverything brings the button back afterwards.
    if (values_.reset != nullptr) values_.reset->setEnabled(!model_.isResettingEverything().value());
}

// Returns a widget without a parent: the caller must take it over, as the probe's unique_ptr or
// the scroll area does. A new Tab needs a case here, because content is used right after the
// switch.
QWidget* CorvaGateSettingsView::makeContent(Tab tab) {
    QWidget* content = nullptr;
    switch (tab) {
        case Tab::about:
            content = aboutContent();
            break;
        case Tab::general:
            content = generalContent();
            break;
        case Tab::updates:
            content = updatesContent();
            break;
        case Tab::data:
            content = dataContent();
            break;
    }
    // 17 is the length of "SettingsCategory-", so "SettingsCategory-about" becomes
    // "SettingsContent-about".
    content->setObjectName(QString("SettingsContent-") + QString(info(tab).identifier).mid(17));
    // The cast relies on each builder giving its content a QVBoxLayout as the top layout.
    auto* layout = static_cast<QVBoxLayout*>(content->layout());
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(info(tab).spacing);
    // Takes up the spare height, so short content stays at the top of the scroll area.
    layout->addStretch(1);
    return content;
}

QWidget* CorvaGateSettingsView::aboutContent() {
    auto* content = new Fill(Color::cgBg(), nullptr);
    auto* column = new QVBoxLayout(content);
    auto* header = new QHBoxLayout;
    header->setSpacing(16);
    header->addWidget(new AppTile(content));
    auto* names = new QVBoxLayout;
    names->setSpacing(4);
    names->addWidget(new CGLabel("CorvaGate", Font::cgDisplay(), Color::cgText1(), content));
    auto* subtitle = new CGLabel(text("macOS Network Firewall"), Font::cgBody(), Color::cgText2(), content);
    subtitle->setObjectName("SettingsAboutSubtitle");
    names->addWidget(subtitle);
    header->addLayout(names);
    header->addStretch(1);
    column->addLayout(header);

    auto* tiles = new QHBoxLayout;
    tiles->setSpacing(16);
    auto* version = new InfoTile("VERSION", content);
    values_.version = version->value();
    values_.version->setObjectName("SettingsVersionValue");
    tiles->addWidget(version, 1);
    auto* setup = new InfoTile("SETUP", content);
    values_.setup = setup->value();
    values_.setup->setObjectName("SettingsSetupValue");
    // The equal stretch factors work together with the tiles' ignored width hint to give both the
    // same width.
    tiles->addWidget(setup, 1);
    column->addLayout(tiles);
    return content;
}

QWidget* CorvaGateSettingsView::generalContent() {
    auto* content = new Fill(Color::cgBg(), nullptr);
    auto* column = new QVBoxLayout(content);
    auto* status = new CGSettingsGroup(QString("STATUS"), content);
    values_.mode = new CGSettingsRow("Unknown-Traffic Mode", {}, status);
    status->addRow(values_.mode);
    status->addRow(divider(status));
    values_.onboarding = new CGSettingsRow("Onboarding", {}, status);
    values_.onboarding->setObjectName("SettingsOnboardingRow");
    status->addRow(values_.onboarding);
    status->addRow(divider(status));
    values_.agent = new CGSettingsRow("Prompt Agent", {}, status);
    status->addRow(values_.agent);
    column->addWidget(status);

    auto* actions = new CGSettingsGroup(QString("QUICK ACTIONS"), content);
    QHBoxLayout* row = nullptr;
    QWidget* rowWidget = insetRow(actions, 16, 12, 16, 12, &row);
    row->setSpacing(8);
    // An empty action leaves the button unconnected, for the caller to wire up, as is done for
    // System Settings. The button is added to the row in the order of the calls.
    auto add = [&](std::string_view title, const char* identifier, std::function<void()> action) {
        auto* button = new CGGhostButton(text(title), {}, rowWidget);
        button->setObjectName(identifier);
        if (action) connect(button, &QAbstractButton::clicked, this, std::move(action));
        row->addWidget(button);
        return button;
    };
    add("Reopen Onboarding", "SettingsReopenOnboardingButton", [this] { model_.reopenOnboarding(); });
    connectSystemSettingsButton(add("System Settings", "SettingsSystemSettingsButton", {}), model_);
    add("Refresh", "SettingsRefreshButton", [this] { model_.refreshDiagnostics(); });
    add("Repair Agent", "SettingsRepairAgentButton", [this] { model_.repairPromptAgent(); });
    row->addStretch(1);
    actions->addRow(rowWidget);
    column->addWidget(actions);
    return content;
}

QWidget* CorvaGateSettingsView::updatesContent() {
    auto* content = new Fill(Color::cgBg(), nullptr);
    auto* column = new QVBoxLayout(content);
    auto* group = new CGSettingsGroup(QString("UPDATE CHECKS"), content);
    group->setObjectName("SettingsUpdateChecksGroup");
    values_.updatesStatus = new CGSettingsRow("Status", {}, group);
    group->addRow(values_.updatesStatus);
    group->addRow(divider(group));
    QHBoxLayout* labelRow = nullptr;
    QWidget* labelWidget = insetRow(group, 16, 8, 16, 8, &labelRow);
    values_.status = statusLabel(labelWidget);
    labelRow->addWidget(values_.status, 1);
    group->addRow(labelWidget);
    QWidget* labelDivider = divider(group);
    group->addRow(labelDivider);
    // The row and the divider under it are listed together, so both disappear with the status and
    // the divider above is left to separate the remaining rows.
    values_.withStatus = {labelWidget, labelDivider};
    QHBoxLayout* switchRow = nullptr;
    QWidget* switchWidget = insetRow(group, 16, 12, 16, 12, &switchRow);
    switchRow->addWidget(new CGLabel("Check Automatically", Font::cgBody(), Color::cgText1(), switchWidget));
    switchRow->addStretch(1);
    values_.autoCheck = new CGSwitch("Check Automatically", switchWidget);
    values_.autoCheck->setObjectName("AutoCheckUpdatesToggle");
    // A click, not a change: the values set in place call nothing.
    connect(values_.autoCheck, &QAbstractButton::clicked, this,
            [this](bool on) { model_.setAutoCheckUpdatesEnabled(on); });
    switchRow->addWidget(values_.autoCheck);
    group->addRow(switchWidget);
    column->addWidget(group);

    values_.check = new CGAccentButton("Check for Updates\u2026", {}, false, content);
    values_.check->setObjectName("CheckForUpdatesButton");
    connect(values_.check, &QAbstractButton::clicked, this, [this] { model_.requestCheckForUpdates(); });
    addLeading(column, values_.check);
    return content;
}

QWidget* CorvaGateSettingsView::dataContent() {
    auto* content = new Fill(Color::cgBg(), nullptr);
    auto* column = new QVBoxLayout(content);
    auto* card = new CGCard(content);
    auto* heading = new QWidget(card);
    auto* headingRow = new QHBoxLayout(heading);
    headingRow->setContentsMargins(0, 0, 0, 0);
    headingRow->setSpacing(8);
    auto* icon = new CGLabel("", Font::cgBody(), Color::cgRed(), heading);
    // The pixmap is rendered once, when the content is built. Colour and pixel ratio come from the
    // page, because the new content has no parent yet and so does not know the window it will
    // appear in.
    icon->setPixmap(
        cg::symbolPixmap("exclamationmark.triangle.fill", 18, cg::color(Color::cgRed(), this), devicePixelRatioF()));
    headingRow->addWidget(icon);
    headingRow->addWidget(new CGLabel("Destructive Action", Font::cgHeading2(), Color::cgRed(), heading));
    headingRow->addStretch(1);
    card->addContent(heading);
    auto* explanation = wrapping(Font::cgCaption(), Color::cgText2(), card);
    explanation->setText(
        "Reset CorvaGate to start from a clean state. This clears the onboarding-completed marker, cached mode, "
        "exported rule snapshots, prompt bridge state, and local diagnostics.");
    // Across the card's width: a wrapping label asks for none of its own.
    card->contentLayout()->addWidget(explanation);
    column->addWidget(card);

    values_.status = statusLabel(content);
    // The label stands alone here, without a row or divider, so it is the only part to hide.
    values_.withStatus = {values_.status};
    column->addWidget(values_.status);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    values_.reset = new CGAccentButton("Reset Everything", {}, true, content);
    values_.reset->setObjectName("ResetEverythingButton");
    connect(values_.reset, &QAbstractButton::clicked, this, [this] { model_.promptResetEverything(); });
    buttons->addWidget(values_.reset);
    auto* reopen = new CGGhostButton("Reopen Onboarding", {}, content);
    reopen->setObjectName("DataReopenOnboardingButton");
    connect(reopen, &QAbstractButton::clicked, this, [this] { model_.reopenOnboarding(); });
    buttons->addWidget(reopen);
    buttons->addStretch(1);
    column->addLayout(buttons);
    return content;
}

// A plain QWidget subclass paints no background of its own. This fill shows wherever no child
// covers the page, such as behind the picker row.
void CorvaGateSettingsView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), cg::color(Color::cgBg(), this));
}

}  // namespace corvagate
