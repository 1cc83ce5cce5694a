/*
 * Shows the first-run setup: step dots at the top, a scrolling column with the title, subtitle and
 * content of the current step, and a footer with the Back and primary buttons around a counter.
 * Clicks call the view model and change nothing here directly. Its published values are subscribed
 * to, and a change schedules redraw(), which compares the model's step with the one last drawn. A
 * different step goes to showStep(), which replaces the content widget; the same step goes to the
 * content's follow(), which updates its widgets in place.
 */
#include "CorvaGate/app/CorvaGateOnboardingView.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "CorvaGate/app/SystemSettingsButton.hpp"
#include "design-system/CGButtons.hpp"
#include "design-system/CGLabel.hpp"
#include "design-system/CGSelectionChip.hpp"
#include "design-system/CGShapes.hpp"
#include "design-system/CGStatusPill.hpp"
#include "design-system/CGSymbols.hpp"
#include "design-system/CGTheme.hpp"
#include "design-system/CGViewParts.hpp"
#include "design-system/StatusStyle.hpp"
#include "foundation/LinuxCounterparts.hpp"

namespace corvagate {

namespace {

// Dot number n stands for kSteps[n], and the size of this array is the total in the footer's
// counter.
constexpr auto kSteps = allCases<CorvaGateOnboardingStep>();
constexpr double kSpringResponse = 0.35;
// Must stay below 1: the spring's square root would become zero at 1, and the formula divides by
// it. Being below 1 also makes the dots run slightly past their target before they settle.
constexpr double kSpringDamping = 0.825;
// Long enough for the spring to come within 0.1 % of rest.
constexpr double kSpringSeconds = OnboardingStepDots::durationMs / 1000.0;
// Wrapped texts grow to at most this many lines.
constexpr int kMaximumLines = 8;

// Every text the screen shows, fixed or from the view model: one naming the other system's panels
// shows the Linux counterpart.
QString shown(std::string_view text) { return QString::fromStdString(withLinuxCounterparts(text)); }

// The spring's position scaled so that the animation ends exactly at its target.
qreal springEasing(qreal progress) {
    // Progress 0 gives 0, and progress 1 divides a value by itself, which gives exactly 1. Without
    // the division the dots would stop at a tiny distance from their resting size and colour.
    return onboardingDotSpring(progress * kSpringSeconds) / onboardingDotSpring(kSpringSeconds);
}

// Becomes the title's object name, so that automation can tell from the title which step is
// showing. The empty string is reached just for a value outside the three cases.
const char* titleIdentifier(CorvaGateOnboardingStep step) {
    switch (step) {
        case CorvaGateOnboardingStep::welcome:
            return "OnboardingWelcomeStep";
        case CorvaGateOnboardingStep::permissions:
            return "OnboardingPermissionStep";
        case CorvaGateOnboardingStep::modeSelection:
            return "OnboardingModeSelectionStep";
    }
    return "";
}

QVBoxLayout* column(QWidget* owner, int spacing, QMargins margins = {}) {
    // Passing the owner to the constructor installs the layout on it. A widget takes one layout,
    // so column() and row() may be used once per widget, and not both on the same one. The
    // explicit margins replace those of the toolkit's style, with zero as the default.
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(margins);
    layout->setSpacing(spacing);
    return layout;
}

QHBoxLayout* row(QWidget* owner, int spacing, QMargins margins = {}) {
    auto* layout = new QHBoxLayout(owner);
    layout->setContentsMargins(margins);
    layout->setSpacing(spacing);
    return layout;
}

cg::WrappingLabel* wrapped(std::string_view text, const FontSpec& font, const AdaptiveColor& colour, QWidget* parent,
                           Qt::Alignment alignment = Qt::AlignLeft) {
    auto* label = new cg::WrappingLabel(withLinuxCounterparts(text), font, colour, kMaximumLines, parent);
    // The caller chooses the horizontal side alone; the text stays at the top, so spare height
    // falls below it.
    label->setAlignment(alignment | Qt::AlignTop);
    return label;
}

void setTextIfChanged(CGLabel* label, const QString& text) {
    // An equal text is skipped, so a refresh that changes nothing here causes no new layout or
    // painting. The cast makes the call go through the wrapping label's own type, so that a
    // setText declared there is the one that runs.
    if (label->text() == text) return;
    if (auto* wrapping = dynamic_cast<cg::WrappingLabel*>(label)) {
        wrapping->setText(text);
    } else {
        label->setText(text);
    }
}

// The card look: the raised fill in a rounded rectangle of radius 12, outlined in the border colour.
class CardSurface final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        cg::paintSurface(painter, QRectF(rect()), 12, cg::color(Color::cgElevated(), this),
                         cg::color(Color::cgBorder(), this));
    }
};

// A symbol centred on a filled shape: a circle, or a rounded square.
class SymbolBadge final : public QWidget {
public:
    SymbolBadge(std::string symbol, double symbolSide, const AdaptiveColor& colour, double fillOpacity, int side,
                bool circle, QWidget* parent)
        : QWidget(parent),
          symbol_(std::move(symbol)),
          symbolSide_(symbolSide),
          colour_(colour),
          fillOpacity_(fillOpacity),
          circle_(circle) {
        // `side` is the whole badge and `symbolSide` the square the symbol is drawn in. The fill
        // opacity fades the shape behind the symbol but not the symbol itself.
        setFixedSize(side, side);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor fill = cg::color(colour_.withOpacity(fillOpacity_), this);
        if (circle_) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(fill);
            painter.drawEllipse(QRectF(rect()));
        } else {
            painter.fillPath(cg::continuousRoundedRect(QRectF(rect()), 8), fill);
        }
        // Half the symbol's side is taken off the centre: in a badge of 36 with a symbol of 16,
        // the centre is at 18 and the symbol covers 10 to 26 both ways.
        const QPointF centre = QRectF(rect()).center();
        cg::paintSymbol(painter, symbol_,
                        QRectF(centre.x() - symbolSide_ / 2, centre.y() - symbolSide_ / 2, symbolSide_, symbolSide_),
                        cg::color(colour_, this));
    }

private:
    std::string symbol_;
    double symbolSide_;
    AdaptiveColor colour_;
    double fillOpacity_;
    bool circle_;
};

// A rule one point high, starting 52 from the leading edge.
QWidget* indentedHairline(QWidget* parent, QWidget** line) {
    // The returned holder is what goes into a layout; the line inside it is handed back through
    // `line` because showSteps() keeps a list of the lines. The holder owns the line, so deleting
    // the holder deletes both.
    auto* holder = new QWidget(parent);
    row(holder, 0, {52, 0, 0, 0})->addWidget(*line = cg::hairline(holder));
    return holder;
}

QWidget* featureItem(const char* icon, const AdaptiveColor& colour, std::string_view title, std::string_view detail,
                     QWidget* parent) {
    auto* item = new QWidget(parent);
    auto* layout = row(item, 12, {12, 12, 12, 12});
    layout->setAlignment(Qt::AlignTop);
    layout->addWidget(new SymbolBadge(icon, 16, colour, 0.1, 36, false, item), 0, Qt::AlignTop);
    auto* texts = new QWidget(item);
    auto* textColumn = column(texts, 3);
    textColumn->addWidget(cg::label(withLinuxCounterparts(title), Font::cgBodyMed(), Color::cgText1(), texts));
    textColumn->addWidget(wrapped(detail, Font::cgCaption(), Color::cgText2(), texts));
    // Stretch 1 gives the texts the width that the badge leaves, and the wrapped detail breaks its
    // lines by that width.
    layout->addWidget(texts, 1, Qt::AlignTop);
    return item;
}

QWidget* welcomeContent(QWidget* parent) {
    // Built once from fixed texts. Nothing here depends on the model's state, which is why
    // redraw() has no follow() to call while this step shows.
    auto* content = new QWidget(parent);
    auto* layout = column(content, 24);
    layout->addWidget(
        new SymbolBadge("network.badge.shield.half.filled", 52, Color::cgAccent(), 0.07, 120, true, content), 0,
        Qt::AlignHCenter);
    layout->addWidget(
        wrapped("CorvaGate watches new connections on your Mac and helps you decide what should happen "
                "next.",
                Font::cgHeading3(), Color::cgText1(), content, Qt::AlignHCenter));
    layout->addWidget(
        wrapped("This quick setup will activate the extension, point you to the right System Settings "
                "panel, and let you choose the default behavior for unknown traffic.",
                Font::cgBody(), Color::cgText2(), content, Qt::AlignHCenter));

    struct Feature {
        const char* icon;
        const AdaptiveColor& colour;
        const char* title;
        const char* detail;
    };
    const std::array<Feature, 3> features{{
        {"eye.fill", Color::cgAccent(), "See every new connection",
         "CorvaGate keeps traffic decisions on your Mac and shows what app is asking for a connection."},
        {"checkmark.shield.fill", Color::cgGreen(), "Approve only what you trust",
         "Save allow, ask, or block rules for exact hosts, any port on a host, or whole root domains."},
        {"slider.horizontal.3", Color::cgAmber(), "Start gentle or strict",
         "Choose alerting, permissive, or blocking as your default unknown-traffic mode."},
    }};
    auto* card = new CardSurface(content);
    auto* cardColumn = column(card, 0);
    for (std::size_t index = 0; index < features.size(); ++index) {
        // The line is added before an item and not after it, so three features get two lines and
        // the card does not end with one.
        if (index > 0) {
            QWidget* line = nullptr;
            cardColumn->addWidget(indentedHairline(card, &line));
        }
        const Feature& feature = features[index];
        cardColumn->addWidget(featureItem(feature.icon, feature.colour, feature.title, feature.detail, card));
    }
    layout->addWidget(card);
    return content;
}

QWidget* checklistRow(const CorvaGateManualSetupStep& step, QWidget* parent) {
    // The row is a picture of the step at this moment: icon, colour and state word are all taken
    // from step.state here, and no pointer to the labels is kept. A changed step therefore needs a
    // new row, which showSteps() makes.
    auto* widget = new QWidget(parent);
    auto* layout = row(widget, 12, {14, 10, 14, 10});
    layout->addWidget(
        new SymbolBadge(std::string(statusIcon(step.state)), 12, statusColor(step.state), 0.12, 24, true, widget), 0,
        Qt::AlignVCenter);
    auto* texts = new QWidget(widget);
    auto* textColumn = column(texts, 2);
    textColumn->addWidget(wrapped(step.title.str(), Font::cgBody(), Color::cgText1(), texts));
    textColumn->addWidget(wrapped(step.detail.str(), Font::cgCaption(), Color::cgText2(), texts));
    layout->addWidget(texts, 1, Qt::AlignVCenter);
    layout->addWidget(cg::label(std::string(title(step.state)), Font::cgCaption(), Color::cgText2(), widget), 0,
                      Qt::AlignVCenter);
    return widget;
}

// A card of the mode step: a spaced caption over a title and a detail.
QWidget* modeCard(const char* caption, CGLabel** title, CGLabel** detail, QWidget* parent) {
    // The card is made with empty texts. Its two labels go back through `title` and `detail`, and
    // OnboardingModeContent::follow() writes to them later; the card owns them.
    auto* card = new CardSurface(parent);
    // The two cards share the row's width equally, whatever their texts.
    card->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* layout = column(card, 6, {14, 14, 14, 14});
    auto* label = new CGLabel(caption, Font::cgMicro(), Color::cgText3(), card);
    label->setFontSpec(Font::cgMicro(), 0.5);
    layout->addWidget(label);
    *title = new CGLabel("", Font::cgHeading1(), Color::cgText1(), card);
    layout->addWidget(*title);
    *detail = wrapped("", Font::cgCaption(), Color::cgText2(), card);
    layout->addWidget(*detail);
    // Takes up any extra height, so that the texts stay together at the top of the card.
    layout->addStretch(1);
    return card;
}

}  // namespace

// The position of an underdamped spring that is released at rest from 0 and pulled to 1. With the
// constants above, natural is about 17.95, decay about 14.81 and damped about 10.15 per second. At
// 0 seconds the bracket is 1 and the result 0; the position first passes 1 near 0.25 seconds,
// peaks about one percent above it near 0.31 seconds and then settles back.
double onboardingDotSpring(double seconds) {
    const double natural = 2 * std::numbers::pi / kSpringResponse;
    const double decay = kSpringDamping * natural;
    const double damped = natural * std::sqrt(1 - kSpringDamping * kSpringDamping);
    return 1 - std::exp(-decay * seconds) * (std::cos(damped * seconds) + decay / damped * std::sin(damped * seconds));
}

// --- Step dots ---

OnboardingStepDots::OnboardingStepDots(CorvaGateOnboardingStep step, QWidget* parent)
    : QWidget(parent), animation_(new QVariantAnimation(this)) {
    // The row may be as wide as its parent allows, because dotCenter() centres the dots in
    // whatever width it gets. The height is fixed, so a moving dot does not shift the content
    // below.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(topPadding + static_cast<int>(currentDiameter));
    for (std::size_t dot = 0; dot < dotCount; ++dot) {
        const double diameter = kSteps[dot] == step ? currentDiameter : otherDiameter;
        // Dots are accented up to and including the current step: on the second of three steps the
        // weights are 1, 1 and 0, and the second dot alone has the larger diameter.
        const double weight = rawValue(step) >= rawValue(kSteps[dot]) ? 1 : 0;
        // Start and target are equal, so the dots are drawn at rest whatever the progress is,
        // until setStep() gives them somewhere to go.
        dots_[dot] = {diameter, diameter, weight, weight};
    }
    // One progress value drives the size and colour of all the dots. Each dot works out its own
    // state from it when painted, so the dots cannot drift apart.
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    animation_->setDuration(durationMs);
    QEasingCurve spring;
    // The toolkit takes a plain function pointer here, so the easing is a free function that reads
    // its settings from constants and captures nothing.
    spring.setCustomType(springEasing);
    animation_->setEasingCurve(spring);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        progress_ = value.toDouble();
        update();
    });
}

void OnboardingStepDots::setStep(CorvaGateOnboardingStep step) {
    // Starting an animation that is still running has no effect in the toolkit, so a step change
    // during a move would otherwise carry on with the old timing.
    animation_->stop();
    for (std::size_t dot = 0; dot < dotCount; ++dot) {
        // From wherever the dot is drawn now, also halfway through an earlier move.
        dots_[dot].fromDiameter = diameter(dot);
        dots_[dot].fromWeight = accentWeight(dot);
        dots_[dot].toDiameter = kSteps[dot] == step ? currentDiameter : otherDiameter;
        dots_[dot].toWeight = rawValue(step) >= rawValue(kSteps[dot]) ? 1 : 0;
    }
    // Reset after the loop, because diameter() and accentWeight() read the old progress there. A
    // dot halfway from 8 to 10 is drawn at 9, and 9 becomes its new start; with the reset first it
    // would jump back to 8.
    progress_ = 0;
    animation_->start();
}

double OnboardingStepDots::diameter(std::size_t dot) const {
    const Dot& d = dots_[dot];
    // Not clamped, unlike the weight below: the spring's overshoot is meant for the size. From 6
    // to 8 at a progress of 1.01 the dot is drawn at 8.02.
    return d.fromDiameter + (d.toDiameter - d.fromDiameter) * progress_;
}

double OnboardingStepDots::accentWeight(std::size_t dot) const {
    const Dot& d = dots_[dot];
    // The overshoot would push a weight past 1, or below 0 when a dot fades, and dotColor() would
    // then mix channels beyond its two end colours.
    return std::clamp(d.fromWeight + (d.toWeight - d.fromWeight) * progress_, 0.0, 1.0);
}

QPointF OnboardingStepDots::dotCenter(std::size_t dot) const {
    // The row is measured with the diameters of this moment, so it stays centred while dots grow
    // and shrink. With a width of 100, gaps of 8 and diameters of 10, 8 and 8, the total is 42 and
    // the row starts at 29; the first centre is at 34 and the second at 29 + 18 + 4 = 51. The
    // vertical centre is the same for all dots, whatever their size.
    double total = spacing * static_cast<double>(dotCount - 1);
    for (std::size_t index = 0; index < dotCount; ++index) total += diameter(index);
    double x = (width() - total) / 2;
    for (std::size_t index = 0; index < dot; ++index) x += diameter(index) + spacing;
    return {x + diameter(dot) / 2, topPadding + currentDiameter / 2};
}

QColor OnboardingStepDots::dotColor(std::size_t dot) const {
    const QColor faded = cg::color(Color::cgText3().withOpacity(0.3), this);
    const QColor accent = cg::color(Color::cgAccent(), this);
    const double weight = accentWeight(dot);
    // Weight 0 gives the faded colour and weight 1 the accent. The opacity is mixed along with the
    // three colour channels, so a dot becomes solid gradually instead of switching at one point.
    auto mix = [weight](double from, double to) { return from + (to - from) * weight; };
    return QColor::fromRgbF(static_cast<float>(mix(faded.redF(), accent.redF())),
                            static_cast<float>(mix(faded.greenF(), accent.greenF())),
                            static_cast<float>(mix(faded.blueF(), accent.blueF())),
                            static_cast<float>(mix(faded.alphaF(), accent.alphaF())));
}

QSize OnboardingStepDots::sizeHint() const {
    // The width at rest: one current dot, two others and the two gaps between them. It is the same
    // at each step, since a step change just moves the larger diameter to another dot.
    return {static_cast<int>(currentDiameter + 2 * otherDiameter) + 2 * spacing,
            topPadding + static_cast<int>(currentDiameter)};
}

void OnboardingStepDots::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    for (std::size_t dot = 0; dot < dotCount; ++dot) {
        const double radius = diameter(dot) / 2;
        painter.setBrush(dotColor(dot));
        painter.drawEllipse(dotCenter(dot), radius, radius);
    }
}

// --- Permissions ---

OnboardingPermissionsContent::OnboardingPermissionsContent(AppShellViewModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    auto* layout = column(this, 20);
    pill_ = new CGStatusPill("", Color::cgText3(), this);
    layout->addWidget(cg::splitRow(new CGLabel(shown("Extension Status"), Font::cgHeading2(), Color::cgText1(), this),
                                   {pill_}, this, Qt::AlignVCenter));
    summary_ = wrapped("", Font::cgBody(), Color::cgText2(), this);
    layout->addWidget(summary_);

    auto* buttons = new QWidget(this);
    auto* buttonRow = row(buttons, 8);
    auto* install = new CGAccentButton(shown("Install Extensions"), {}, false, buttons);
    install->setObjectName("OnboardingInstallExtensionsButton");
    auto* settings = new CGGhostButton(shown("System Settings"), {}, buttons);
    settings->setObjectName("OnboardingOpenSystemSettingsButton");
    auto* enable = new CGAccentButton(shown("Turn On Protection"), {}, false, buttons);
    enable->setObjectName("OnboardingEnableProtectionButton");
    auto* refresh = new CGGhostButton(shown("Refresh"), {}, buttons);
    // The order is a contract with follow(), which enables the buttons by position: 0 is the
    // installation and 2 the protection. The other two stay enabled throughout.
    buttons_ = {install, settings, enable, refresh};
    for (QAbstractButton* button : buttons_) buttonRow->addWidget(button, 0, Qt::AlignVCenter);
    buttonRow->addStretch(1);
    layout->addWidget(buttons);
    // Why the last of these requests failed, where it was made; the Diagnostics page is out of reach
    // while the setup shows.
    failure_ = wrapped("", Font::cgCaption(), Color::cgRed(), this);
    failure_->hide();
    layout->addWidget(failure_);
    // What Turn On Protection did where nothing shows it yet: nothing runs the filter until installed.
    note_ = wrapped("", Font::cgCaption(), Color::cgText2(), this);
    note_->hide();
    layout->addWidget(note_);
    // The click handlers do not touch the labels. What a request changes shows up through the
    // screen's subscriptions, which lead back to follow().
    connect(install, &QAbstractButton::clicked, this, [this] { model_.activateExtensions(); });
    connectSystemSettingsButton(settings, model_);
    connect(enable, &QAbstractButton::clicked, this, [this] { model_.enableContentFilter(); });
    connect(refresh, &QAbstractButton::clicked, this, [this] { model_.refreshDiagnostics(); });

    card_ = new CardSurface(this);
    cardLayout_ = column(card_, 0);
    layout->addWidget(card_);
    // Has to come last: it writes to the pill, the texts, the buttons and the card layout created
    // above, which are blank until then.
    follow();
}

void OnboardingPermissionsContent::follow() {
    const QString status = shown(model_.extensionStatus());
    if (pill_->text() != status) pill_->setText(status);
    // The pill's text and colour have different sources: the text is the overall extension status,
    // while the colour is the flow filter's state, or the neutral text colour while the filter has
    // no status.
    const std::optional<CorvaGateComponentStatus> flowFilter = model_.flowFilterStatus();
    const AdaptiveColor& colour = flowFilter ? statusColor(flowFilter->state) : Color::cgText3();
    if (!(pill_->color() == colour)) pill_->setColor(colour);
    setTextIfChanged(summary_, shown(model_.onboardingPermissionSummary()));
    // As on the Diagnostics page: nothing to install once every extension runs or waits for its request,
    // and nothing to turn on while protection is on or cannot be turned on yet.
    buttons_[0]->setEnabled(model_.canInstallExtensions());
    // Once it has saved the configuration as on, pressing it again would change nothing.
    const std::optional<std::string_view> note = model_.onboardingProtectionNote();
    buttons_[2]->setEnabled(model_.canEnableContentFilter() && !note);
    const std::optional<std::string> failure = model_.lastActivationFailure();
    setTextIfChanged(failure_, failure ? shown(*failure) : QString());
    // Hidden as well as emptied, because the layout gives a hidden widget neither room nor
    // spacing, whereas an empty label would leave a gap. The note below is treated the same way.
    failure_->setVisible(failure.has_value());
    setTextIfChanged(note_, note ? shown(*note) : QString());
    note_->setVisible(note.has_value());
    showSteps(model_.onboardingPermissionSteps());
}

// Rows are made again only when the steps change. The hairlines go between rows by position: two
// rows may share an id, so an id cannot tell the last row.
void OnboardingPermissionsContent::showSteps(const std::vector<CorvaGateManualSetupStep>& steps) {
    if (shownSteps_ == steps) return;
    shownSteps_ = steps;
    // Taking an item out of a layout passes it to the caller, and deleting the item does not
    // delete its widget, so both are deleted. Leaving the widget would keep the old row on the
    // card as a stray child.
    while (QLayoutItem* item = cardLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // The pointers in both lists went stale with the widgets just deleted.
    rows_.clear();
    hairlines_.clear();
    // Three steps put five widgets in the card: row, line, row, line, row. rows_ then holds three
    // entries and hairlines_ two, with hairline n lying between rows n and n + 1.
    for (std::size_t index = 0; index < steps.size(); ++index) {
        if (index > 0) {
            QWidget* line = nullptr;
            QWidget* holder = indentedHairline(card_, &line);
            cardLayout_->addWidget(holder);
            holder->show();
            hairlines_.push_back(line);
        }
        QWidget* stepRow = checklistRow(steps[index], card_);
        cardLayout_->addWidget(stepRow);
        stepRow->show();
        rows_.push_back(stepRow);
    }
    // An empty card would draw only its outline.
    card_->setVisible(!steps.empty());
}

// --- Mode selection ---

OnboardingModeContent::OnboardingModeContent(AppShellViewModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    auto* layout = column(this, 20);
    layout->addWidget(
        new CGLabel(shown("Choose your default protection style"), Font::cgHeading2(), Color::cgText1(), this));
    layout->addWidget(wrapped("You can change this later from the overview.", Font::cgBody(), Color::cgText2(), this));

    auto* chips = new QWidget(this);
    auto* chipRow = row(chips, 8);
    for (std::size_t index = 0; index < chips_.size(); ++index) {
        // Chip and mode are tied by position: follow() looks up the same index in the same table
        // to find the chip to mark. The mode is captured by value, since the loop variable is gone
        // by the time of a click.
        const UnknownTrafficMode mode = RawValueCases<UnknownTrafficMode>::cases[index].value;
        // Selecting only: blocking asks for its confirmation when the setup is finished.
        chips_[index] = new CGSelectionChip(
            QString::fromStdString(AppShellViewModel::unknownTrafficModeTitle(mode)), false,
            [this, mode] { model_.selectUnknownTrafficMode(mode); }, chips);
        chipRow->addWidget(chips_[index], 1, Qt::AlignVCenter);
    }
    layout->addWidget(chips);

    auto* cards = new QWidget(this);
    auto* cardRow = row(cards, 16);
    // Index 0 is the mode picked on this screen and index 1 the mode in force. follow() fills
    // titles_ and details_ by the same positions, so the two orders must be changed together.
    cards_[0] = modeCard("SELECTED", &titles_[0], &details_[0], cards);
    cards_[1] = modeCard("ACTIVE", &titles_[1], &details_[1], cards);
    for (QWidget* card : cards_) cardRow->addWidget(card, 1, Qt::AlignTop);
    layout->addWidget(cards);

    warningBox_ = new cg::FilledBox(Color::cgAmber().withOpacity(0.08), this, 8);
    auto* warningRow = row(warningBox_, 8, {10, 10, 10, 10});
    warningRow->addWidget(new cg::SymbolBox("exclamationmark.triangle.fill", 14, Color::cgAmber(), warningBox_), 0,
                          Qt::AlignVCenter);
    warningText_ = wrapped("", Font::cgCaption(), Color::cgText1(), warningBox_);
    warningRow->addWidget(warningText_, 1, Qt::AlignVCenter);
    layout->addWidget(warningBox_);
    follow();
}

void OnboardingModeContent::follow() {
    // Marks follow the model's selection and not the click itself, so a selection changed
    // elsewhere moves the mark too. A chip is written to just when its mark differs: going from
    // one mode to another touches two chips and leaves the rest alone.
    const UnknownTrafficMode selected = model_.selectedUnknownTrafficMode().value();
    for (std::size_t index = 0; index < chips_.size(); ++index) {
        const bool isSelected = RawValueCases<UnknownTrafficMode>::cases[index].value == selected;
        if (chips_[index]->isSelected() != isSelected) chips_[index]->setSelected(isSelected);
    }
    setTextIfChanged(titles_[0], shown(model_.selectedUnknownTrafficModeTitle()));
    setTextIfChanged(details_[0], shown(model_.unknownTrafficModeDescription()));
    setTextIfChanged(titles_[1], shown(model_.appliedUnknownTrafficModeTitle()));
    setTextIfChanged(details_[1], shown(model_.unknownTrafficModeStatus().value()));
    const std::optional<std::string_view> warning = model_.unknownTrafficModeWarningText();
    // Without a warning the old text stays in the label, which does not show because the whole box
    // is hidden; it is replaced before the box appears again.
    if (warning) setTextIfChanged(warningText_, shown(*warning));
    warningBox_->setVisible(warning.has_value());
}

// --- The screen ---

CorvaGateOnboardingView::CorvaGateOnboardingView(AppShellViewModel& model, QWidget* parent)
    : QWidget(parent), model_(model), refresh_(this, [this] { redraw(); }) {
    auto* screen = column(this, 0);
    // The dots start at the model's present step, so a setup that opens in the middle shows them
    // in place without an animation.
    dots_ = new OnboardingStepDots(model_.onboardingStep().value(), this);
    screen->addWidget(dots_);

    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The page takes the width of the viewport, so wrapped texts break to fit it. Both scroll bars
    // are hidden, yet the page can still be scrolled with the wheel.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    auto* canvas = new QWidget(scroll_);
    auto* canvasRow = row(canvas, 0, {48, 0, 48, 28});
    column_ = new QWidget(canvas);
    column_->setMaximumWidth(maximumContentWidth);
    column_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The side stretches weigh 1 each against 1000 for the column, so the column takes nearly all
    // the width until it reaches its maximum, and the rest is then shared by the two sides, which
    // centres it. In a page 1098 wide the margins take 96, and of the remaining 1002 the column is
    // due 1000, or its maximum if that is less.
    canvasRow->addStretch(1);
    canvasRow->addWidget(column_, 1000);
    canvasRow->addStretch(1);
    auto* columnLayout = column(column_, 28);

    auto* header = new QWidget(column_);
    auto* headerLayout = column(header, 8, {0, 20, 0, 0});
    title_ = new CGLabel("", Font::cgDisplay(), Color::cgText1(), header);
    title_->setAlignment(Qt::AlignHCenter);
    headerLayout->addWidget(title_);
    subtitle_ = wrapped("", Font::cgBody(), Color::cgText2(), header, Qt::AlignHCenter);
    headerLayout->addWidget(subtitle_);
    columnLayout->addWidget(header);

    // This holder keeps its place between header and stretch while the step contents inside it
    // come and go. showStep() finds it again as the parent widget of contentLayout_.
    auto* holder = new QWidget(column_);
    contentLayout_ = column(holder, 0);
    columnLayout->addWidget(holder);
    columnLayout->addStretch(1);
    scroll_->setWidget(canvas);
    // The screen's own background shows through; the scroll area would fill its page with the toolkit's.
    canvas->setAutoFillBackground(false);
    screen->addWidget(scroll_, 1);

    screen->addWidget(cg::hairline(this));

    auto* footer = new QWidget(this);
    // The toolkit's own spacing between the footer's items.
    auto* footerRow = row(footer, -1, {48, 16, 48, 16});
    back_ = new CGGhostButton(shown("Back"), {}, footer);
    footerRow->addWidget(back_, 0, Qt::AlignVCenter);
    // Equal stretches on both sides keep the counter midway between the buttons. On the first step
    // Back is hidden and takes no room, so the left stretch begins at the footer's margin.
    footerRow->addStretch(1);
    counter_ = new CGLabel("", Font::cgCaption(), Color::cgText3(), footer);
    footerRow->addWidget(counter_, 0, Qt::AlignVCenter);
    footerRow->addStretch(1);
    primary_ = new CGAccentButton("", {}, false, footer);
    footerRow->addWidget(primary_, 0, Qt::AlignVCenter);
    screen->addWidget(footer);
    connect(back_, &QAbstractButton::clicked, this, [this] { model_.goBackOnboarding(); });
    connect(primary_, &QAbstractButton::clicked, this, [this] { model_.advanceOnboarding(); });

    // Takes a value of any type, since the published properties differ in theirs, and ignores it:
    // redraw() reads the model afresh, so several changes before one redraw are covered together.
    // Whatever else the contents come to depend on needs a subscription here as well.
    auto schedule = [this](const auto&) { refresh_.schedule(); };
    subscriptions_.push_back(model_.onboardingStep().subscribe(schedule));
    subscriptions_.push_back(model_.activationSnapshot().subscribe(schedule));
    subscriptions_.push_back(model_.selectedUnknownTrafficMode().subscribe(schedule));
    subscriptions_.push_back(model_.appliedUnknownTrafficMode().subscribe(schedule));
    subscriptions_.push_back(model_.unknownTrafficModeStatus().subscribe(schedule));
    subscriptions_.push_back(model_.promptAgentReadiness().subscribe(schedule));
    // Drawn directly and not scheduled, so title, content and button texts are in place when the
    // constructor returns.
    redraw();
}

OnboardingPermissionsContent* CorvaGateOnboardingView::permissionsContent() const {
    // Null on the other steps; redraw() relies on that, and on the same in modeContent(), to find
    // out which content is showing.
    return dynamic_cast<OnboardingPermissionsContent*>(content_);
}

OnboardingModeContent* CorvaGateOnboardingView::modeContent() const {
    return dynamic_cast<OnboardingModeContent*>(content_);
}

void CorvaGateOnboardingView::redraw() {
    const CorvaGateOnboardingStep step = model_.onboardingStep().value();
    // An empty shownStep_ equals no step, so the first redraw builds the content, and the inner
    // test spares the dots an animation they do not need. Later, a changed activation snapshot on
    // the permissions step finds the step equal and leads to follow(). A newly built content needs
    // no extra follow(), as its constructor has already called it.
    if (shownStep_ != step) {
        if (shownStep_) dots_->setStep(step);
        shownStep_ = step;
        showStep(step);
    } else if (auto* permissions = permissionsContent()) {
        permissions->follow();
    } else if (auto* mode = modeContent()) {
        mode->follow();
    }
    // Kept outside the branches, so a title that changes while the step stays the same is picked
    // up too.
    const QString primaryTitle = shown(model_.onboardingPrimaryActionTitle());
    if (primary_->text() != primaryTitle) primary_->setText(primaryTitle);
}

// Called by redraw() when the step has changed. It writes whatever depends on the step alone and
// replaces the content, which loses any state its widgets held; what must outlast a step belongs
// in the view model.
void CorvaGateOnboardingView::showStep(CorvaGateOnboardingStep step) {
    title_->setText(shown(title(step)));
    title_->setObjectName(titleIdentifier(step));
    setTextIfChanged(subtitle_, shown(subtitle(step)));
    back_->setVisible(!isFirst(step));
    // Raw values count from zero for this purpose: a value of 1 reads as step 2.
    counter_->setText(tr("Step %1 of %2").arg(rawValue(step) + 1).arg(kSteps.size()));
    primary_->setObjectName(step == CorvaGateOnboardingStep::modeSelection ? "OnboardingCompleteButton"
                                                                           : "OnboardingNextButton");

    if (content_ != nullptr) {
        contentLayout_->removeWidget(content_);
        // content_ points to a deleted widget from here until the switch below assigns it, so
        // nothing in between may use it or call permissionsContent() or modeContent(). A new step
        // needs its own case there for the same reason.
        delete content_;
    }
    QWidget* holder = contentLayout_->parentWidget();
    switch (step) {
        case CorvaGateOnboardingStep::welcome:
            content_ = welcomeContent(holder);
            break;
        case CorvaGateOnboardingStep::permissions:
            content_ = new OnboardingPermissionsContent(model_, holder);
            break;
        case CorvaGateOnboardingStep::modeSelection:
            content_ = new OnboardingModeContent(model_, holder);
            break;
    }
    contentLayout_->addWidget(content_);
    // At once, not when the layout's queued show comes round.
    content_->show();
    // A new step is read from its top.
    scroll_->verticalScrollBar()->setValue(0);
    // Goes up when a content widget is built and stays put on a follow(), which makes the two
    // kinds of redraw distinguishable from outside the widgets.
    ++contentBuilds_;
}

void CorvaGateOnboardingView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The colour is looked up at each paint and not stored, so a repaint after a change of
    // appearance uses the new one.
    painter.fillRect(rect(), cg::color(Color::cgBg(), this));
}

}  // namespace corvagate
