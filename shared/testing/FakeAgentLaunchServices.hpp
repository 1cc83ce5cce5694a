/*
 * Results are set by a test beforehand and calls are read back afterwards, with no locking, so a
 * test must not touch a fake while another thread uses it. A call is recorded before its scripted
 * error is thrown, so failed attempts show up too. Applications are shared by pointer: a change
 * made through the pointer that add() returned is seen by whoever looked the application up.
 */
#pragma once

// Scripted stand-ins for the services that start programs: the login-item service, the list of
// running applications, opening an application and launching a child process. Each records what it
// was asked.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/ApplicationOpener.hpp"
#include "platform/system/LoginItemService.hpp"
#include "platform/system/ProcessLauncher.hpp"
#include "platform/system/RunningApplications.hpp"

namespace corvagate::platform {

// Calls succeed until a test sets an error. No set of current items is kept, so unregistering an
// identifier that was never registered succeeds as well.
class FakeLoginItemService final : public LoginItemService {
public:
    struct Registration {
        std::string identifier;
        std::filesystem::path executable;
        // Compares both fields, so a test can match the whole list of registrations against an
        // expected one.
        friend bool operator==(const Registration&, const Registration&) = default;
    };

    void registerLoginItem(std::string_view identifier, const std::filesystem::path& executable) override {
        registrations.push_back({std::string(identifier), executable});
        if (registerError) throw LoginItemError(*registerError);
    }
    void unregisterLoginItem(std::string_view identifier) override {
        unregistrations.emplace_back(identifier);
        if (unregisterError) throw LoginItemError(*unregisterError);
    }

    std::optional<std::string> registerError;
    std::optional<std::string> unregisterError;
    std::vector<Registration> registrations;
    std::vector<std::string> unregistrations;
};

// A running application whose answers a test sets: whether terminate and force-terminate are
// accepted, and whether an accepted one ends it.
class FakeRunningApplication final : public RunningApplication {
public:
    FakeRunningApplication(pid_t pid, std::optional<std::filesystem::path> bundle)
        : pid_(pid), bundle_(std::move(bundle)) {}

    pid_t processIdentifier() const override { return pid_; }
    std::optional<std::filesystem::path> bundleURL() const override { return bundle_; }
    bool isTerminated() const override { return terminated; }
    // True says only that the request was accepted. With endsWhenAsked false the call returns true
    // while isTerminated() stays false, like an application that is slow to quit or ignores the
    // request. Refused calls are counted too.
    bool terminate() override {
        ++terminateCalls;
        if (acceptsTerminate && endsWhenAsked) terminated = true;
        return acceptsTerminate;
    }
    bool forceTerminate() override {
        ++forceTerminateCalls;
        // Has an acceptance flag of its own, so a test can refuse terminate() and still let the
        // forced call end the application.
        if (acceptsForceTerminate && endsWhenAsked) terminated = true;
        return acceptsForceTerminate;
    }

    bool terminated = false;
    bool acceptsTerminate = true;
    bool acceptsForceTerminate = true;
    // Applies to both terminate() and forceTerminate().
    bool endsWhenAsked = true;
    int terminateCalls = 0;
    int forceTerminateCalls = 0;

private:
    pid_t pid_;
    std::optional<std::filesystem::path> bundle_;
};

// Finds applications by bundle identifier, in the order they were added. Entries are not removed,
// so a terminated application is still listed and callers have to ask isTerminated().
class FakeRunningApplications final : public RunningApplications {
public:
    std::shared_ptr<FakeRunningApplication> add(std::string bundleIdentifier, pid_t pid,
                                                std::optional<std::filesystem::path> bundle) {
        auto application = std::make_shared<FakeRunningApplication>(pid, std::move(bundle));
        entries_.push_back({std::move(bundleIdentifier), application});
        return application;
    }

    std::vector<std::shared_ptr<RunningApplication>> runningApplications(
        std::string_view bundleIdentifier) const override {
        std::vector<std::shared_ptr<RunningApplication>> found;
        for (const auto& entry : entries_) {
            // Several entries may share one identifier, as with two running copies of a program.
            if (entry.identifier == bundleIdentifier) found.push_back(entry.application);
        }
        return found;
    }

    // From now on the application, one that was added, holds the lock on the file; nothing: nobody.
    void holdLock(const std::filesystem::path& lockFile, std::shared_ptr<FakeRunningApplication> holder) {
        // Replaces an earlier holder of the same path. Paths are compared as written, without
        // resolving them, so "/a/../b" and "/b" count as different locks.
        lockHolders_[lockFile] = std::move(holder);
    }
    std::shared_ptr<RunningApplication> applicationHoldingLock(std::string_view bundleIdentifier,
                                                               const std::filesystem::path& lockFile) const override {
        const auto held = lockHolders_.find(lockFile);
        // A file never given to holdLock() and one whose holder was set to null both mean that
        // nobody holds the lock.
        if (held == lockHolders_.end() || !held->second) return nullptr;
        for (const auto& entry : entries_) {
            // The holder must also have been added under the identifier asked for; a lock held by
            // an application with another identifier yields null.
            if (entry.application == held->second && entry.identifier == bundleIdentifier) return entry.application;
        }
        return nullptr;
    }

private:
    struct Entry {
        std::string identifier;
        std::shared_ptr<FakeRunningApplication> application;
    };
    std::vector<Entry> entries_;
    std::map<std::filesystem::path, std::shared_ptr<FakeRunningApplication>> lockHolders_;
};

// Completes an open at once with `error` (nothing: success), or keeps the completion for the test
// when `completeAtOnce` is false.
class FakeApplicationOpener final : public ApplicationOpener {
public:
    void openApplication(const std::filesystem::path& bundle, OpenConfiguration configuration,
                         Completion completion) override {
        opened.push_back(bundle);
        configurations.push_back(configuration);
        if (completeAtOnce) {
            // Runs before openApplication() returns, so the caller's completion is entered while
            // its own call is still on the stack.
            completion(error);
        } else {
            // The test calls the stored completion itself and chooses its result; error plays no
            // part on this path.
            pending.push_back(std::move(completion));
        }
    }

    bool completeAtOnce = true;
    std::optional<std::string> error;
    std::vector<std::filesystem::path> opened;
    std::vector<OpenConfiguration> configurations;
    std::vector<Completion> pending;
};

class FakeProcessLauncher final : public ProcessLauncher {
public:
    pid_t launch(const ProcessLaunchRequest& request) override {
        requests.push_back(request);
        if (error) throw ProcessLaunchError(*error);
        // No process is started. The same pid comes back on each call until the test changes
        // nextPid, so two launches can share one.
        return nextPid;
    }

    pid_t nextPid = 4321;
    std::optional<std::error_code> error;
    std::vector<ProcessLaunchRequest> requests;
};

}  // namespace corvagate::platform
