/*
 * Records for each control whether its focus came from the keyboard, paints the ring from that
 * record, and moves focus through a chain built from the layouts. An event filter writes the
 * record as a dynamic property on the control, and showsFocusRing reads it during painting.
 * focusNextInChain closes the loop: it sets focus with a Tab reason, which the filter then takes
 * as keyboard focus. A control has to go through trackFocusRing first, or its ring stays hidden.
 */
#include "design-system/CGFocusRing.hpp"

#include <algorithm>
#include <unordered_set>

#include <QApplication>
#include <QFocusEvent>
#include <QLayout>
#include <QPainter>
#include <QScrollArea>
#include <QWidget>

#include "design-system/CGShapes.hpp"
#include "design-system/CGTheme.hpp"
#include "design-system/Palette.hpp"

namespace corvagate::cg {

namespace {

constexpr const char* kKeyboardFocusProperty = "cgKeyboardFocus";
constexpr double kRingWidth = 2;
constexpr double kInnerLineWidth = 1;

bool fromKeyboard(Qt::FocusReason reason) {
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
}

// The window going to the back or a menu opening takes the focus for a while; it comes back as it left.
bool onlyForAWhile(Qt::FocusReason reason) {
    return reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason;
}

// Holds no state of its own, so one instance can serve all tracked controls. The cast to QWidget
// holds because trackFocusRing, which installs it, accepts only widgets.
class FocusRingTracker final : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::FocusIn && event->type() != QEvent::FocusOut) return false;
        auto* widget = static_cast<QWidget*>(watched);
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        // Tab sets the flag; switching to another window and back changes nothing, so the ring
        // returns. Any other loss of focus clears it.
        if (!onlyForAWhile(reason)) {
            widget->setProperty(kKeyboardFocusProperty, event->type() == QEvent::FocusIn && fromKeyboard(reason));
        }
        widget->update();
        // Returning false passes the event on, so the control still does its own focus handling.
        return false;
    }
};

FocusRingTracker& tracker() {
    static auto* shared = new FocusRingTracker;
    return *shared;
}

void collect(QWidget* widget, const QWidget* root, std::vector<QWidget*>& chain,
             std::unordered_set<const QWidget*>& visited);

void collectLayout(QLayout* layout, const QWidget* root, std::vector<QWidget*>& chain,
                   std::unordered_set<const QWidget*>& visited) {
    for (int index = 0; index < layout->count(); ++index) {
        QLayoutItem* item = layout->itemAt(index);
        if (QWidget* child = item->widget()) {
            collect(child, root, chain, visited);
        } else if (QLayout* inner = item->layout()) {
            collectLayout(inner, root, chain, visited);
        }
    }
}

void collect(QWidget* widget, const QWidget* root, std::vector<QWidget*>& chain,
             std::unordered_set<const QWidget*>& visited) {
    // A widget placed by a layout is also among its parent's children, so it is met twice. The
    // first meeting, in layout order, decides its place.
    if (!visited.insert(widget).second) return;
    // Leaves out the whole subtree, not just this widget. The root is exempt, as it is usually a
    // window itself.
    if (widget != root && (widget->isWindow() || !widget->isVisible())) return;
    // A scroll area is only the window onto its page: Tab goes to the page's controls.
    const bool stop = widget != root && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus) != 0 &&
                      widget->focusProxy() == nullptr && qobject_cast<QScrollArea*>(widget) == nullptr;
    if (stop) chain.push_back(widget);
    if (QLayout* layout = widget->layout()) collectLayout(layout, root, chain, visited);
    for (QObject* child : widget->children()) {
        if (child->isWidgetType()) collect(static_cast<QWidget*>(child), root, chain, visited);
    }
}

}  // namespace

void trackFocusRing(QWidget* control) { control->installEventFilter(&tracker()); }

bool showsFocusRing(const QWidget* control) {
    // The flag outlives a temporary loss of focus, so it is not enough alone.
    return control->hasFocus() && control->property(kKeyboardFocusProperty).toBool();
}

void paintFocusRing(QPainter& painter, const QWidget* control, const QRectF& outline, double radius) {
    if (!showsFocusRing(control)) return;
    painter.save();
    // Lifts any fade the caller has set; restore brings it back for what is painted next.
    painter.setOpacity(1);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setBrush(Qt::NoBrush);
    // A pen straddles its path, so half its width is taken off to stay inside the outline. The
    // ring covers 0 to 2 from the edge; the inner line, inset by 2.5, covers 2 to 3. A radius of 9
    // becomes 8 and 6.5.
    const double ringInset = kRingWidth / 2;
    painter.setPen(QPen(color(Color::cgAccent(), control), kRingWidth));
    painter.drawPath(continuousRoundedRect(outline.adjusted(ringInset, ringInset, -ringInset, -ringInset),
                                           std::max(0.0, radius - ringInset)));
    const double lineInset = kRingWidth + kInnerLineWidth / 2;
    painter.setPen(QPen(color(Color::cgElevated(), control), kInnerLineWidth));
    painter.drawPath(continuousRoundedRect(outline.adjusted(lineInset, lineInset, -lineInset, -lineInset),
                                           std::max(0.0, radius - lineInset)));
    painter.restore();
}

std::vector<QWidget*> tabChain(const QWidget* root) {
    std::vector<QWidget*> chain;
    std::unordered_set<const QWidget*> visited;
    collect(const_cast<QWidget*>(root), root, chain, visited);
    return chain;
}

bool focusNextInChain(const std::vector<QWidget*>& chain, bool next) {
    if (chain.empty()) return false;
    const auto count = static_cast<std::ptrdiff_t>(chain.size());
    const auto found = std::find(chain.begin(), chain.end(), QApplication::focusWidget());
    std::ptrdiff_t index = 0;
    if (found == chain.end()) {
        index = next ? 0 : count - 1;
    } else {
        // Adding count - 1 steps back without going below zero: from index 0 of 4, (0 + 3) % 4
        // gives 3.
        index = ((found - chain.begin()) + (next ? 1 : count - 1)) % count;
    }
    QWidget* target = chain[static_cast<std::size_t>(index)];
    target->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    // Goes through all ancestors because scroll areas can be nested, and each has to bring the
    // target into its own view.
    for (QWidget* above = target->parentWidget(); above != nullptr; above = above->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(above)) area->ensureWidgetVisible(target);
    }
    return true;
}

}  // namespace corvagate::cg
