#include "CorvaGate/app/CorvaGateSettingsView.hpp"

#include <QPainter>
#include <QVBoxLayout>

#include "design-system/CGCard.hpp"
#include "design-system/CGLabel.hpp"
#include "design-system/CGTheme.hpp"

namespace corvagate {

CorvaGateSettingsView::CorvaGateSettingsView(AppShellViewModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    setObjectName("CorvaGateSettingsView");
    setMinimumSize(560, 360);
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(24, 24, 24, 24);
    auto* card = new CGCard(this);
    card->addContent(new CGLabel("Settings", Font::cgHeading2(), Color::cgText1(), card));
    updates_ = new CGLabel("", Font::cgBody(), Color::cgText1(), card);
    card->addContent(updates_);
    status_ = new CGLabel("", Font::cgCaption(), Color::cgText2(), card);
    status_->setObjectName("SettingsStatusLabel");
    status_->setWordWrap(true);
    status_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    card->addContent(status_);
    page->addWidget(card);
    page->addStretch(1);

    auto onChange = [this](const auto&) { refresh(); };
    subscriptions_.push_back(model_.settingsStatus().subscribe(onChange));
    subscriptions_.push_back(model_.autoCheckUpdatesEnabled().subscribe(onChange));
    refresh();
}

void CorvaGateSettingsView::refresh() {
    status_->setText(QString::fromStdString(model_.settingsStatus().value()));
    updates_->setText(model_.autoCheckUpdatesEnabled().value() ? "Automatic update checks: on"
                                                               : "Automatic update checks: off");
}

void CorvaGateSettingsView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), cg::color(Color::cgBg(), this));
}

}  // namespace corvagate
