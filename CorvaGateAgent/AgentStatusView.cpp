#include "CorvaGateAgent/AgentStatusView.hpp"

#include <algorithm>
#include <utility>

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include "design-system/CGButtons.hpp"
#include "design-system/CGCard.hpp"
#include "design-system/CGShapes.hpp"
#include "design-system/CGStatusPill.hpp"
#include "design-system/CGSymbols.hpp"
#include "design-system/CGTheme.hpp"
#include "design-system/CGViewParts.hpp"

namespace corvagate {

using cg::FilledBox;
using cg::hairline;
using cg::label;
using cg::selectableLabel;
using cg::SymbolBox;

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

class AccentBar final : public QWidget {
public:
    explicit AccentBar(QWidget* parent) : QWidget(parent) { setFixedSize(3, 36); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.fillPath(cg::continuousRoundedRect(rect(), 2), cg::color(Color::cgAccent(), this));
    }
};

QWidget* sectionHeader(const std::string& title, CGLabel*& count, QWidget* parent) {
    count = label("0", Font::cgCaption(), Color::cgText2());
    return cg::splitRow(label(title, Font::cgHeading3(), Color::cgText1()), {count}, parent);
}

void clear(QVBoxLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

}  // namespace

AgentStatusView::AgentStatusView(bool stubExtensionsEnabled, AgentPromptCoordinator& coordinator, TimeFormatter time,
                                 QWidget* parent)
    : QWidget(parent),
      stubExtensionsEnabled_(stubExtensionsEnabled),
      coordinator_(coordinator),
      time_(std::move(time)) {
    setMinimumSize(520, 580);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new FilledBox(Color::cgElevated(), this);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(16, 16, 16, 16);
    headerLayout->setSpacing(10);
    headerLayout->addWidget(new SymbolBox("shield.checkered", 22, Color::cgAccent(), header));
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    names->addWidget(label("CorvaGate Agent", Font::cgHeading2(), Color::cgText1()));
    // Whole, never elided: the header is at least as wide as the subtitle.
    names->addWidget(label("Login-item helper for traffic decisions", Font::cgCaption(), Color::cgText2()));
    headerLayout->addLayout(names);
    headerLayout->addStretch(1);
    summary_ = new CGStatusPill("", Color::cgAccent(), header);
    summary_->setObjectName("status-summary");
    headerLayout->addWidget(summary_);
    headerLayout->addWidget(
        label(stubExtensionsEnabled_ ? "stubs: on" : "stubs: off", Font::cgCaptionMono(), Color::cgText3()));
    column->addWidget(header);
    column->addWidget(hairline(this));

    auto* scroll = scroll_ = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* body = new FilledBox(Color::cgBg());
    auto* bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(16, 16, 16, 16);
    bodyLayout->setSpacing(16);

    auto* bridge = new CGCard(body);
    bridge->addContent(label("Prompt Bridge", Font::cgHeading3(), Color::cgText1()));
    listener_ = label("", Font::cgCaption(), Color::cgText1());
    bridge->addContent(cg::splitRow(label("Listener", Font::cgCaption(), Color::cgText2()), {listener_}, bridge));
    // One line with all the row's room beside its name, that never widens the view: a path too long
    // for it gives way in its middle and keeps the file name, the whole path in the tooltip. A path
    // has no spaces to wrap at.
    manifest_ = selectableLabel("", Font::cgCaptionMono(), Color::cgText2());
    manifest_->setObjectName("manifest-path");
    manifest_->setWordWrap(false);
    manifest_->setElision(CGLabel::Elision::path);
    manifest_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    manifest_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* manifestRow = new QWidget(bridge);
    // The whole width of the card, which aligns its content to the left.
    manifestRow->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* manifestLine = new QHBoxLayout(manifestRow);
    manifestLine->setContentsMargins(0, 0, 0, 0);
    manifestLine->addWidget(label("Manifest", Font::cgCaption(), Color::cgText2()));
    manifestLine->addWidget(manifest_, 1);
    bridge->addContent(manifestRow);
    bodyLayout->addWidget(bridge);

    auto* active = new CGCard(body);
    active->addContent(sectionHeader("Active Prompts", activeCount_, active));
    auto* promptList = new QWidget(active);
    promptList->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    promptRows_ = new QVBoxLayout(promptList);
    promptRows_->setContentsMargins(0, 0, 0, 0);
    promptRows_->setSpacing(14);
    active->addContent(promptList);
    bodyLayout->addWidget(active);

    auto* recent = new CGCard(body);
    recent->addContent(sectionHeader("Recent Responses", recentCount_, recent));
    auto* recentList = new QWidget(recent);
    recentList->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    recentRows_ = new QVBoxLayout(recentList);
    recentRows_->setContentsMargins(0, 0, 0, 0);
    recentRows_->setSpacing(14);
    recent->addContent(recentList);
    bodyLayout->addWidget(recent);
    bodyLayout->addStretch(1);
    scroll->setWidget(body);
    body->installEventFilter(this);
    column->addWidget(scroll, 1);

    auto onChange = [this](const auto&) { refresh(); };
    subscriptions_.push_back(coordinator_.activePrompts().subscribe(onChange));
    subscriptions_.push_back(coordinator_.recentResponses().subscribe(onChange));
    subscriptions_.push_back(coordinator_.listenerStatus().subscribe(onChange));
    subscriptions_.push_back(coordinator_.endpointPath().subscribe(onChange));
    refresh();
}

void AgentStatusView::refresh() {
    state_ = AgentStatusViewModel::state(coordinator_.activePrompts().value(), coordinator_.recentResponses().value(),
                                         coordinator_.statusSummary(), coordinator_.listenerStatus().value(),
                                         coordinator_.endpointPath().value(), stubExtensionsEnabled_, time_);
    summary_->setText(qt(state_.statusSummary));
    listener_->setText(qt(state_.listenerStatus));
    manifest_->setText(qt(state_.endpointPath));
    activeCount_->setText(qt(state_.activeCount));
    recentCount_->setText(qt(state_.recentCount));
    rebuildPromptRows();
    rebuildRecentRows();
}

// Rows come on screen once the event loop turns: the page's layout asks again then.
bool AgentStatusView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == scroll_->widget() && event->type() == QEvent::LayoutRequest) fitWidthToRows();
    return QWidget::eventFilter(watched, event);
}

// The page scrolls down only: the view is at least as wide as its widest row beside the vertical bar.
// A row asks for the room of its host up to a bound, so a long host gives way in the middle rather
// than widen the view.
void AgentStatusView::fitWidthToRows() {
    const int bar = scroll_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll_);
    scroll_->setMinimumWidth(scroll_->widget()->sizeHint().width() + bar + 2 * scroll_->frameWidth());
    if (isVisible()) fitWindowToRows();
}

// A minimum of the view's own keeps its window from following the layout's: the window widens
// itself, and a popup is placed again for its new size, or its right edge would leave the screen.
void AgentStatusView::fitWindowToRows() {
    if (!isWindow()) return;
    resize(size().expandedTo(layout()->totalMinimumSize()));
    if (anchor_) move(statusPopupPosition(anchor_->clicked, size(), anchor_->available));
}

// Rows made while the view was hidden are in its layout already, but the scroll area's minimum
// follows them only once the event loop turns: taken here, before the size is.
void AgentStatusView::popUp(const QPoint& clicked, const QRect& available) {
    anchor_ = PopupAnchor{clicked, available};
    fitWidthToRows();
    adjustSize();
    fitWindowToRows();
    show();
}

QPoint statusPopupPosition(const QPoint& clicked, const QSize& size, const QRect& available) {
    const auto within = [](int at, int length, int first, int span) {
        return std::max(first, std::min(at, first + span - length));
    };
    int y = clicked.y() + 1;
    if (y + size.height() > available.bottom() + 1) y = clicked.y() - size.height();
    return {within(clicked.x() - size.width() / 2, size.width(), available.left(), available.width()),
            within(y, size.height(), available.top(), available.height())};
}

void AgentStatusView::rebuildPromptRows() {
    clear(promptRows_);
    QWidget* list = promptRows_->parentWidget();
    if (state_.prompts.empty()) {
        promptRows_->addWidget(label("No queued prompts.", Font::cgCaption(), Color::cgText3()));
        return;
    }
    for (const auto& prompt : state_.prompts) {
        auto* row = new QWidget(list);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        layout->addWidget(new AccentBar(row));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(cg::hostLabel(prompt.destination, Font::cgCaptionMono(), Color::cgText1()));
        texts->addWidget(label(prompt.detail, Font::cgCaptionMono(), Color::cgText2()));
        layout->addLayout(texts);
        layout->addStretch(1);
        layout->addWidget(label(prompt.receivedAt, Font::cgCaptionMono(), Color::cgText3()));
        auto* presets = new QComboBox(row);
        presets->setObjectName("preset-menu");
        presets->setMaximumWidth(120);
        for (const auto& c : RawValueCases<AgentPromptDecisionPreset>::cases) {
            if (!prompt.offersLastingPresets && scope(c.value) != RuleScope::temporary) continue;
            presets->addItem(qt(std::string(title(c.value))), qt(std::string(c.raw)));
        }
        presets->setCurrentIndex(presets->findData(qt(std::string(rawValue(prompt.selectedPreset)))));
        const Uuid id = prompt.id;
        connect(presets, &QComboBox::activated, this, [this, presets, id](int index) {
            const auto preset =
                fromRawValue<AgentPromptDecisionPreset>(presets->itemData(index).toString().toStdString());
            if (!preset) return;
            for (auto session : coordinator_.activePrompts().value()) {
                if (session.id() != id) continue;
                session.selectedPreset = *preset;
                coordinator_.updatePromptSession(session);
                return;
            }
        });
        layout->addWidget(presets);
        auto* send = new CGAccentButton("Send", {}, false, row);
        send->setObjectName("send");
        connect(send, &QAbstractButton::clicked, this, [this, id] { coordinator_.resolvePrompt(id); });
        layout->addWidget(send);
        promptRows_->addWidget(row);
        if (prompt.separatorBelow) promptRows_->addWidget(hairline(list));
    }
}

void AgentStatusView::rebuildRecentRows() {
    clear(recentRows_);
    QWidget* list = recentRows_->parentWidget();
    if (state_.recentResponses.empty()) {
        recentRows_->addWidget(label("No responses yet.", Font::cgCaption(), Color::cgText3()));
        return;
    }
    for (const auto& answer : state_.recentResponses) {
        recentRows_->addWidget(cg::splitRow(cg::hostLabel(answer.title, Font::cgCaption(), Color::cgText1()),
                                            {label(answer.resolvedAt, Font::cgCaptionMono(), Color::cgText3()),
                                             cg::hostLabel(answer.detail, Font::cgCaption(), Color::cgText2())},
                                            list));
    }
}

// Translucent hairlines and gaps lie over the page colour, never over what is behind the window.
void AgentStatusView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), cg::color(Color::cgBg(), this));
}

}  // namespace corvagate
