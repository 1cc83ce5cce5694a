#pragma once

// A view model of fakes for the main window's views on the offscreen platform, the helper that
// finds a control by its accessibility identifier (its object name) and clicks it, and the one
// that finds what a window shows cut off.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QWidget>

#include "CorvaGate/viewmodel/tests/ViewModelTestSupport.hpp"
#include "design-system/tests/DesignSystemTestSupport.hpp"

namespace corvagate::testing {

struct MainViewHarness {
    ViewModelHarness fakes;
    std::shared_ptr<AppShellViewModel> model;

    // `stored`: the rules in RuleSnapshot.json at start.
    explicit MainViewHarness(const std::vector<Rule>& stored = {})
        : MainViewHarness([](ViewModelHarness&) {}, stored) {}
    // `prepare` sets the fakes up (environment, defaults) before the view model is made.
    explicit MainViewHarness(const std::function<void(ViewModelHarness&)>& prepare,
                             const std::vector<Rule>& stored = {}) {
        ensureApplication();
        prepare(fakes);
        if (!stored.empty()) fakes.ruleSnapshotStore().save(RuleSnapshotEnvelope{Timestamp{}, stored});
        model = fakes.make();
        fakes.settle();
    }
    // The view model's ready tasks, then the views' refreshes that wait for the event loop.
    void settle() {
        fakes.settle();
        QCoreApplication::processEvents();
    }
};

// For `MainViewHarness(prepare)`: the automation bridge on, so automation events are recorded.
inline void automationBridgeOn(ViewModelHarness& fakes) {
    fakes.process.setVariable("CORVAGATE_AUTOMATION_BRIDGE", "1");
}

template <typename T = QWidget>
T* findIdentified(QWidget& root, const std::string& identifier) {
    return root.findChild<T*>(QString::fromStdString(identifier));
}

// Clicks the enabled, visible control with that identifier; false when there is none.
inline bool clickIdentified(QWidget& root, const std::string& identifier) {
    auto* button = findIdentified<QAbstractButton>(root, identifier);
    if (button == nullptr || !button->isEnabled() || !button->isVisibleTo(&root)) return false;
    button->click();
    return true;
}

// What `root` shows cut off: a visible widget reaching past the right edge of `area` (the window,
// or the viewport that shows it), or a wrapping label shorter than its lines. Each by its
// identifier, else its text, else its class. Empty when everything shows whole.
inline std::vector<std::string> cutOff(QWidget& root, QWidget& area) {
    std::vector<std::string> found;
    const int edge = area.mapToGlobal(QPoint(area.width(), 0)).x();
    for (QWidget* widget : root.findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(&root)) continue;
        const auto* label = qobject_cast<const QLabel*>(widget);
        const bool shortOfLines = label != nullptr && label->wordWrap() && label->width() > 0 &&
                                  label->height() < label->heightForWidth(label->width());
        if (widget->mapToGlobal(QPoint(widget->width(), 0)).x() <= edge && !shortOfLines) continue;
        QString name = widget->objectName();
        if (name.isEmpty() && label != nullptr) name = label->text();
        if (name.isEmpty()) name = widget->metaObject()->className();
        found.push_back(name.toStdString());
    }
    return found;
}

}  // namespace corvagate::testing
