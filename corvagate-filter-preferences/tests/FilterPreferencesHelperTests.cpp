#include "corvagate-filter-preferences/FilterPreferencesHelper.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QStringList>

#include <QFile>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ipc-contracts/CorvaGateFilterVendorConfiguration.hpp"
#include "ipc-contracts/RuleSnapshotEnvelope.hpp"
#include "platform/base/CommandRunner.hpp"
#include "platform/content-filter/FilterConfigurationFile.hpp"
#include "platform/content-filter/FilterPreferencesBus.hpp"
#include "platform/main-thread/QtMainExecutor.hpp"
#include "platform/system-bus/FilterPreferencesClient.hpp"
#include "testing/PrivateSystemdBus.hpp"
#include "testing/ProgramUnderTest.hpp"
#include "testing/QtEventLoop.hpp"
#include "testing/StoredRuleMix.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

namespace Bus = platform::FilterPreferencesBus;
using platform::FilterConfigurationFile;
using platform::FilterPreferences;
using platform::FilterProviderConfiguration;
using platform::VendorConfiguration;

QString qText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::string document(const std::string& vendorMembers) {
    return R"({"enabled": true, "grade": 1, "providerConfiguration": {"filterSockets": true},
               "vendorConfiguration": {)" +
           vendorMembers + "}}";
}

// A document of exactly `size` bytes as sent; stored, it is pretty-printed and longer.
std::string paddedDocument(std::size_t size) {
    const auto padded = [](std::size_t length) {
        return document(R"("padding": ")" + std::string(length, 'x') + R"(")");
    };
    return padded(size - padded(0).size());
}

std::string oversizeDocument() { return paddedDocument(FilterConfigurationFile::sizeCap + 1); }

TEST(FilterPreferencesHelperValidation, KeepsEveryValueAsSentAndRefusesWhatTheFilterWouldNot) {
    platform::TemporaryDirectory home("home");
    const std::string homePath = home.path().string();
    struct Row {
        const char* name;
        std::string text;
        bool accepted;
    };
    const Row rows[] = {
        {"every kind", document(R"("text": "a", "integer": 443, "real": 1.0, "boolean": false)"), true},
        {"the caller's home", document(R"("consoleUserHomeDirectoryPath": ")" + homePath + R"(")"), true},
        {"not JSON", "{", false},
        {"enabled as text", R"({"enabled": "yes"})", false},
        {"null vendor value", document(R"("mode": null)"), false},
        {"list vendor value", document(R"("mode": [1])"), false},
        {"object vendor value", document(R"("mode": {})"), false},
        {"integer beyond 64 bits", document(R"("port": 18446744073709551615)"), false},
        {"real beyond range", document(R"("port": 1e999)"), false},
        {"relative home", document(R"("consoleUserHomeDirectoryPath": "home/ada")"), false},
        {"missing home", document(R"("consoleUserHomeDirectoryPath": ")" + homePath + R"(/gone")"), false},
        {"home as a number", document(R"("consoleUserHomeDirectoryPath": 5)"), false},
        {"larger than a bus message carries", oversizeDocument(), false},
        {"larger once stored as the filter reads it", paddedDocument(FilterConfigurationFile::sizeCap), false},
    };
    for (const Row& row : rows) {
        const auto validation = FilterPreferencesHelper::validated(row.text, ::geteuid());
        EXPECT_EQ(validation.document.has_value(), row.accepted) << row.name << ": " << validation.refusal;
        if (validation.document) {
            EXPECT_EQ(*validation.document,
                      FilterConfigurationFile::encode(FilterConfigurationFile::parsePreferences(row.text)))
                << row.name;
        } else {
            EXPECT_FALSE(validation.refusal.empty()) << row.name;
        }
    }
    // A home of someone else.
    const auto other = FilterPreferencesHelper::validated(
        document(R"("consoleUserHomeDirectoryPath": ")" + homePath + R"(")"), ::geteuid() + 1);
    EXPECT_FALSE(other.document);
}

// polkit's defaults for each action, as the policy file ships them.
std::map<std::string, std::map<std::string, std::string>> policyDefaults(const std::filesystem::path& path) {
    std::map<std::string, std::map<std::string, std::string>> defaults;
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly)) return defaults;
    QXmlStreamReader xml(&file);
    std::string action;
    bool inDefaults = false;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            if (xml.name() == QStringLiteral("action")) {
                action = xml.attributes().value("id").toString().toStdString();
            } else if (xml.name() == QStringLiteral("defaults")) {
                inDefaults = true;
            } else if (inDefaults) {
                const std::string name = xml.name().toString().toStdString();
                defaults[action][name] = xml.readElementText().toStdString();
            }
        } else if (xml.isEndElement() && xml.name() == QStringLiteral("defaults")) {
            inDefaults = false;
        }
    }
    return defaults;
}

TEST(FilterPreferencesHelperPolicy, TheActiveSessionNeedsNoPasswordAndOthersAreRefused) {
    const auto defaults = policyDefaults(std::filesystem::path(CORVAGATE_PACKAGING_DIR) /
                                         "polkit/com.tovrel.CorvaGate.filter-preferences.policy");
    using Defaults = std::map<std::string, std::string>;
    EXPECT_EQ(defaults,
              (std::map<std::string, Defaults>{
                  {std::string(Bus::loadAction),
                   Defaults{{"allow_any", "no"}, {"allow_inactive", "no"}, {"allow_active", "yes"}}},
                  {std::string(Bus::saveAction),
                   Defaults{{"allow_any", "no"}, {"allow_inactive", "auth_admin_keep"}, {"allow_active", "yes"}}},
              }));
}

// "Key=value" lines of a unit or D-Bus service file; a key given twice keeps its values in order.
std::multimap<std::string, std::string> keyFileEntries(const std::filesystem::path& path) {
    std::multimap<std::string, std::string> entries;
    std::istringstream lines(platform::readWholeFile(path));
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos && line[0] != '#')
            entries.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
    return entries;
}

TEST(FilterPreferencesHelperPackaging, TheSystemBusStartsTheHelperThroughItsSandboxedUnit) {
    const std::filesystem::path packaging(CORVAGATE_PACKAGING_DIR);
    const std::string program = "/usr/lib/corvagate/corvagate-filter-preferences";
    using Entries = std::multimap<std::string, std::string>;
    EXPECT_EQ(keyFileEntries(packaging / "dbus/com.tovrel.CorvaGate.FilterPreferences.service"),
              (Entries{{"Name", std::string(Bus::serviceName)},
                       {"Exec", program},
                       {"User", "root"},
                       {"SystemdService", "corvagate-filter-preferences.service"}}));
    const Entries unit = keyFileEntries(packaging / "systemd/corvagate-filter-preferences.service");
    for (const auto& [key, value] : Entries{{"Type", "dbus"},
                                            {"BusName", std::string(Bus::serviceName)},
                                            {"ExecStart", program},
                                            {"ProtectSystem", "strict"},
                                            {"ReadWritePaths", "/etc/corvagate"},
                                            {"ProtectHome", "read-only"},
                                            {"NoNewPrivileges", "yes"},
                                            {"MemoryMax", "768M"}}) {
        const auto [first, last] = unit.equal_range(key);
        EXPECT_TRUE(first != last && std::next(first) == last && first->second == value) << key << "=" << value;
    }
    EXPECT_EQ(unit.count("WantedBy"), 0u) << "the bus starts it; nothing enables it";

    // systemd reads the unit as it will be installed, with the program where the build put it.
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    platform::TemporaryDirectory scratch("helper-unit");
    std::string text = platform::readWholeFile(packaging / "systemd/corvagate-filter-preferences.service");
    text.replace(text.find(program), program.size(), platform::builtProgram(CORVAGATE_HELPER_PATH).string());
    std::ofstream(scratch.path() / "corvagate-filter-preferences.service") << text;
    const platform::CommandResult verified = platform::runCommand(
        "/usr/bin/systemd-analyze", {"verify", (scratch.path() / "corvagate-filter-preferences.service").string()});
    EXPECT_EQ(verified.exitStatus, 0) << verified.errorText;
    EXPECT_EQ(verified.errorText, "");
}

// The helper on a private system bus with our bus policy and polkit mocked. Either activated from a
// service directory, as the system bus starts it, or served from this process.
class FilterPreferencesHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the helper owns its name only as root";
        if (const auto reason = platform::PrivateSystemdBus::unavailableReason()) GTEST_SKIP() << *reason;
        platform::ensureCoreApplication();
        std::filesystem::create_directories(services);
        {
            std::ofstream file(services / "com.tovrel.CorvaGate.FilterPreferences.service");
            file << "[D-BUS Service]\nName=com.tovrel.CorvaGate.FilterPreferences\nExec="
                 << platform::builtProgram(CORVAGATE_HELPER_PATH).string() << " --configuration "
                 << configuration.string() << "\nUser=root\n";
        }
        bus = std::make_unique<platform::PrivateSystemdBus>(platform::PrivateSystemdBus::Options{
            {std::filesystem::path(CORVAGATE_PACKAGING_DIR) / "dbus/com.tovrel.CorvaGate.FilterPreferences.conf"},
            {services},
            true});
        bus->startTemplate("polkitd", QStringLiteral("org.freedesktop.PolicyKit1"), directory.path() / "polkit.log");
        connection = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(bus->address()), QStringLiteral("test")));
        ASSERT_TRUE(connection->isConnected());
    }

    void TearDown() override {
        // An activated helper would outlive its bus until its idle time ends.
        if (connection) {
            const QDBusReply<uint> helper = connection->interface()->servicePid(qText(Bus::serviceName));
            if (helper.isValid()) ::kill(static_cast<pid_t>(helper.value()), SIGTERM);
        }
        if (connection) QDBusConnection::disconnectFromBus(QStringLiteral("test"));
        connection.reset();
        bus.reset();
    }

    QDBusMessage mockCall(const char* method, const QVariantList& arguments = {}) {
        return bus->mockOf(QStringLiteral("org.freedesktop.PolicyKit1"),
                           QStringLiteral("/org/freedesktop/PolicyKit1/Authority"), QString::fromLatin1(method),
                           arguments);
    }
    void allow(const QStringList& actions) { mockCall("SetAllowed", {actions}); }

    // A call to the helper; the answer once it came.
    QDBusMessage callHelper(const char* method, const QVariantList& arguments = {}) {
        QDBusPendingCall pending = startCall(method, arguments);
        platform::runEventsUntil([&] { return pending.isFinished(); });
        return pending.reply();
    }
    // A document of the size cap takes a while through the bus of a sanitized build: the timeout
    // is only a bound. A call that lets polkit interact gives polkit as long as a person would take,
    // for tests that keep it waiting meanwhile.
    QDBusPendingCall startCall(const char* method, const QVariantList& arguments = {}, bool interactive = false) {
        QDBusMessage call = QDBusMessage::createMethodCall(qText(Bus::serviceName), qText(Bus::objectPath),
                                                           qText(Bus::interfaceName), method);
        call.setArguments(arguments);
        call.setInteractiveAuthorizationAllowed(interactive);
        return connection->asyncCall(call, 10 * 60 * 1000);
    }

    std::string fileText() { return platform::readWholeFile(configuration); }

    // "<action> <flags>" of each question polkit was asked, in order (the mock logs its calls).
    std::vector<std::string> polkitChecks() {
        const std::string log = platform::readWholeFile(directory.path() / "polkit.log");
        const std::regex check(R"re(CheckAuthorization .* "([^"]+)" \{\} (\d+) "")re");
        std::vector<std::string> checks;
        for (auto match = std::sregex_iterator(log.begin(), log.end(), check); match != std::sregex_iterator();
             ++match) {
            checks.push_back((*match)[1].str() + " " + (*match)[2].str());
        }
        return checks;
    }

    platform::TemporaryDirectory directory{"filter-preferences"};
    std::filesystem::path services = directory.path() / "services";
    std::filesystem::path configuration = directory.path() / "FilterConfiguration.json";
    std::unique_ptr<platform::PrivateSystemdBus> bus;
    std::unique_ptr<QDBusConnection> connection;
};

TEST_F(FilterPreferencesHelperTest, LoadsNeverConfiguredPreferencesWithoutAFileAndRefusesAnUnusableOne) {
    allow({qText(Bus::loadAction)});
    const QDBusMessage answer = callHelper("Load");
    ASSERT_EQ(answer.type(), QDBusMessage::ReplyMessage) << answer.errorMessage().toStdString();
    EXPECT_EQ(FilterConfigurationFile::parsePreferences(answer.arguments().value(0).toString().toStdString()),
              FilterPreferences{});

    // A file the filter would ignore is not passed off as the stored preferences.
    std::ofstream(configuration) << R"({"enabled": false})";
    ::chmod(configuration.c_str(), 0666);
    const QDBusMessage unusable = callHelper("Load");
    EXPECT_EQ(unusable.errorName(), qText(Bus::readFailedError)) << unusable.errorMessage().toStdString();
    EXPECT_NE(unusable.errorMessage().indexOf("writable by group or others"), -1)
        << unusable.errorMessage().toStdString();

    allow({});
    const QDBusMessage refused = callHelper("Load");
    EXPECT_EQ(refused.errorName(), qText(Bus::notAuthorizedError));
}

TEST_F(FilterPreferencesHelperTest, SavesOnlyWhatPolkitAllowsAndTheFilterReadsWhole) {
    const std::string first = document(R"("unknownTrafficMode": "blocking", "promptAutomationPort": 443)");
    const QDBusMessage refused = callHelper("Save", {QString::fromStdString(first)});
    EXPECT_EQ(refused.errorName(), qText(Bus::notAuthorizedError));
    EXPECT_FALSE(std::filesystem::exists(configuration));

    allow({qText(Bus::saveAction)});
    const QDBusMessage saved = callHelper("Save", {QString::fromStdString(first)});
    ASSERT_EQ(saved.type(), QDBusMessage::ReplyMessage) << saved.errorMessage().toStdString();
    struct stat status {};
    ASSERT_EQ(::stat(configuration.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    platform::FilterConfigurationFile reader({configuration, 0, [](platform::LogLevel, std::string_view) {}});
    const auto read = reader.current();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (platform::NetworkFilterConfiguration{true, VendorConfiguration{{"unknownTrafficMode", "blocking"},
                                                                                     {"promptAutomationPort", 443}}}));

    // Bad documents leave the file as it was.
    const std::string before = fileText();
    for (const std::string& bad :
         {std::string(R"({"enabled": "yes"})"), document(R"("mode": null)"), oversizeDocument()}) {
        const QDBusMessage answer = callHelper("Save", {QString::fromStdString(bad)});
        EXPECT_EQ(answer.errorName(), qText(Bus::invalidDocumentError)) << answer.errorMessage().toStdString();
    }
    EXPECT_EQ(fileText(), before);

    // A folder another user could change is not written into: the write fails and the file stays.
    ASSERT_EQ(::chown(directory.path().c_str(), 65534, 65534), 0);
    const QDBusMessage unwritten = callHelper("Save", {QString::fromStdString(document(""))});
    ASSERT_EQ(::chown(directory.path().c_str(), 0, 0), 0);
    EXPECT_EQ(unwritten.errorName(), qText(Bus::writeFailedError)) << unwritten.errorMessage().toStdString();
    EXPECT_EQ(fileText(), before);

    // polkit was asked about the caller's bus name, and may interact only when the caller allows it.
    const std::string log = platform::readWholeFile(directory.path() / "polkit.log");
    EXPECT_NE(log.find(connection->baseService().toStdString()), std::string::npos) << log;
    EXPECT_EQ(polkitChecks(), std::vector<std::string>(6, std::string(Bus::saveAction) + " 0"))
        << "these calls do not allow interaction";
}

TEST_F(FilterPreferencesHelperTest, APendingAuthorizationKeepsItAliveAndItLeavesWhenIdle) {
    // Served from this process, to watch its idle time.
    QDBusConnection served =
        QDBusConnection::connectToBus(QString::fromStdString(bus->address()), QStringLiteral("served"));
    int idle = 0;
    auto helper = std::make_unique<FilterPreferencesHelper>(
        served, FilterPreferencesHelper::Options{configuration, std::chrono::milliseconds(0), [&] { ++idle; }});
    QString error;
    ASSERT_TRUE(helper->publish(error)) << error.toStdString();
    EXPECT_TRUE(platform::runEventsUntil([&] { return idle == 1; })) << "idle from the start";

    allow({qText(Bus::saveAction)});
    mockCall("SimulateHangActions", {QStringList{qText(Bus::saveAction)}});
    QDBusPendingCall pending = startCall("Save", {QString::fromStdString(document(""))});
    ASSERT_TRUE(platform::runEventsUntil([&] { return mockCall("HaveHangingCalls").arguments().value(0).toBool(); }));
    // A later save of the same caller waits behind the first, up to the caller's bound; one more is
    // refused at once.
    std::vector<QDBusPendingCall> waiting;
    for (std::size_t save = 1; save < FilterPreferencesHelper::maxQueuedSavesPerCaller; ++save) {
        waiting.push_back(startCall("Save", {QString::fromStdString(R"({"enabled": false})")}));
    }
    QDBusPendingCall refused = startCall("Save", {QString::fromStdString(document(""))});
    ASSERT_TRUE(platform::runEventsUntil([&] { return refused.isFinished(); }));
    EXPECT_EQ(refused.reply().errorName(), QStringLiteral("org.freedesktop.DBus.Error.LimitsExceeded"));
    EXPECT_EQ(idle, 1) << "nothing leaves while an answer is pending";
    EXPECT_FALSE(pending.isFinished());
    for (const QDBusPendingCall& call : waiting) EXPECT_FALSE(call.isFinished());

    mockCall("SimulateHangActions", {QStringList{}});
    mockCall("ReleaseHangingCalls");
    const auto allFinished = [&] {
        return pending.isFinished() && std::all_of(waiting.begin(), waiting.end(),
                                                   [](const QDBusPendingCall& call) { return call.isFinished(); });
    };
    ASSERT_TRUE(platform::runEventsUntil(allFinished));
    EXPECT_EQ(pending.reply().type(), QDBusMessage::ReplyMessage) << pending.reply().errorMessage().toStdString();
    for (const QDBusPendingCall& call : waiting) {
        EXPECT_EQ(call.reply().type(), QDBusMessage::ReplyMessage) << call.reply().errorMessage().toStdString();
    }
    EXPECT_FALSE(FilterConfigurationFile::parsePreferences(fileText()).isEnabled) << "the saves ran in order";
    EXPECT_TRUE(platform::runEventsUntil([&] { return idle == 2; }));

    helper.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("served"));
}

// A polkit that does not answer makes neither a Load nor a Save fail as refused: the check waits as
// long as the main application's client waits for the call, then the call fails as timed out.
TEST_F(FilterPreferencesHelperTest, APolkitThatDoesNotAnswerIsATimeOutNotARefusal) {
    const FilterPreferencesHelper::Options defaults;
    EXPECT_GT(defaults.loadAuthorizationWait, std::chrono::seconds(25)) << "longer than the bus's default wait";
    EXPECT_LT(defaults.loadAuthorizationWait,
              std::chrono::milliseconds(platform::FilterPreferencesClient::loadTimeoutMilliseconds));
    EXPECT_LT(defaults.saveAuthorizationWait,
              std::chrono::milliseconds(platform::FilterPreferencesClient::saveTimeoutMilliseconds));

    // Served from this process, with a short wait for one action's check; the other's is far above any
    // machine's delay, so that once polkit answers again the helper's answer decides the last call.
    const auto argumentsOf = [](const char* method) {
        return std::string_view(method) == "Save" ? QVariantList{QString::fromStdString(document(""))} : QVariantList{};
    };
    struct Row {
        const char* timedOut;
        std::string text;
        const char* answered;
    };
    const Row rows[] = {
        {"Save", "Timed out waiting for polkit to authorize changing the CorvaGate content filter configuration.",
         "Load"},
        {"Load", "Timed out waiting for polkit to authorize reading the CorvaGate content filter configuration.",
         "Save"},
    };
    allow({qText(Bus::loadAction), qText(Bus::saveAction)});
    for (const Row& row : rows) {
        QDBusConnection served =
            QDBusConnection::connectToBus(QString::fromStdString(bus->address()), QStringLiteral("served"));
        FilterPreferencesHelper::Options options{configuration, std::chrono::seconds(30), [] {}};
        const bool loadTimesOut = std::string_view(row.timedOut) == "Load";
        options.loadAuthorizationWait = loadTimesOut ? std::chrono::milliseconds(200) : platform::generousWait;
        options.saveAuthorizationWait = loadTimesOut ? platform::generousWait : std::chrono::milliseconds(200);
        auto helper = std::make_unique<FilterPreferencesHelper>(served, options);
        QString error;
        ASSERT_TRUE(helper->publish(error)) << error.toStdString();

        mockCall("SimulateHang", {true});
        const QDBusMessage timedOut = callHelper(row.timedOut, argumentsOf(row.timedOut));
        EXPECT_EQ(timedOut.errorName().toStdString(), Bus::authorizationTimedOutError) << row.timedOut;
        EXPECT_EQ(timedOut.errorMessage().toStdString(), row.text);
        EXPECT_FALSE(std::filesystem::exists(configuration)) << row.timedOut;

        // polkit answers again: so does the helper.
        mockCall("SimulateHang", {false});
        mockCall("ReleaseHangingCalls");
        const QDBusMessage answered = callHelper(row.answered, argumentsOf(row.answered));
        EXPECT_EQ(answered.type(), QDBusMessage::ReplyMessage)
            << row.answered << ": " << answered.errorMessage().toStdString();

        helper.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("served"));
    }
}

// An idle helper gives its name up before it ends: a call that comes meanwhile then starts another
// helper, where one that reached it on its way out was answered that its object was gone.
TEST_F(FilterPreferencesHelperTest, AnIdleHelperGivesUpItsNameBeforeItEnds) {
    QDBusConnection served =
        QDBusConnection::connectToBus(QString::fromStdString(bus->address()), QStringLiteral("served"));
    FilterPreferencesHelper* helper = nullptr;
    bool left = false;
    bool heldItsNameWhenItLeft = true;
    FilterPreferencesHelper::Options options{
        configuration, std::chrono::milliseconds(10), [&] {
            helper->leave([&] {
                left = true;
                heldItsNameWhenItLeft = connection->interface()->isServiceRegistered(qText(Bus::serviceName)).value();
            });
        }};
    auto owned = std::make_unique<FilterPreferencesHelper>(served, options);
    helper = owned.get();
    QString error;
    ASSERT_TRUE(helper->publish(error)) << error.toStdString();
    EXPECT_TRUE(platform::runEventsUntil([&] { return left; }));
    EXPECT_FALSE(heldItsNameWhenItLeft);
    owned.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("served"));
}

// The helper ends (its idle exit, a test's end) before its loop turns once more: the messages it had
// sent on their way to the bus thread are freed all the same, or LeakSanitizer reports them.
TEST_F(FilterPreferencesHelperTest, AHelperThatEndsFreesTheMessagesItWasReleasing) {
    QDBusConnection served =
        QDBusConnection::connectToBus(QString::fromStdString(bus->address()), QStringLiteral("served"));
    auto helper = std::make_unique<FilterPreferencesHelper>(
        served, FilterPreferencesHelper::Options{configuration, std::chrono::seconds(30), [] {}});
    const QDBusMessage call = QDBusMessage::createMethodCall(qText(Bus::serviceName), qText(Bus::objectPath),
                                                             qText(Bus::interfaceName), QStringLiteral("Load"));
    EXPECT_TRUE(helper->handleMessage(call, served));
    helper.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("served"));
}

// The bus library stops reading the helper's connection while 63 MiB of the messages it received are
// alive, and a waiting save keeps its message: two saves of the size cap held together would leave
// polkit's answer unread for good. The second waits for nothing: it is refused at once.
TEST_F(FilterPreferencesHelperTest, ASecondSaveOfTheSizeCapIsRefusedWhileTheFirstWaitsForPolkit) {
    allow({qText(Bus::saveAction)});
    mockCall("SimulateHangActions", {QStringList{qText(Bus::saveAction)}});
    const std::string full = paddedDocument(FilterConfigurationFile::sizeCap - 1024);
    // Documents this large may take longer than one wait on a busy machine; the calls' own timeouts
    // bound these loops.
    const auto waitFor = [](const auto& condition) {
        while (!condition()) platform::runEventsUntil(condition);
    };
    QDBusPendingCall first = startCall("Save", {QString::fromStdString(full)}, true);
    const auto firstAsked = [&] { return mockCall("HaveHangingCalls").arguments().value(0).toBool(); };
    waitFor([&] { return firstAsked() || first.isFinished(); });
    ASSERT_FALSE(first.isFinished()) << first.reply().errorMessage().toStdString();
    QDBusPendingCall second = startCall("Save", {QString::fromStdString(full)});
    waitFor([&] { return second.isFinished(); });
    EXPECT_EQ(second.reply().errorName(), QStringLiteral("org.freedesktop.DBus.Error.LimitsExceeded"));

    mockCall("SimulateHangActions", {QStringList{}});
    mockCall("ReleaseHangingCalls");
    waitFor([&] { return first.isFinished(); });
    EXPECT_EQ(first.reply().type(), QDBusMessage::ReplyMessage) << first.reply().errorMessage().toStdString();
}

// The bus answers the helper's request for its name in turn with the calls routed to it, and the
// call that starts the helper is routed there first: a document of the size cap takes longer than the
// bus library's 25 s to come in on a busy machine, and the helper gave up its name and dropped the
// call. Here the bus stands still for longer than that.
TEST_F(FilterPreferencesHelperTest, TheHelperWaitsForItsNameAsLongAsTheBusTakesToAnswer) {
    const QDBusReply<uint> daemon = connection->interface()->servicePid(QStringLiteral("org.freedesktop.DBus"));
    ASSERT_TRUE(daemon.isValid()) << daemon.error().message().toStdString();
    const auto busProgram = static_cast<pid_t>(daemon.value());
    allow({qText(Bus::loadAction)});
    QDBusConnection served =
        QDBusConnection::connectToBus(QString::fromStdString(bus->address()), QStringLiteral("served"));
    auto helper = std::make_unique<FilterPreferencesHelper>(
        served, FilterPreferencesHelper::Options{configuration, std::chrono::seconds(30), [] {}});

    ASSERT_EQ(::kill(busProgram, SIGSTOP), 0);
    std::thread resume([busProgram] {
        std::this_thread::sleep_for(std::chrono::seconds(30));
        ::kill(busProgram, SIGCONT);
    });
    QString error;
    const bool published = helper->publish(error);
    resume.join();
    ASSERT_TRUE(published) << error.toStdString();
    const QDBusMessage load = callHelper("Load");
    EXPECT_EQ(load.type(), QDBusMessage::ReplyMessage) << load.errorMessage().toStdString();

    helper.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("served"));
}

// Saves from another user, as dbus-send run as "nobody" sends it; the answer once it came.
std::future<platform::CommandResult> saveAsNobody(const std::string& busAddress, const std::string& text) {
    return std::async(std::launch::async, [busAddress, text] {
        return platform::runCommand(
            "/usr/bin/setpriv",
            {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/dbus-send", "--bus=" + busAddress,
             "--print-reply", "--reply-timeout=600000", "--dest=" + std::string(Bus::serviceName),
             std::string(Bus::objectPath), std::string(Bus::interfaceName) + ".Save", "string:" + text});
    });
}

TEST_F(FilterPreferencesHelperTest, AFloodOfSavesFromOneCallerLeavesAnotherUsersSaveWorking) {
    if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/dbus-send", X_OK) != 0)
        GTEST_SKIP() << "setpriv (util-linux) and dbus-send (dbus) are needed to call as another user";
    allow({qText(Bus::saveAction)});
    mockCall("SimulateHangActions", {QStringList{qText(Bus::saveAction)}});
    // More than the whole queue holds, from one connection: its own bound is reached, the rest is
    // refused at once.
    std::vector<QDBusPendingCall> flood;
    for (std::size_t save = 0; save <= FilterPreferencesHelper::maxQueuedSaves; ++save) {
        flood.push_back(
            startCall("Save", {QString::fromStdString(document(R"("unknownTrafficMode": "permissive")"))}, true));
    }
    const auto refusedAtOnce = [&] {
        return std::count_if(flood.begin(), flood.end(), [](const QDBusPendingCall& call) {
            return call.isFinished() && call.reply().errorName() == "org.freedesktop.DBus.Error.LimitsExceeded";
        });
    };
    ASSERT_TRUE(platform::runEventsUntil([&] {
        return refusedAtOnce() == std::ptrdiff_t(flood.size() - FilterPreferencesHelper::maxQueuedSavesPerCaller);
    }));

    auto other = saveAsNobody(bus->address(), document(R"("unknownTrafficMode": "blocking")"));
    const auto saveChecks = [&] {
        const auto checks = polkitChecks();
        return std::count_if(checks.begin(), checks.end(),
                             [](const std::string& check) { return check.starts_with(Bus::saveAction); });
    };
    // Each save is put to polkit as it comes: the other user's is waiting once polkit was asked.
    ASSERT_TRUE(platform::runEventsUntil([&] {
        return saveChecks() == std::ptrdiff_t(FilterPreferencesHelper::maxQueuedSavesPerCaller + 1) ||
               other.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    ASSERT_EQ(other.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "refused: " << other.get().errorText;

    mockCall("SimulateHangActions", {QStringList{}});
    mockCall("ReleaseHangingCalls");
    const platform::CommandResult answer = other.get();
    EXPECT_EQ(answer.exitStatus, 0) << answer.errorText;
    ASSERT_TRUE(platform::runEventsUntil([&] {
        return std::all_of(flood.begin(), flood.end(), [](const QDBusPendingCall& call) { return call.isFinished(); });
    }));
    for (std::size_t save = 0; save < FilterPreferencesHelper::maxQueuedSavesPerCaller; ++save) {
        EXPECT_EQ(flood[save].reply().type(), QDBusMessage::ReplyMessage)
            << flood[save].reply().errorMessage().toStdString();
    }
    const auto stored = FilterConfigurationFile::parsePreferences(fileText());
    ASSERT_TRUE(stored.providerConfiguration && stored.providerConfiguration->vendorConfiguration);
    EXPECT_EQ(stored.providerConfiguration->vendorConfiguration->at("unknownTrafficMode"),
              platform::PropertyListValue("blocking"))
        << "the other user's save came last";
}

// Another local user may run an authentication agent that never answers: their save waiting for
// polkit holds back no save of anyone else's that polkit allowed.
TEST_F(FilterPreferencesHelperTest, ASaveWaitingForPolkitHoldsBackOnlyItsOwnCallersLaterSaves) {
    if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/dbus-send", X_OK) != 0)
        GTEST_SKIP() << "setpriv (util-linux) and dbus-send (dbus) are needed to call as another user";
    allow({qText(Bus::saveAction)});
    mockCall("SimulateHangActions", {QStringList{qText(Bus::saveAction)}});
    QDBusPendingCall unanswered =
        startCall("Save", {QString::fromStdString(document(R"("unknownTrafficMode": "permissive")"))}, true);
    ASSERT_TRUE(platform::runEventsUntil([&] { return mockCall("HaveHangingCalls").arguments().value(0).toBool(); }));
    // Only the first save's question hangs.
    mockCall("SimulateHangActions", {QStringList{}});

    auto other = saveAsNobody(bus->address(), document(R"("unknownTrafficMode": "blocking")"));
    const bool otherAnsweredFirst =
        platform::runEventsUntil([&] { return other.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_TRUE(otherAnsweredFirst) << "the other user's save waited behind one polkit has not answered";
    EXPECT_FALSE(unanswered.isFinished());
    if (otherAnsweredFirst) {
        const auto stored = FilterConfigurationFile::parsePreferences(fileText());
        ASSERT_TRUE(stored.providerConfiguration && stored.providerConfiguration->vendorConfiguration);
        EXPECT_EQ(stored.providerConfiguration->vendorConfiguration->at("unknownTrafficMode"),
                  platform::PropertyListValue("blocking"));
    }

    // Released either way, so that a failing run ends without waiting for the other call's timeout.
    mockCall("ReleaseHangingCalls");
    const platform::CommandResult answer = other.get();
    EXPECT_EQ(answer.exitStatus, 0) << answer.errorText;
    ASSERT_TRUE(platform::runEventsUntil([&] { return unanswered.isFinished(); }));
    EXPECT_EQ(unanswered.reply().type(), QDBusMessage::ReplyMessage) << unanswered.reply().errorMessage().toStdString();
}

TEST_F(FilterPreferencesHelperTest, TheClientSavesAndLoadsThroughTheActivatedHelper) {
    allow({qText(Bus::loadAction), qText(Bus::saveAction)});
    platform::QtMainExecutor main;
    platform::FilterPreferencesClient client(main, *connection);
    const FilterPreferences saved{
        true,
        FilterProviderConfiguration{true, false, "com.tovrel.CorvaGate.FlowFilterExtension",
                                    VendorConfiguration{{"unknownTrafficMode", "permissive"}, {"real", 0.25}}},
        "CorvaGate Flow Filter", platform::FilterGrade::firewall};

    std::optional<std::optional<platform::FilterPreferencesError>> saveResult;
    client.save(saved, [&](std::optional<platform::FilterPreferencesError> result) { saveResult = result; });
    ASSERT_TRUE(platform::runEventsUntil([&] { return saveResult.has_value(); }));
    EXPECT_EQ(*saveResult, std::nullopt);

    std::optional<platform::FilterPreferencesLoadResult> loaded;
    client.load([&](platform::FilterPreferencesLoadResult result) { loaded = std::move(result); });
    ASSERT_TRUE(platform::runEventsUntil([&] { return loaded.has_value(); }));
    ASSERT_TRUE(std::holds_alternative<FilterPreferences>(*loaded));
    EXPECT_EQ(std::get<FilterPreferences>(*loaded), saved);

    // The helper's refusal reaches the store's caller as its description.
    allow({});
    saveResult.reset();
    client.save(saved, [&](std::optional<platform::FilterPreferencesError> result) { saveResult = result; });
    ASSERT_TRUE(platform::runEventsUntil([&] { return saveResult.has_value(); }));
    ASSERT_TRUE(*saveResult);
    EXPECT_EQ((*saveResult)->localizedDescription,
              "Not authorized to change the CorvaGate content filter configuration.");
    // A save may bring up polkit's dialog, a load never.
    const std::string save(Bus::saveAction), load(Bus::loadAction);
    EXPECT_EQ(polkitChecks(), (std::vector<std::string>{save + " 1", load + " 0", save + " 1"}));
}

// The one number that the client, the helper and the filter's reader share: a document of exactly
// that size goes through a bus with the system bus's limits, and one byte more is never sent.
TEST_F(FilterPreferencesHelperTest, TenThousandRulesAndADocumentOfTheCapGoThroughTheHelperToTheFilter) {
    allow({qText(Bus::loadAction), qText(Bus::saveAction)});
    platform::QtMainExecutor main;
    platform::FilterPreferencesClient client(main, *connection);
    const auto save = [&](const FilterPreferences& preferences) {
        std::optional<std::optional<platform::FilterPreferencesError>> result;
        client.save(preferences, [&](std::optional<platform::FilterPreferencesError> error) { result = error; });
        // Every save is answered, at the latest by the client's own deadline; a large one may take
        // longer than one wait.
        while (!result.has_value()) platform::runEventsUntil([&] { return result.has_value(); });
        return *result;
    };
    const auto withVendor = [](VendorConfiguration vendor) {
        return FilterPreferences{true, FilterProviderConfiguration{true, false, std::nullopt, std::move(vendor)},
                                 std::nullopt, platform::FilterGrade::firewall};
    };

    const RuleSnapshotEnvelope snapshot{Timestamp{std::chrono::seconds(1'800'000'000)}, StoredRuleMix::rules(10000)};
    const FilterPreferences rules = withVendor({{std::string(CorvaGateFilterVendorConfiguration::ruleSnapshotJSONKey),
                                                 *CorvaGateFilterVendorConfiguration::encodedRuleSnapshot(snapshot)}});
    ASSERT_GT(FilterConfigurationFile::encode(rules).size(), std::size_t{4} * 1024 * 1024);
    const auto saved = save(rules);
    ASSERT_EQ(saved, std::nullopt) << saved->localizedDescription;
    const auto read = FilterConfigurationFile::readPreferences(configuration);
    ASSERT_TRUE(read && read->providerConfiguration);
    const auto mirrored =
        CorvaGateFilterVendorConfiguration::decodedRuleSnapshot(read->providerConfiguration->vendorConfiguration);
    ASSERT_TRUE(mirrored);
    EXPECT_EQ(mirrored->rules.size(), 10000u);

    FilterPreferences full = withVendor({{"padding", std::string()}});
    const std::size_t room = FilterConfigurationFile::sizeCap - FilterConfigurationFile::encode(full).size();
    full = withVendor({{"padding", std::string(room, 'x')}});
    ASSERT_EQ(FilterConfigurationFile::encode(full).size(), FilterConfigurationFile::sizeCap);
    const auto fits = save(full);
    ASSERT_EQ(fits, std::nullopt) << fits->localizedDescription;
    EXPECT_EQ(FilterConfigurationFile::readPreferences(configuration), full);

    const auto over = save(withVendor({{"padding", std::string(room + 1, 'x')}}));
    ASSERT_TRUE(over);
    EXPECT_TRUE(over->tooLarge) << over->localizedDescription;
    EXPECT_EQ(std::filesystem::file_size(configuration), FilterConfigurationFile::sizeCap) << "nothing was sent";
    EXPECT_TRUE(connection->isConnected());
}

// Qt never answers a call on a connection that is not up: the client must not wait for it.
TEST(FilterPreferencesClient, ReportsAMissingBusInsteadOfWaitingForIt) {
    platform::ensureCoreApplication();
    platform::TemporaryDirectory directory("no-bus");
    const QString name = QStringLiteral("no-bus");
    QDBusConnection missing = QDBusConnection::connectToBus(
        "unix:path=" + QString::fromStdString((directory.path() / "none").string()), name);
    ASSERT_FALSE(missing.isConnected());
    {
        platform::QtMainExecutor main;
        platform::FilterPreferencesClient client(main, missing);
        std::optional<platform::FilterPreferencesLoadResult> loaded;
        std::optional<std::optional<platform::FilterPreferencesError>> saved;
        client.load([&](platform::FilterPreferencesLoadResult result) { loaded = std::move(result); });
        client.save(FilterPreferences{}, [&](std::optional<platform::FilterPreferencesError> error) { saved = error; });
        EXPECT_FALSE(loaded || saved) << "completions come later, never inside the call";
        ASSERT_TRUE(platform::runEventsUntil([&] { return loaded && saved; }));
        ASSERT_TRUE(std::holds_alternative<platform::FilterPreferencesError>(*loaded));
        EXPECT_NE(std::get<platform::FilterPreferencesError>(*loaded).localizedDescription.find("system bus"),
                  std::string::npos);
        ASSERT_TRUE(*saved);
    }
    QDBusConnection::disconnectFromBus(name);
}

}  // namespace
}  // namespace corvagate
