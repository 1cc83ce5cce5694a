#include "platform/netfilter/SocketScans.hpp"

#include <algorithm>
#include <any>
#include <thread>

namespace corvagate::platform {

std::shared_ptr<SocketScans> SocketScans::make(BudgetedReads& reads, Clock& clock, Find find, Resume resume,
                                               Options options) {
    return std::shared_ptr<SocketScans>(new SocketScans(reads, clock, std::move(find), std::move(resume), options));
}

SocketScans::SocketScans(BudgetedReads& reads, Clock& clock, Find find, Resume resume, Options options)
    : reads_(reads),
      clock_(clock),
      find_(std::move(find)),
      resume_(std::move(resume)),
      options_(options),
      roomWaiters_(RoomWaiters::make(reads)) {}

void SocketScans::forget(const Uuid& flow) { roomWaiters_->forget(flow); }

SocketScans::Entry SocketScans::enter(const std::string& key, const Uuid& flow) {
    std::lock_guard guard(mutex_);
    const auto gate = gates_.try_emplace(key).first;
    if (gate->second.mayTake.erase(flow) != 0) {
        // The last flow to take the answer takes it away with the gate; the others take a copy.
        if (gate->second.underWay || !gate->second.mayTake.empty()) return Entry{gate->second.found};
        std::optional<Found> found = std::move(gate->second.found);
        gates_.erase(gate);
        return Entry{std::move(found)};
    }
    if (gate->second.underWay) {
        gate->second.waiting.push_back(flow);
        return Entry{};
    }
    // What the last scan found stays for those that waited for it and have not come back yet.
    gate->second.underWay = true;
    gate->second.generation = ++generations_;
    return Entry{std::nullopt, gate->second.generation};
}

void SocketScans::waitFor(const std::string& key, std::uint64_t generation, const Uuid& flow) {
    {
        std::lock_guard guard(mutex_);
        const auto gate = gates_.find(key);
        if (gate != gates_.end() && gate->second.generation == generation) {
            if (gate->second.underWay) {
                gate->second.waiting.push_back(flow);
                return;
            }
            if (gate->second.foundBy == generation) gate->second.mayTake.insert(flow);
        }
    }
    resume_(flow);  // it ended meanwhile
}

void SocketScans::finish(const std::string& key, std::optional<std::uint64_t> generation,
                         const std::optional<Found>& found) {
    std::vector<Uuid> waiting;
    {
        std::lock_guard guard(mutex_);
        const auto gate = gates_.find(key);
        if (gate == gates_.end() || !gate->second.underWay) return;
        // Another flow's scan that found nothing leaves those waiting to the scan they wait for.
        if (generation ? *generation != gate->second.generation : !found) return;
        gate->second.underWay = false;
        waiting = std::exchange(gate->second.waiting, {});
        if (found) {
            gate->second.found = found;
            gate->second.foundBy = gate->second.generation;
            gate->second.mayTake.insert(waiting.begin(), waiting.end());
        }
        if (gate->second.mayTake.empty()) {
            gates_.erase(gate);
        } else if (gates_.size() > leftoverLimit) {
            // What flows that were decided otherwise never took is let go of, so that the gates of
            // sockets not asked about again do not pile up.
            std::erase_if(gates_, [&](const auto& entry) { return !entry.second.underWay && entry.first != key; });
        }
    }
    for (const Uuid& flow : waiting) resume_(flow);
}

std::optional<SocketScans::Found> SocketScans::scan(const SocketIdentity& socket, SocketProcessFinder::Search search,
                                                    Wait* wait) {
    const bool amongOthers = search.among == SocketProcessFinder::Among::otherUsers;
    const MonotonicTime now = clock_.monotonicNow();
    const MonotonicTime deadline = now + options_.deadline;
    std::string key(1, amongOthers ? 'o' : search.leavesOutServiceManager ? 'r' : 's');
    key.append(reinterpret_cast<const char*>(&socket.inode), sizeof socket.inode);
    key.append(reinterpret_cast<const char*>(&socket.owner), sizeof socket.owner);
    const uid_t charged = amongOthers ? options_.otherUsersCharge : socket.owner;
    const bool mayWait = wait != nullptr && wait->mayWait;
    std::optional<std::uint64_t> generation;
    std::string readKey = key;
    if (mayWait) {
        Entry entry = enter(key, wait->flow);
        if (entry.found) return std::move(*entry.found);
        if (!entry.begins) {
            wait->deferred = true;
            return std::nullopt;
        }
        generation = entry.begins;
        // The scan this flow begins is read under a key of its own: joined to another flow's read of
        // the socket, one that had already handed out its end, it would leave its waiting flows
        // waiting to the end of their pause.
        readKey.append(reinterpret_cast<const char*>(&*generation), sizeof *generation);
    }
    const MonotonicTime scanEnd = mayWait ? now + std::max(options_.limit, options_.deadline) : deadline;
    BudgetedReads::Read read = [scans = shared_from_this(), key, generation, socket, search, scanEnd,
                                flowThread = std::this_thread::get_id()]() -> std::any {
        const bool flowWaits = std::this_thread::get_id() == flowThread;
        bool late = false;
        const auto isLate = [&] { return late = !flowWaits && scans->clock_.monotonicNow() >= scanEnd; };
        Found found = scans->find_(socket, search, isLate);
        if (late) {
            scans->finish(key, generation, std::nullopt);
            return {};
        }
        scans->finish(key, generation, found);
        return found;
    };
    const BudgetedReads::Outcome outcome =
        reads_.read(readKey, charged, clock_, deadline, options_.deadline, std::move(read));
    if (mayWait && !outcome.inTime) {
        if (outcome.refused) {
            // No scan began: the flows waiting for this one try again, and this one once room comes.
            finish(key, generation, std::nullopt);
            if (!roomWaiters_->wait(wait->flow, [resume = resume_, flow = wait->flow] { resume(flow); }))
                return std::nullopt;  // too many wait already: it goes without
        } else {
            waitFor(key, *generation, wait->flow);
        }
        wait->deferred = true;
        return std::nullopt;
    }
    const auto* found = outcome.inTime ? std::any_cast<Found>(&outcome.result) : nullptr;
    if (!found) return std::nullopt;
    return *found;
}

}  // namespace corvagate::platform
