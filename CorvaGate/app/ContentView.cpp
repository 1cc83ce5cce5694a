#include "CorvaGate/app/ContentView.hpp"

#include <string>

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "design-system/CGCard.hpp"
#include "design-system/CGLabel.hpp"
#include "design-system/CGStatusPill.hpp"
#include "design-system/CGTheme.hpp"
#include "design-system/StatusStyle.hpp"

namespace corvagate {

namespace {

// Wrapped text fills the card's width, so that its height follows from that width.
void wrapAcrossTheCard(CGLabel* label) {
    label->setWordWrap(true);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

QString qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

std::string modeTitle(UnknownTrafficMode mode) {
    std::string title(rawValue(mode));
    if (!title.empty()) title.front() = static_cast<char>(title.front() - 'a' + 'A');
    return title;
}

}  // namespace

ContentView::ContentView(AppShellViewModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("ContentView");
    setMinimumSize(minimumContentWidth, minimumContentHeight);
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(40, 40, 40, 40);

    auto* card = new CGCard(this);
    card->setFixedWidth(640);
    auto* name = new CGLabel("CorvaGate", Font::cgDisplay(), Color::cgText1(), card);
    card->addContent(name);
    auto* headline = new CGLabel(qt(AppShellViewModel::headline()), Font::cgHeading3(), Color::cgText2(), card);
    wrapAcrossTheCard(headline);
    card->addContent(headline);

    auto* pills = new QWidget(card);
    auto* pillRow = new QHBoxLayout(pills);
    pillRow->setContentsMargins(0, 0, 0, 0);
    pillRow->setSpacing(8);
    section_ = new CGStatusPill("", Color::cgAccent(), pills);
    section_->setObjectName("SelectedSectionPill");
    mode_ = new CGStatusPill("", Color::cgAccent(), pills);
    mode_->setObjectName("UnknownTrafficModePill");
    pillRow->addWidget(section_);
    pillRow->addWidget(mode_);
    pillRow->addStretch(1);
    card->addContent(pills);

    summary_ = new CGLabel("", Font::cgBody(), Color::cgText1(), card);
    wrapAcrossTheCard(summary_);
    card->addContent(summary_);
    modeStatus_ = new CGLabel("", Font::cgCaption(), Color::cgText2(), card);
    modeStatus_->setObjectName("UnknownTrafficModeStatusLabel");
    wrapAcrossTheCard(modeStatus_);
    card->addContent(modeStatus_);

    page->addWidget(card, 0, Qt::AlignHCenter | Qt::AlignTop);
    page->addStretch(1);

    auto onChange = [this](const auto&) { refresh(); };
    subscriptions_.push_back(model_.selectedSection().subscribe(onChange));
    subscriptions_.push_back(model_.selectedUnknownTrafficMode().subscribe(onChange));
    subscriptions_.push_back(model_.appliedUnknownTrafficMode().subscribe(onChange));
    subscriptions_.push_back(model_.unknownTrafficModeStatus().subscribe(onChange));
    refresh();
}

void ContentView::refresh() {
    const auto section = model_.selectedSection().value();
    section_->setText(section ? qt(title(*section)) : QString("No Page"));
    const UnknownTrafficMode applied = model_.appliedUnknownTrafficMode().value();
    mode_->setText(qt(modeTitle(applied) + " Mode"));
    mode_->setColor(statusColor(applied));
    summary_->setText(qt(model_.overviewSummary()));
    modeStatus_->setText(qt(model_.unknownTrafficModeStatus().value()));
}

void ContentView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), cg::color(Color::cgBg(), this));
}

}  // namespace corvagate
