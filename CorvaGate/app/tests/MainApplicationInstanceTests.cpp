#include "CorvaGate/app/MainApplicationInstance.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>
#include <QByteArray>
#include <QCoreApplication>
#include <QLocalSocket>

#include "design-system/tests/DesignSystemTestSupport.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

std::filesystem::path socketIn(const platform::TemporaryDirectory& directory) {
    return directory.path() / MainApplicationInstance::socketFilename;
}

// A later start's request as the running instance meets it, on this thread: the event loop turns
// until the answer's line is in or the running side closed. The answer, or nothing.
std::optional<QByteArray> exchange(const std::filesystem::path& socket, const QByteArray& request) {
    QLocalSocket client;
    client.connectToServer(QString::fromStdString(socket.string()));
    if (!client.waitForConnected(0) && client.state() != QLocalSocket::ConnectedState) return std::nullopt;
    client.write(request);
    client.flush();
    for (int round = 0; round < 10000 && !client.canReadLine() && client.state() == QLocalSocket::ConnectedState;
         ++round) {
        QCoreApplication::processEvents();
    }
    if (!client.canReadLine()) return std::nullopt;
    return client.readLine().trimmed();
}

TEST(MainApplicationInstance, TheFirstStartRunsALaterOneDoesNotAndTheLockEndsWithTheFirst) {
    testing::ensureApplication();
    platform::TemporaryDirectory directory("main-instance");
    // A socket file of a start that ended without removing it is no obstacle.
    std::ofstream(socketIn(directory)) << "left over";
    {
        MainApplicationInstance first(directory.path());
        EXPECT_TRUE(first.runs());
        ASSERT_TRUE(first.listens());
        struct stat info {};
        ASSERT_EQ(::stat(socketIn(directory).c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 077, 0U) << "only its user reaches it";

        MainApplicationInstance later(directory.path());
        EXPECT_FALSE(later.runs());
        EXPECT_FALSE(later.listens());
    }
    EXPECT_FALSE(std::filesystem::exists(socketIn(directory)));
    MainApplicationInstance afterTheFirst(directory.path());
    EXPECT_TRUE(afterTheFirst.runs());
    EXPECT_TRUE(afterTheFirst.listens());

    // Nowhere to hold a lock: every start runs, as before.
    MainApplicationInstance nowhere(std::nullopt);
    EXPECT_TRUE(nowhere.runs());
    EXPECT_FALSE(nowhere.listens());
    EXPECT_FALSE(nowhere.askRunningInstanceToBringForward());
}

TEST(MainApplicationInstance, ALaterStartsRequestBringsTheWindowsForwardAndIsAnswered) {
    testing::ensureApplication();
    platform::TemporaryDirectory directory("main-instance");
    MainApplicationInstance first(directory.path());
    ASSERT_TRUE(first.listens());

    // Before the windows exist: the request waits for them, and is answered.
    int broughtForward = 0;
    EXPECT_EQ(exchange(socketIn(directory), "bring-forward\n"), QByteArray("ok"));
    first.onBringForward([&] { ++broughtForward; });
    EXPECT_EQ(broughtForward, 1);

    EXPECT_EQ(exchange(socketIn(directory), "bring-forward\n"), QByteArray("ok"));
    EXPECT_EQ(broughtForward, 2);

    // Anything else is closed unanswered.
    EXPECT_EQ(exchange(socketIn(directory), "quit\n"), std::nullopt);
    EXPECT_EQ(exchange(socketIn(directory), QByteArray(100, 'x')), std::nullopt);
    EXPECT_EQ(broughtForward, 2);
}

}  // namespace
}  // namespace corvagate
