/*
 * Builds the main window's content and keeps it in step with the shell model: a sidebar beside a
 * detail page, an onboarding screen that takes their place, and two confirmation alerts. Clicks
 * and answers only change the model. Its published values then schedule one refresh, and redraw()
 * compares the model with what is on screen. Because a change to one value redraws every part,
 * each part first checks whether it has anything to do. Widgets about to be deleted give up the
 * keyboard focus first.
 */
#include "CorvaGate/app/ContentView.hpp"
#include "CorvaGate/app/AlertTitle.hpp"
#include "CorvaGate/app/QtText.hpp"

#include <string>

#include <QApplication>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "CorvaGate/app/CorvaGateOnboardingView.hpp"
#include "CorvaGate/app/CorvaGateRulesView.hpp"
#include "CorvaGate/app/CorvaGateSettingsView.hpp"
#include "CorvaGate/app/DiagnosticsPage.hpp"
#include "CorvaGate/app/OverviewPage.hpp"
#include "design-system/CGFocusRing.hpp"
#include "design-system/CGLabel.hpp"
#include "design-system/CGSidebarButton.hpp"
#include "design-system/CGTheme.hpp"
#include "design-system/CGViewParts.hpp"
#include "design-system/StatusStyle.hpp"

namespace corvagate {

namespace {

// The scroll area takes ownership of the page, so deleting the scroller deletes the page with it.
QScrollArea* verticalScroller(QWidget* page, QWidget* parent) {
    auto* scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the page follow the width of the pane; without it the page would keep its own size when
    // the window is resized.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // No bar is drawn in either direction, but a page taller than the pane still scrolls with the
    // wheel.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(page);
    return scroll;
}

}  // namespace

// The view is the owner of its refresh, so Qt drops a queued refresh if the view is destroyed
// first.
ContentView::ContentView(AppShellViewModel& model, QWidget* parent)
    : QWidget(parent), model_(model), refresh_(this, [this] { redraw(); }) {
    setObjectName("ContentView");
    setMinimumSize(minimumContentWidth, minimumContentHeight);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    shell_ = new QWidget(this);
    shell_->setObjectName("MainShell");
    auto* row = new QHBoxLayout(shell_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // Needs `shell_` as the parent, and makes the section buttons and the footer layout that the
    // redraw() at the end of this constructor relies on.
    sidebar_ = buildSidebar();
    row->addWidget(sidebar_);
    auto* divider = new cg::FilledBox(Color::cgBorder(), shell_);
    divider->setObjectName("ShellDivider");
    divider->setFixedWidth(1);
    row->addWidget(divider);
    detailRoot_ = new QWidget(shell_);
    detailRoot_->setObjectName("DetailPane");
    detailRoot_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    detailLayout_ = new QVBoxLayout(detailRoot_);
    detailLayout_->setContentsMargins(0, 0, 0, 0);
    detailLayout_->setSpacing(0);
    // The sidebar and divider have fixed widths, so this stretch gives the detail pane all the
    // remaining width.
    row->addWidget(detailRoot_, 1);
    root->addWidget(shell_);

    // Both alerts are built once and stay hidden until redrawAlerts() opens them. They must exist
    // before the first redraw().
    blockingAlert_ = buildAlert("BlockingModeAlert", "Turn on Blocking Mode?",
                                "Blocking mode drops unknown traffic without showing a popup unless an explicit ask "
                                "rule already matches it.",
                                "Turn On Blocking", false);
    resetAlert_ = buildAlert("ResetEverythingAlert", "Reset CorvaGate?",
                             "This clears the onboarding-completed marker, cached mode selection, exported rules, and "
                             "local prompt/diagnostic state.",
                             "Reset Everything", true);

    // Until Tab moves it, the window's focus rests here rather than on the first sidebar row.
    setFocus();

    // The published value is ignored, because redraw() reads the model's present state. Queuing
    // also means a button's click handler has returned before its page or the onboarding screen is
    // deleted.
    auto schedule = [this](const auto&) { refresh_.schedule(); };
    subscriptions_.push_back(model_.showOnboarding().subscribe(schedule));
    subscriptions_.push_back(model_.selectedSection().subscribe(schedule));
    subscriptions_.push_back(model_.activationSnapshot().subscribe(schedule));
    subscriptions_.push_back(model_.showBlockingModeConfirmation().subscribe(schedule));
    subscriptions_.push_back(model_.showResetEverythingConfirmation().subscribe(schedule));
    // The first drawing is done directly, so the view is complete before the event loop turns.
    redraw();
}

QWidget* ContentView::buildSidebar() {
    auto* sidebar = new cg::FilledBox(Color::cgElevated(), shell_);
    sidebar->setObjectName("Sidebar");
    sidebar->setFixedWidth(sidebarWidth);
    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* brand = new QWidget(sidebar);
    auto* brandRow = new QHBoxLayout(brand);
    brandRow->setContentsMargins(20, 20, 20, 16);
    brandRow->setSpacing(10);
    brandRow->addWidget(new cg::SymbolBox("shield.lefthalf.filled", 20, Color::cgAccent(), brand));
    brandRow->addWidget(cg::label("CorvaGate", Font::cgHeading2(), Color::cgText1(), brand));
    brandRow->addStretch(1);
    column->addWidget(brand);

    auto* sections = new QVBoxLayout;
    sections->setSpacing(2);
    // Buttons are added in the order of the cases, one for each. redraw() pairs them with sections
    // by index, so skipping a case here would highlight the wrong row.
    for (const auto& entry : RawValueCases<AppSection>::cases) {
        const AppSection section = entry.value;
        // A click just sets the model's section; the highlight and the page follow at the next
        // redraw.
        auto* button = new CGSidebarButton(
            qt(title(section)), std::string(systemImage(section)), false,
            [this, section] { model_.setSelectedSection(section); }, sidebar);
        button->setObjectName(qt("SidebarSection-" + std::string(entry.raw)));
        button->setAccessibleName(qt(title(section)));
        sectionButtons_.push_back(button);
        sections->addWidget(button);
    }
    column->addLayout(sections);
    column->addStretch(1);

    // Left empty here: redrawFooter() fills it with one row for each component status.
    footer_ = new QVBoxLayout;
    footer_->setContentsMargins(16, 16, 16, 16);
    footer_->setSpacing(6);
    column->addLayout(footer_);
    return sidebar;
}

QMessageBox* ContentView::buildAlert(const char* objectName, const QString& title, const QString& message,
                                     const QString& confirmTitle, bool destructive) {
    auto* alert = new QMessageBox(this);
    alert->setObjectName(objectName);
    alert->setWindowModality(Qt::WindowModal);
    alert->setIcon(QMessageBox::Warning);
    alert->setWindowTitle(title);
    alert->setText(title);
    alert->setInformativeText(message);
    QPushButton* cancel = alert->addButton("Cancel", QMessageBox::RejectRole);
    QPushButton* confirm =
        alert->addButton(confirmTitle, destructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole);
    alert->setEscapeButton(cancel);
    // Cancel is the default as well as the escape button, so neither Enter nor Esc confirms by
    // accident.
    alert->setDefaultButton(cancel);
    keepAlertTitleWhole(*alert);
    // The reset alert is the destructive one.
    const bool blocking = !destructive;
    // The flag goes down before the model hears the answer. A clicked button reports before the
    // box finishes, so the finished handler below then finds the flag down and does not answer a
    // second time.
    const auto answer = [this, blocking](bool confirmed) {
        if (blocking) {
            model_.setShowBlockingModeConfirmation(false);
            confirmed ? model_.confirmBlockingModeSelection() : model_.cancelBlockingModeSelection();
        } else {
            model_.setShowResetEverythingConfirmation(false);
            confirmed ? model_.confirmResetEverything() : model_.cancelResetEverything();
        }
    };
    connect(alert, &QMessageBox::buttonClicked, this, [answer, cancel, confirm](QAbstractButton* clicked) {
        if (clicked == cancel || clicked == confirm) answer(clicked == confirm);
    });
    // Closed by the window's close button or Alt+F4, the box finishes with its flag still up and no
    // button clicked: that is a Cancel, or the alert would open again at the next redraw.
    connect(alert, &QDialog::finished, this, [this, blocking, answer] {
        const bool raised =
            blocking ? model_.showBlockingModeConfirmation().value() : model_.showResetEverythingConfirmation().value();
        if (raised) answer(false);
    });
    return alert;
}

void ContentView::redraw() {
    const bool onboarding = model_.showOnboarding().value();
    // The onboarding screen exists only while it shows, so a reopening starts it afresh.
    if (onboarding && onboarding_ == nullptr) {
        onboarding_ = new CorvaGateOnboardingView(model_, this);
        // Goes in above the shell, which is hidden while onboarding shows. The cast holds because
        // the constructor gave this widget a QVBoxLayout.
        static_cast<QVBoxLayout*>(layout())->insertWidget(0, onboarding_);
        // A child created after its parent is on screen starts hidden, so it has to be shown
        // explicitly.
        onboarding_->show();
    } else if (!onboarding && onboarding_ != nullptr) {
        keepFocusFrom(onboarding_);
        delete onboarding_;
        onboarding_ = nullptr;
    }
    // The shell is hidden and not destroyed, so the page behind the onboarding screen keeps its
    // state.
    shell_->setVisible(!onboarding);
    const std::optional<AppSection> section = model_.selectedSection().value();
    for (std::size_t index = 0; index < sectionButtons_.size(); ++index) {
        // With no section chosen no row is highlighted, although showDetail() then shows the
        // overview.
        sectionButtons_[index]->setSelected(section && RawValueCases<AppSection>::cases[index].value == *section);
    }
    showDetail(section);
    redrawFooter();
    redrawAlerts();
}

// A page is built when its section is chosen and thrown away when another is, so coming back
// starts it afresh; choosing the section already shown changes nothing.
void ContentView::showDetail(std::optional<AppSection> section) {
    // The first call finds nothing recorded and so builds a page even when no section is chosen.
    // No section and the overview count as different here: going from one to the other builds the
    // overview page again.
    if (detailSection_ && *detailSection_ == section) return;
    detailSection_ = section;
    // Has to come before the deletion, or Qt would move the focus from the vanishing page to a
    // control that no key chose.
    keepFocusFrom(detailRoot_);
    // Taking an item out of a layout deletes neither the item nor its widget, so both are deleted
    // here. On the first call there is nothing to take.
    if (QLayoutItem* item = detailLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // The old scroller is gone by now, and the rules and settings pages do not set a new one, so
    // the pointer must not keep its old value.
    detailScroll_ = nullptr;
    QWidget* shown = nullptr;
    switch (section.value_or(AppSection::overview)) {
        case AppSection::overview:
            // Made without a parent, since the scroll area adopts it. The rules and settings views
            // are placed in the pane directly and get no scroller from here.
            detailPage_ = new OverviewPage(model_);
            shown = detailScroll_ = verticalScroller(detailPage_, detailRoot_);
            break;
        case AppSection::diagnostics:
            detailPage_ = new DiagnosticsPage(model_);
            shown = detailScroll_ = verticalScroller(detailPage_, detailRoot_);
            break;
        case AppSection::rules:
            shown = detailPage_ = new CorvaGateRulesView(model_, detailRoot_);
            break;
        case AppSection::settings:
            shown = detailPage_ = new CorvaGateSettingsView(model_, detailRoot_);
            break;
    }
    detailLayout_->addWidget(shown);
}

void ContentView::redrawFooter() {
    const std::vector<CorvaGateComponentStatus>& statuses = model_.componentStatuses();
    // Most redraws concern something else, so unchanged statuses leave the rows alone. The
    // separate flag marks the first drawing, which an empty status list could not be told apart
    // from otherwise.
    if (footerDrawn_ && statuses == footerShown_) return;
    footerDrawn_ = true;
    footerShown_ = statuses;
    // takeAt() returns null once the layout is empty, which ends the loop. Old rows go before new
    // ones are added, so none appears twice.
    while (QLayoutItem* item = footer_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const CorvaGateComponentStatus& status : statuses) {
        auto* row = new QWidget(sidebar_);
        row->setObjectName("ComponentStatusRow");
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        auto* dot = new cg::FilledBox(statusColor(status.state), row, 3);
        dot->setObjectName("ComponentStatusDot");
        dot->setFixedSize(6, 6);
        layout->addWidget(dot, 0, Qt::AlignVCenter);
        layout->addWidget(
            cg::label(std::string(title(status.component)), Font::cgCaptionMono(), Color::cgText3(), row));
        layout->addStretch(1);
        footer_->addWidget(row);
    }
}

// Blocking first: the reset alert waits while the other is up.
void ContentView::redrawAlerts() {
    const bool blocking = model_.showBlockingModeConfirmation().value();
    // With both flags up only the blocking alert opens. Answering it lowers its flag, which
    // schedules another redraw, and that one opens the reset alert.
    const bool reset = model_.showResetEverythingConfirmation().value() && !blocking;
    // open() returns at once, where exec() would hold redraw() inside an event loop of its own.
    // The visibility check keeps an alert that is already up from being opened again.
    if (blocking && !blockingAlert_->isVisible()) blockingAlert_->open();
    if (!blocking && blockingAlert_->isVisible()) blockingAlert_->hide();
    if (reset && !resetAlert_->isVisible()) resetAlert_->open();
    if (!reset && resetAlert_->isVisible()) resetAlert_->hide();
}

void ContentView::keepFocusFrom(QWidget* leaving) {
    // Focus outside the leaving widget stays put, so choosing a section by keyboard leaves the
    // focus on its sidebar row. With nothing focused, nothing moves.
    if (leaving->isAncestorOf(QApplication::focusWidget())) setFocus();
}

bool ContentView::focusNextPrevChild(bool next) {
    // Qt asks here too when the focused control is hidden or disabled: the focus rests here, unseen,
    // instead of showing on a control that no key chose.
    if (QWidget* focused = QApplication::focusWidget();
        focused != nullptr && focused != this && (!focused->isVisible() || !focused->isEnabled())) {
        setFocus();
        // True tells Qt that the move has been dealt with, so it does not look for another control
        // itself.
        return true;
    }
    // The chain is collected afresh on each call, as pages come and go. Tab walks through the page
    // first and then the sidebar; while onboarding shows, the chain holds that screen's controls
    // alone.
    std::vector<QWidget*> chain = cg::tabChain(onboarding_ != nullptr ? onboarding_ : detailRoot_);
    if (onboarding_ == nullptr) {
        const std::vector<QWidget*> sidebar = cg::tabChain(sidebar_);
        chain.insert(chain.end(), sidebar.begin(), sidebar.end());
    }
    // `next` is false for Shift+Tab, which walks the same chain backwards. Qt's own order is used
    // only when the chain could not move the focus.
    return cg::focusNextInChain(chain, next) || QWidget::focusNextPrevChild(next);
}

void ContentView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The colour is looked up for this widget at each paint and not stored.
    painter.fillRect(rect(), cg::color(Color::cgBg(), this));
}

}  // namespace corvagate
