/*
 * Keeps one observer list per name and delivers posts from it. The lists are held through a shared
 * pointer: a token refers to them weakly, and a running post holds its own reference, so either
 * can outlast the centre. Ending the last observation of a name removes its list, which makes that
 * name unknown to post() and observerCount() again.
 */
#include "foundation/NotificationCenter.hpp"

#include <algorithm>
#include <utility>

namespace corvagate {

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

SubscriptionToken NotificationCenter::observe(std::string_view name, Observer observer) {
    const std::uint64_t id = observers_->nextID++;
    auto found = observers_->byName.find(name);
    if (found == observers_->byName.end())
        found = observers_->byName.emplace(std::string(name), std::vector<Entry>{}).first;
    // IDs come from one counter for all names, so an ID identifies one observation and is not
    // handed out again when that observation ends. Holding the callable by shared pointer lets a
    // copied entry keep it alive after the list drops it.
    found->second.push_back({id, std::make_shared<Observer>(std::move(observer))});
    std::weak_ptr<Observers> weak = observers_;
    return SubscriptionToken([weak, id, key = std::string(name)] {
        const auto observers = weak.lock();
        if (!observers) return;
        const auto entries = observers->byName.find(key);
        if (entries == observers->byName.end()) return;
        std::erase_if(entries->second, [id](const Entry& entry) { return entry.id == id; });
        if (entries->second.empty()) observers->byName.erase(entries);
    });
}

void NotificationCenter::post(std::string_view name, NotificationObject object) {
    const auto found = observers_->byName.find(name);
    if (found == observers_->byName.end()) return;
    const Notification notification{std::string(name), std::move(object)};
    // A snapshot, so that observers may change the list while the round runs.
    const std::vector<Entry> round = found->second;
    // Keeps the list alive if an observer destroys the centre's last owner of it mid-round.
    const std::shared_ptr<Observers> observers = observers_;
    for (const Entry& entry : round) {
        // Looked up again for each entry, because the observer just called may have erased the
        // name's list or changed its contents.
        const auto current = observers->byName.find(name);
        if (current == observers->byName.end()) return;
        const bool stillObserving = std::any_of(current->second.begin(), current->second.end(),
                                                [&](const Entry& e) { return e.id == entry.id; });
        if (stillObserving) (*entry.observer)(notification);
    }
}

std::size_t NotificationCenter::observerCount(std::string_view name) const {
    const auto found = observers_->byName.find(name);
    return found == observers_->byName.end() ? 0 : found->second.size();
}

}  // namespace corvagate
