#pragma once

// At most one main application per user. The first to start holds an exclusive flock on
// "CorvaGate.lock" in the user's runtime directory (platform::userRuntimeDirectory, which only that
// user can change) for its life, and listens beside it on the local socket "CorvaGate.socket",
// reachable by that user alone. A later start finds the lock held, asks the first over the socket to
// bring its windows forward, and ends: its windows would stand beside the first's, over the same
// files, and a main window closed while the settings window stayed open could not be had back.
// Without a runtime directory, or where the lock cannot be taken for another reason than another
// holder, every start runs on its own, as it did before.
//
// Main thread only. The exchange is one line each way: "bring-forward" and "ok". The running
// instance closes a connection that sends anything else, more than a line, or nothing for
// `answerWait`; a later start waits as long for the whole exchange.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/base/FileLock.hpp"

class QLocalServer;
class QLocalSocket;

namespace corvagate {

class MainApplicationInstance {
public:
    static constexpr std::string_view lockFilename = "CorvaGate.lock";
    static constexpr std::string_view socketFilename = "CorvaGate.socket";
    static constexpr std::chrono::milliseconds answerWait{5000};
    // Requests served at once; further ones are closed unanswered.
    static constexpr int connectionCap = 8;

    // Takes the lock in `directory` and, holding it, listens; nothing: no place for either.
    explicit MainApplicationInstance(std::optional<std::filesystem::path> directory);
    ~MainApplicationInstance();
    MainApplicationInstance(const MainApplicationInstance&) = delete;
    MainApplicationInstance& operator=(const MainApplicationInstance&) = delete;

    // False only where another start holds the lock: this one is to ask it, then end.
    bool runs() const { return runs_; }
    // Whether this start holds the lock and listens for later ones.
    bool listens() const { return server_ != nullptr; }
    // What a later start's request runs, on the main thread; a request that came before this was
    // set waits for it.
    void onBringForward(std::function<void()> bringForward);
    // For a start that does not run: asks the running one to bring its windows forward. Whether it
    // answered that it did.
    bool askRunningInstanceToBringForward() const;

private:
    void serve(QLocalSocket* connection);

    std::optional<std::filesystem::path> directory_;
    std::optional<platform::FileLock> lock_;
    bool runs_ = true;
    std::unique_ptr<QLocalServer> server_;
    std::function<void()> bringForward_;
    bool bringForwardWaits_ = false;
    int connections_ = 0;
};

}  // namespace corvagate
