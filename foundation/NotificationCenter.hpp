#pragma once

// Named notifications within one program: whoever posts a name reaches every observer of that name,
// without either knowing the other. A notification carries nothing, a boolean or a text as its
// object; nothing else travels with it.
//
// Posting is synchronous: the observers of the name run on the poster's thread, before post()
// returns, in the order they started observing. Like Published, an observer may post, observe or
// end observations (its own included) while it runs; one that ended before its turn is skipped, one
// that started meanwhile waits for the next post. An observation lasts as long as its token.
// Not thread-safe: the centre, its observers and its tokens belong to one sequence (the main one).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/Published.hpp"

namespace corvagate {

// What a notification carries: nothing, a boolean or a text.
using NotificationObject = std::variant<std::monostate, bool, std::string>;

struct Notification {
    std::string name;
    NotificationObject object;

    const bool* boolean() const { return std::get_if<bool>(&object); }
    const std::string* text() const { return std::get_if<std::string>(&object); }
};

class NotificationCenter {
public:
    using Observer = std::function<void(const Notification&)>;

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The program's one centre, for the pieces that meet through it and are not handed another.
    static NotificationCenter& defaultCenter();

    // The observer is called for every later post of the name, whoever posts it.
    SubscriptionToken observe(std::string_view name, Observer observer);
    void post(std::string_view name, NotificationObject object = std::monostate{});

    std::size_t observerCount(std::string_view name) const;

private:
    struct Entry {
        std::uint64_t id;
        std::shared_ptr<Observer> observer;
    };
    struct Observers {
        std::map<std::string, std::vector<Entry>, std::less<>> byName;
        std::uint64_t nextID = 0;
    };

    std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
};

}  // namespace corvagate
