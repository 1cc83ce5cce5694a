#pragma once

// One refresh per event-loop turn, however many published values change during it: views
// subscribe with schedule() and redraw once, after the model has finished its change.

#include <functional>

#include <QObject>

namespace corvagate {

class CoalescedRefresh {
public:
    CoalescedRefresh(QObject* owner, std::function<void()> refresh) : owner_(owner), refresh_(std::move(refresh)) {}

    void schedule() {
        if (pending_) return;
        pending_ = true;
        QMetaObject::invokeMethod(
            owner_, [this] { runPending(); }, Qt::QueuedConnection);
    }
    // Now, when a refresh is waiting.
    void runPending() {
        if (!pending_) return;
        pending_ = false;
        refresh_();
    }
    bool isPending() const { return pending_; }

private:
    QObject* owner_;
    std::function<void()> refresh_;
    bool pending_ = false;
};

}  // namespace corvagate
