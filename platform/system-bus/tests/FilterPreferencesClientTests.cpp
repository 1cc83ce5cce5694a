#include "platform/system-bus/FilterPreferencesClient.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/content-filter/FilterConfigurationFile.hpp"
#include "platform/content-filter/FilterPreferencesBus.hpp"
#include "platform/main-thread/QtMainExecutor.hpp"
#include "testing/ManualWorkerThreads.hpp"
#include "testing/PrivateSystemdBus.hpp"
#include "testing/QtEventLoop.hpp"

namespace corvagate::platform {
namespace {

namespace Bus = FilterPreferencesBus;

QString qText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

const FilterPreferences stored{true,
                               FilterProviderConfiguration{true, false, "com.tovrel.CorvaGate.FlowFilterExtension",
                                                           VendorConfiguration{{"unknownTrafficMode", "permissive"}}},
                               "CorvaGate Flow Filter", FilterGrade::firewall};

// Stands in for the preferences helper: answers every Load with the document it holds, and takes
// every Save, keeping the documents in the order they came; or fails every call with the error set,
// or answers none while it is silent.
class AnsweringHelper final : public QDBusVirtualObject {
public:
    std::string document = FilterConfigurationFile::encode(stored);
    std::vector<std::string> saved;
    std::string errorName;
    std::string errorText;
    bool silent = false;

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (silent) return true;
        if (!errorName.empty()) {
            connection.send(message.createErrorReply(qText(errorName), qText(errorText)));
            return true;
        }
        if (message.member() == QStringLiteral("Save")) {
            saved.push_back(message.arguments().value(0).toString().toStdString());
            connection.send(message.createReply());
            return true;
        }
        if (message.member() != QStringLiteral("Load")) return false;
        connection.send(message.createReply(QVariantList{qText(document)}));
        return true;
    }
};

// The helper served from this process on a private bus, and the client's own connection to it.
class FilterPreferencesClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = PrivateSystemdBus::unavailableReason()) GTEST_SKIP() << *reason;
        ensureCoreApplication();
        bus = std::make_unique<PrivateSystemdBus>();
        const QString address = QString::fromStdString(bus->address());
        served = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, QStringLiteral("served")));
        ASSERT_TRUE(served->registerVirtualObject(qText(Bus::objectPath), &helper));
        ASSERT_TRUE(served->registerService(qText(Bus::serviceName)));
        connection =
            std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, QStringLiteral("client")));
        ASSERT_TRUE(connection->isConnected());
    }
    void TearDown() override {
        connection.reset();
        served.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
        QDBusConnection::disconnectFromBus(QStringLiteral("served"));
        bus.reset();
    }

    AnsweringHelper helper;
    std::unique_ptr<PrivateSystemdBus> bus;
    std::unique_ptr<QDBusConnection> served;
    std::unique_ptr<QDBusConnection> connection;
};

// The answer goes to a worker as it is; only the parsed result comes back to the main thread, and
// none once the client is gone.
TEST_F(FilterPreferencesClientTest, ParsesTheLoadedDocumentOnAWorker) {
    QtMainExecutor main;
    ManualWorkerThreads workers;
    const std::pair<std::string, FilterPreferencesLoadResult> answers[] = {
        {helper.document, stored},
        {"{\"enabled\": \"yes\"}", FilterPreferencesError{}},
    };
    for (const auto& [document, expected] : answers) {
        SCOPED_TRACE(document.substr(0, 40));
        helper.document = document;
        FilterPreferencesClient client(main, *connection, workers);
        std::optional<FilterPreferencesLoadResult> loaded;
        client.load([&](FilterPreferencesLoadResult result) { loaded = std::move(result); });
        ASSERT_TRUE(runEventsUntil([&] { return workers.pendingCount() == 1; }));
        QCoreApplication::processEvents();
        EXPECT_FALSE(loaded) << "the main thread did not parse it";

        EXPECT_EQ(workers.runPending(), 1u);
        ASSERT_TRUE(runEventsUntil([&] { return loaded.has_value(); }));
        ASSERT_EQ(loaded->index(), expected.index());
        if (std::holds_alternative<FilterPreferences>(expected)) {
            EXPECT_EQ(std::get<FilterPreferences>(*loaded), stored);
        } else {
            EXPECT_NE(std::get<FilterPreferencesError>(*loaded).localizedDescription.find(
                          "The content filter configuration cannot be read: "),
                      std::string::npos);
        }
    }

    // A parse that runs after the client went hands nothing to anybody.
    bool completed = false;
    {
        FilterPreferencesClient client(main, *connection, workers);
        client.load([&](FilterPreferencesLoadResult) { completed = true; });
        ASSERT_TRUE(runEventsUntil([&] { return workers.pendingCount() == 1; }));
    }
    workers.runPending();
    QCoreApplication::processEvents();
    EXPECT_FALSE(completed);
}

// The same on real worker threads: the parse runs on one of them, the completion on the main thread.
TEST_F(FilterPreferencesClientTest, ParsesOnAnotherThreadAndCompletesOnTheMainThread) {
    class RecordingWorkers final : public WorkerThreads {
    public:
        void run(Task job) override {
            pool_.run([this, job = std::move(job)] {
                ran_ = std::this_thread::get_id();
                job();
            });
        }
        std::thread::id ran() const { return ran_; }

    private:
        std::atomic<std::thread::id> ran_{};
        PooledWorkerThreads pool_{1};
    };
    RecordingWorkers workers;
    QtMainExecutor main;
    FilterPreferencesClient client(main, *connection, workers);
    std::optional<FilterPreferencesLoadResult> loaded;
    std::thread::id completedOn;
    client.load([&](FilterPreferencesLoadResult result) {
        completedOn = std::this_thread::get_id();
        loaded = std::move(result);
    });
    ASSERT_TRUE(runEventsUntil([&] { return loaded.has_value(); }));
    ASSERT_TRUE(std::holds_alternative<FilterPreferences>(*loaded));
    EXPECT_EQ(std::get<FilterPreferences>(*loaded), stored);
    EXPECT_EQ(completedOn, std::this_thread::get_id());
    EXPECT_NE(workers.ran(), std::thread::id{});
    EXPECT_NE(workers.ran(), std::this_thread::get_id());
}

// A document at the size cap takes the main thread most of a second to encode: every save is encoded
// on a worker, and the saves still leave in the order they were asked for, whichever encoding ends
// first; one too large to send is refused in its turn.
TEST_F(FilterPreferencesClientTest, EncodesSavesOnAWorkerAndSendsThemInTheOrderAsked) {
    class HeldWorkers final : public WorkerThreads {
    public:
        void run(Task job) override { jobs.push_back(std::move(job)); }
        std::vector<Task> jobs;
    };
    const auto withVendor = [](VendorConfiguration vendor) {
        FilterPreferences preferences = stored;
        preferences.providerConfiguration->vendorConfiguration = std::move(vendor);
        return preferences;
    };
    QtMainExecutor main;
    HeldWorkers workers;
    FilterPreferencesClient client(main, *connection, workers);
    std::map<std::string, std::optional<FilterPreferencesError>> outcomes;
    const auto record = [&outcomes](std::string name) {
        return [&outcomes, name](std::optional<FilterPreferencesError> error) { outcomes[name] = std::move(error); };
    };
    client.save(withVendor({{"unknownTrafficMode", "blocking"}}), record("first"));
    client.save(withVendor({{"padding", std::string(FilterConfigurationFile::sizeCap, 'x')}}), record("too large"));
    client.save(withVendor({{"unknownTrafficMode", "permissive"}}), record("third"));
    QCoreApplication::processEvents();
    ASSERT_EQ(workers.jobs.size(), 3u) << "the main thread encoded a document";
    EXPECT_TRUE(outcomes.empty());

    workers.jobs[2]();
    workers.jobs[1]();
    QCoreApplication::processEvents();
    EXPECT_TRUE(outcomes.empty()) << "a save went before the first";
    workers.jobs[0]();
    ASSERT_TRUE(runEventsUntil([&] { return outcomes.size() == 3; }));
    EXPECT_EQ(outcomes["first"], std::nullopt);
    EXPECT_EQ(outcomes["third"], std::nullopt);
    ASSERT_TRUE(outcomes["too large"]);
    EXPECT_TRUE(outcomes["too large"]->tooLarge);
    ASSERT_EQ(helper.saved.size(), 2u);
    EXPECT_NE(helper.saved[0].find("blocking"), std::string::npos);
    EXPECT_NE(helper.saved[1].find("permissive"), std::string::npos);
}

// A helper that does not answer in time fails the call as timed out, in words that say so, and so
// does one that answers that polkit did not answer it in time; one polkit refused fails as refused;
// other failures come as they were sent.
TEST_F(FilterPreferencesClientTest, ACallNotAnsweredInTimeFailsAsTimedOut) {
    struct Case {
        const char* name;
        std::string errorName;  // none: the helper answers nothing
        std::string errorText;
        std::string loadFailure;
        std::string saveFailure;
        bool timedOut;
        bool refused;
    };
    const std::string polkitTimedOut = "Timed out waiting for polkit to authorize reading the configuration.";
    const std::string refused = "Not authorized to read the CorvaGate content filter configuration.";
    const Case cases[] = {
        {"no answer", "", "",
         "The content filter configuration was not read within 300 milliseconds: the CorvaGate preferences helper "
         "did not answer.",
         "The content filter configuration was not saved within 400 milliseconds: the CorvaGate preferences helper "
         "did not answer.",
         true, false},
        {"polkit did not answer", std::string(Bus::authorizationTimedOutError), polkitTimedOut, polkitTimedOut,
         polkitTimedOut, true, false},
        {"refused", std::string(Bus::notAuthorizedError), refused, refused, refused, false, true},
    };
    QtMainExecutor main;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        helper.silent = c.errorName.empty();
        helper.errorName = c.errorName;
        helper.errorText = c.errorText;
        FilterPreferencesClient client(main, *connection, OnDemandWorkerThreads::shared(),
                                       FilterPreferencesCallTimeouts{300, 400});
        std::optional<FilterPreferencesLoadResult> loaded;
        std::optional<std::optional<FilterPreferencesError>> saved;
        client.load([&](FilterPreferencesLoadResult result) { loaded = std::move(result); });
        client.save(stored, [&](std::optional<FilterPreferencesError> error) { saved = std::move(error); });
        ASSERT_TRUE(runEventsUntil([&] { return loaded.has_value() && saved.has_value(); }));
        ASSERT_TRUE(std::holds_alternative<FilterPreferencesError>(*loaded));
        const auto& loadError = std::get<FilterPreferencesError>(*loaded);
        EXPECT_EQ(loadError.localizedDescription, c.loadFailure);
        EXPECT_EQ(loadError.timedOut, c.timedOut);
        EXPECT_EQ(loadError.refused, c.refused);
        ASSERT_TRUE(*saved);
        EXPECT_EQ((*saved)->localizedDescription, c.saveFailure);
        EXPECT_EQ((*saved)->timedOut, c.timedOut);
        EXPECT_EQ((*saved)->refused, c.refused);
        EXPECT_FALSE(loadError.tooLarge || (*saved)->tooLarge);
    }
}

}  // namespace
}  // namespace corvagate::platform
