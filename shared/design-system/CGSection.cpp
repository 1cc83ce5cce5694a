/*
 * Builds a panel from a clickable header and a content area, and animates between open and closed.
 * A click reaches toggle, which flips expanded_, shows or hides the content at once and runs one
 * animation from 0 to 1 in either direction. Its handlers read expanded_ to tell which way to turn
 * rotation_, which the header reads when it paints. An opacity effect exists on the content only
 * while it fades in.
 */
#include "design-system/CGSection.hpp"

#include <algorithm>
#include <cmath>

#include <QEasingCurve>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "design-system/CGCard.hpp"
#include "design-system/CGFocusRing.hpp"
#include "design-system/CGShapes.hpp"
#include "design-system/CGSymbols.hpp"
#include "design-system/CGTheme.hpp"

namespace corvagate {

namespace {

constexpr int kHeaderPadding = 16;
constexpr double kCornerRadius = 12;
constexpr double kChevronSide = 12;
constexpr int kAnimationMilliseconds = 500;

// A spring of response 0.3 s and damping fraction 0.8 over the animation's half second.
qreal spring(qreal progress) {
    constexpr double pi = 3.14159265358979323846;
    constexpr double damping = 0.8;
    const double omega = 2 * pi / 0.3;
    const double dampedOmega = omega * std::sqrt(1 - damping * damping);
    const double t = progress * kAnimationMilliseconds / 1000.0;
    const double decay = std::exp(-damping * omega * t);
    // Overshoots before it settles: at progress 0.5, or 0.25 s, it gives about 1.015, and at 1
    // about 0.9998. Callers therefore have to cope with values above 1 and set the exact end
    // themselves.
    return 1 - decay * (std::cos(dampedOmega * t) + damping * omega / dampedOmega * std::sin(dampedOmega * t));
}

}  // namespace

// Keeps no open state or angle of its own; it reads the section's rotation_ as a friend, so the
// section must call update on it after each change.
class CGSectionHeader final : public QAbstractButton {
public:
    CGSectionHeader(const QString& title, CGSection* section) : QAbstractButton(section), section_(section) {
        setText(title);
        setFont(cg::font(Font::cgHeading2()));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setCursor(Qt::PointingHandCursor);
        cg::trackFocusRing(this);
    }

    QSize sizeHint() const override {
        const QFontMetrics metrics(font());
        const int content = std::max(metrics.height(), static_cast<int>(kChevronSide));
        // The 8 is the gap between title and chevron, and paintEvent takes off the same amount. A
        // title 100 wide asks for 100 + 8 + 12 + 32 = 152.
        return {metrics.horizontalAdvance(text()) + 8 + static_cast<int>(kChevronSide) + 2 * kHeaderPadding,
                content + 2 * kHeaderPadding};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        cg::paintFocusRing(painter, this, rect(), kCornerRadius);
        const QRectF inner = QRectF(rect()).adjusted(kHeaderPadding, kHeaderPadding, -kHeaderPadding, -kHeaderPadding);
        painter.setFont(font());
        painter.setPen(cg::color(Color::cgText1(), this));
        const QRectF textRect = inner.adjusted(0, 0, -(kChevronSide + 8), 0);
        painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetrics(font()).elidedText(text(), Qt::ElideRight, static_cast<int>(textRect.width())));
        const QRectF chevron(inner.right() - kChevronSide, inner.center().y() - kChevronSide / 2, kChevronSide,
                             kChevronSide);
        cg::paintSymbol(painter, "chevron.right", chevron, cg::color(Color::cgText3(), this), section_->rotation_);
    }

private:
    CGSection* section_;
};

CGSection::CGSection(const QString& title, bool defaultExpanded, QWidget* parent)
    : QWidget(parent),
      expanded_(defaultExpanded),
      rotation_(defaultExpanded ? 90 : 0),
      header_(new CGSectionHeader(title, this)),
      content_(new QWidget(this)),
      contentLayout_(new QVBoxLayout(content_)),
      animation_(new QVariantAnimation(this)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(header_);
    column->addWidget(content_);
    contentLayout_->setContentsMargins(16, 0, 16, 16);
    contentLayout_->setSpacing(10);
    // A hidden widget takes no room in the column, so a closed section shrinks to its header.
    content_->setVisible(expanded_);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);

    QEasingCurve curve;
    curve.setCustomType(spring);
    animation_->setEasingCurve(curve);
    animation_->setDuration(kAnimationMilliseconds);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        const double progress = value.toDouble();
        // The overshoot is kept here: the chevron swings to about 91.4 degrees before it comes
        // back to 90.
        rotation_ = expanded_ ? 90 * progress : 90 * (1 - progress);
        // While closing there is no effect and the cast gives null. The clamp keeps the spring's
        // overshoot out of the opacity, which ends at 1.
        if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(content_->graphicsEffect())) {
            effect->setOpacity(std::clamp(progress, 0.0, 1.0));
        }
        header_->update();
    });
    connect(animation_, &QVariantAnimation::finished, this, [this] {
        // Replaces the spring's nearly finished value by the exact angle, and drops the effect so
        // that the content paints directly again.
        rotation_ = expanded_ ? 90 : 0;
        content_->setGraphicsEffect(nullptr);
        header_->update();
    });
    connect(header_, &QAbstractButton::clicked, this, [this] { toggle(); });
}

QAbstractButton* CGSection::header() const { return header_; }

void CGSection::toggle() {
    // Flipped before the animation restarts, because the value handler uses it to choose the
    // direction.
    expanded_ = !expanded_;
    animation_->stop();
    content_->setVisible(expanded_);
    updateGeometry();
    if (expanded_) {
        auto* effect = new QGraphicsOpacityEffect(content_);
        // Starts invisible, so the content does not flash at full strength before the first step.
        // The widget owns the effect and deletes it when another, or null, is set.
        effect->setOpacity(0);
        content_->setGraphicsEffect(effect);
    } else {
        content_->setGraphicsEffect(nullptr);
    }
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    animation_->start();
}

void CGSection::finishAnimation() {
    // Going to the end time also ends the animation. The lines below set the same final state when
    // nothing was running.
    if (animation_->state() == QAbstractAnimation::Running) animation_->setCurrentTime(animation_->duration());
    rotation_ = expanded_ ? 90 : 0;
    content_->setGraphicsEffect(nullptr);
    header_->update();
}

void CGSection::addContent(QWidget* child) { addLeading(contentLayout_, child); }

void CGSection::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    cg::paintSurface(painter, rect(), kCornerRadius, cg::color(Color::cgElevated(), this),
                     cg::color(Color::cgBorder(), this));
}

}  // namespace corvagate
