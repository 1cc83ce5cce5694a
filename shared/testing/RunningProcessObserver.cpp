/*
 * Runs the observer service on the kernel's process events inside the test process, and forks
 * short-lived processes whose connects it can observe. The constructor wires the service to fakes
 * and a capturing log, then reads that log to learn whether the subscription worked. A test can
 * call waitUntilCopyHolds from connectFromNewProcess's callback, so that the snapshot file lists
 * the child before it connects.
 */
#include "testing/RunningProcessObserver.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/base/Clock.hpp"
#include "platform/base/FileSystem.hpp"
#include "platform/base/UuidSource.hpp"
#include "process-graph/ProcessGraphSnapshot.hpp"
#include "process-observer-extension/CorvaGateProcessObserverService.hpp"
#include "process-observer-extension/RootOwnedSnapshotCopy.hpp"
#include "testing/GenerousWait.hpp"
#include "testing/TestSocket.hpp"

namespace corvagate {

// copyPath_ is computed in the initializer list, before the body moves `directory` away.
RunningProcessObserver::RunningProcessObserver(std::filesystem::path directory)
    : copyPath_(directory / RootOwnedSnapshotCopy::fileName), processInformation_({}, {}, ::getpid(), std::nullopt) {
    // Returning here leaves endpointSecurity_ and service_ null.
    if (::geteuid() != 0) {
        unavailable_ = "the process-event connector needs root";
        return;
    }
    platform::LinuxEndpointSecurity::Options options;
    // Processes of a busy machine that ended before their events were read are not the test's news.
    options.diagnostics = [log = log_](platform::LogLevel level, std::string_view message) {
        log->write(level, "", "", message);
    };
    // The service is built on this object. Members are destroyed in reverse order of declaration,
    // so service_ goes first and must stay declared after it.
    endpointSecurity_ = std::make_unique<platform::LinuxEndpointSecurity>(std::move(options));
    CorvaGateProcessObserverService::Environment environment;
    environment.processInformation = &processInformation_;
    environment.containerFileManager = {&platform::LinuxFileSystem::shared(), &processInformation_, &groupContainer_,
                                        &consoleUser_};
    environment.clock = &platform::SystemClock::shared();
    environment.uuidSource = &platform::RandomUuidSource::shared();
    environment.logSink = log_;
    environment.rootSnapshotDirectory = std::move(directory);
    service_ = std::make_unique<CorvaGateProcessObserverService>(*endpointSecurity_, environment);
    service_->start();
    // Success is recognised by the exact text of one log record, so rewording that message in the
    // service makes unavailable() report a missing connector.
    const auto records = log_->records();
    if (std::none_of(records.begin(), records.end(), [](const auto& record) {
            return record.message == "Process observer subscribed to fork, exec, and exit notifications.";
        })) {
        unavailable_ = "no process-event connector";
    }
}

// Defaulted here, where the service's type is complete; the header only forward-declares it, and
// unique_ptr needs the full type to delete it.
RunningProcessObserver::~RunningProcessObserver() = default;

bool RunningProcessObserver::waitUntilCopyHolds(pid_t pid) const {
    const auto deadline = std::chrono::steady_clock::now() + platform::generousWait;
    while (std::chrono::steady_clock::now() < deadline) {
        // Opened and read afresh each round, so a missing file simply gives empty text and another
        // round.
        std::ifstream file(copyPath_);
        const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        // The graph of a busy machine is large: decoded only once the number is in it somewhere.
        if (text.find(std::to_string(pid)) == std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // The text search alone proves little: 12 is also found inside 4123. Only a decoded node
        // with this pid in the running state counts.
        try {
            const auto envelope = decodeJson<ProcessGraphSnapshotEnvelope>(text);
            const auto& nodes = envelope.graph.nodes;
            if (std::any_of(nodes.begin(), nodes.end(), [pid](const ProcessNode& node) {
                    return node.identity.pid == pid && node.state == ProcessState::running;
                }))
                return true;
        } catch (const std::exception&) {
            // Not written yet.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Two pipes order the steps: the child blocks on `go` until beforeConnect has returned, then sends
// its errno back through `answer`.
NewProcessConnect connectFromNewProcess(const char* localAddress, const char* address, std::uint16_t port,
                                        const std::function<void(pid_t)>& beforeConnect) {
    NewProcessConnect result;
    // Port 0 lets the kernel choose the local port.
    const sockaddr_in local = platform::TestSocket::socketAddress(localAddress, 0);
    const sockaddr_in remote = platform::TestSocket::socketAddress(address, port);
    int go[2];
    int answer[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return {-1, false, errno};
    if (::pipe2(answer, O_CLOEXEC) != 0) {
        result.error = errno;
        ::close(go[0]);
        ::close(go[1]);
        return result;
    }
    result.pid = ::fork();
    if (result.pid == 0) {
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1) ::_exit(1);
        // Stays 0 when every step succeeds. The chain below stops at the first failure, so errno
        // still belongs to that step.
        int error = 0;
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // On Linux a send timeout also bounds a blocking connect.
        const timeval patience{30, 0};
        if (socket < 0 || ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience) != 0 ||
            ::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(socket, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
            error = errno;
        }
        ::_exit(::write(answer[1], &error, sizeof error) == sizeof error ? 0 : 1);
    }
    ::close(go[0]);
    ::close(answer[1]);
    if (result.pid > 0) {
        if (beforeConnect) beforeConnect(result.pid);
        const char byte = 1;
        // Reported if the child ends without sending a complete answer.
        int error = EIO;
        if (::write(go[1], &byte, 1) == 1 && ::read(answer[0], &error, sizeof error) == sizeof error) {
            result.connected = error == 0;
        }
        // The child is reaped next, so on return the pid is only a record of a process that has
        // ended.
        result.error = error;
        ::waitpid(result.pid, nullptr, 0);
    } else {
        result.error = errno;
    }
    ::close(go[1]);
    ::close(answer[0]);
    return result;
}

}  // namespace corvagate
