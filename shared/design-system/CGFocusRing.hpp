#pragma once

// Keyboard focus on the design's controls: a ring in the accent colour along the control's own
// outline, with a thin line of the raised surface's colour inside it, so that it reads on a filled
// control as well as on an outlined one. The ring shows only for focus that came from the keyboard
// (Tab, Backtab, a shortcut): focus that a click or the window's activation gave stays unseen, and a
// window that comes back to the front shows what it showed when it left.

#include <vector>

#include <QRectF>

class QPainter;
class QWidget;

namespace corvagate::cg {

// Makes `control` remember how its focus came and repaint when it comes or goes.
void trackFocusRing(QWidget* control);
bool showsFocusRing(const QWidget* control);
// Draws the ring along the rounded rectangle `outline` while `control` shows it; nothing otherwise.
void paintFocusRing(QPainter& painter, const QWidget* control, const QRectF& outline, double radius);

// The visible, enabled widgets under `root` that Tab reaches, in the order their layouts place them
// (a widget outside any layout after those of its parent's layout), whatever order they were made in.
std::vector<QWidget*> tabChain(const QWidget* root);
// Gives keyboard focus to the widget after (or before) the focused one in `chain`, round to its other
// end; to its first (or last) when the focus is outside it. A widget inside a scroll area is scrolled
// into view. False for an empty chain.
bool focusNextInChain(const std::vector<QWidget*>& chain, bool next);

}  // namespace corvagate::cg
