/*
 * Lets one start at a time run for a given runtime directory and gives later starts a way to reach
 * it. The constructor takes an exclusive file lock, and only the holder goes on to open a local
 * socket in the same directory. A start that found the lock held can call
 * `askRunningInstanceToBringForward`, which sends one line and waits for one line back; `serve` is
 * the other end of that exchange. Serving is driven by signals and needs the event loop, while
 * asking blocks up to a deadline.
 */
#include "CorvaGate/app/MainApplicationInstance.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include "support-diagnostics/CorvaGateLogger.hpp"

namespace corvagate {

namespace {

// Both ends compare against these after `trimmed()` has removed the line break. The request is 14
// bytes with its break, well under the cap.
const QByteArray bringForwardRequest = "bring-forward";
const QByteArray bringForwardAnswer = "ok";
// Longer than either line with its line break.
constexpr qint64 lineCap = 64;

Logger appLogger() { return CorvaGateLogger::logger(CorvaGateLogCategory::app); }

QString socketName(const std::filesystem::path& directory) {
    return QString::fromStdString((directory / MainApplicationInstance::socketFilename).string());
}

}  // namespace

MainApplicationInstance::MainApplicationInstance(std::optional<std::filesystem::path> directory)
    : directory_(std::move(directory)) {
    const Logger logger = appLogger();
    if (!directory_) {
        logger.notice("No private runtime directory for CorvaGate's single-instance lock; this start runs on its own.");
        return;
    }
    const std::filesystem::path lockPath = *directory_ / lockFilename;
    std::error_code error;
    lock_ = platform::FileLock::acquireExclusive(lockPath, false, error);
    if (!lock_) {
        // Only a lock held elsewhere turns this start away. Any other failure leaves `runs_`
        // alone, so the application still opens, without a lock or a server.
        if (error == std::errc::operation_would_block) {
            runs_ = false;
            logger.notice("Another CorvaGate holds the single-instance lock. path=" + lockPath.string());
        } else {
            logger.notice("Could not take CorvaGate's single-instance lock; this start runs on its own. path=" +
                          lockPath.string() + " error=" + error.message());
        }
        return;
    }
    const QString name = socketName(*directory_);
    // The lock is this start's, so a socket file there was left by one that ended without removing it.
    QLocalServer::removeServer(name);
    auto server = std::make_unique<QLocalServer>();
    // Restricts the socket to the same user; Qt applies the option only if it is set before
    // `listen`.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    server->setMaxPendingConnections(connectionCap);
    if (!server->listen(name)) {
        logger.notice("CorvaGate could not listen for later starts; they will end without reaching it. path=" +
                      name.toStdString() + " error=" + server->errorString().toStdString());
        return;
    }
    // The handler uses `server_`, which is assigned just below; that is in time, as the signal
    // comes from the event loop. The loop takes all waiting connections, since one signal may
    // stand for several.
    QObject::connect(server.get(), &QLocalServer::newConnection, server.get(), [this] {
        while (QLocalSocket* connection = server_->nextPendingConnection()) serve(connection);
    });
    server_ = std::move(server);
}

// The server goes first: it removes its socket file while the lock still keeps later starts from
// taking the place.
MainApplicationInstance::~MainApplicationInstance() { server_.reset(); }

void MainApplicationInstance::onBringForward(std::function<void()> bringForward) {
    bringForward_ = std::move(bringForward);
    // A request that came before the callback was set is delivered now, once, however many there
    // were. Setting an empty callback leaves the waiting flag as it is.
    if (bringForward_ && std::exchange(bringForwardWaits_, false)) bringForward_();
}

void MainApplicationInstance::serve(QLocalSocket* connection) {
    const auto close = [connection] {
        connection->abort();
        connection->deleteLater();
    };
    if (connections_ >= connectionCap) {
        close();
        return;
    }
    ++connections_;
    // Counted down on destruction and not on disconnection, so each way of closing gives the place
    // back exactly once.
    QObject::connect(connection, &QObject::destroyed, server_.get(), [this] { --connections_; });
    QObject::connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
    // Ends a connection that stays silent. With the connection as context, the timer does nothing
    // once it is gone.
    QTimer::singleShot(answerWait, connection, close);
    QObject::connect(connection, &QLocalSocket::readyRead, connection, [this, connection, close] {
        // A request may arrive in pieces, so an unfinished line waits for more, but over 64 bytes
        // without a line break end the connection.
        if (!connection->canReadLine()) {
            if (connection->bytesAvailable() > lineCap) close();
            return;
        }
        if (connection->readLine(lineCap).trimmed() != bringForwardRequest) {
            close();
            return;
        }
        appLogger().notice("Bringing the CorvaGate windows forward for another start.");
        if (bringForward_) {
            bringForward_();
        } else {
            bringForwardWaits_ = true;
        }
        connection->write(bringForwardAnswer + '\n');
        // Unlike `abort`, this lets the pending answer go out before the socket closes.
        connection->disconnectFromServer();
    });
}

bool MainApplicationInstance::askRunningInstanceToBringForward() const {
    const Logger logger = appLogger();
    if (!directory_) return false;
    QLocalSocket socket;
    // One deadline for the whole exchange, however the answer's bytes trickle in.
    const auto deadline = std::chrono::steady_clock::now() + answerWait;
    const auto remaining = [deadline] {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Never below 0, because Qt takes a negative timeout as waiting without limit: 20 ms past
        // the deadline must give 0, not -20.
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    };
    socket.connectToServer(socketName(*directory_));
    bool answered = false;
    if (socket.waitForConnected(remaining())) {
        socket.write(bringForwardRequest + '\n');
        socket.flush();
        while (!socket.canReadLine() && socket.bytesAvailable() <= lineCap && remaining() > 0 &&
               socket.waitForReadyRead(remaining())) {
        }
        // The loop also ends on a timeout, a lost connection or too many bytes, so a complete line
        // is tested for again.
        answered = socket.canReadLine() && socket.readLine(lineCap).trimmed() == bringForwardAnswer;
    }
    if (answered) {
        logger.notice("Asked the running CorvaGate to bring its windows forward; this start ends.");
    } else {
        logger.error("The running CorvaGate did not answer; this start ends without a window. error=" +
                     socket.errorString().toStdString());
    }
    return answered;
}

}  // namespace corvagate
