// How long the main application waits for the content filter's preferences: a Load and a Save of
// the root preferences helper on the bus, as root, on a private bus that stands in for the system
// bus (our bus policy, the helper started on demand from a service folder, polkit scripted by
// python-dbusmock). The stored file carries 1,000 rules of the realistic mix, as a synced
// configuration does (another count as the first argument; 0 for a file without rules; "cap" for
// as many as fit the size cap, 32 MiB less 64 KiB). The second argument is the number of rounds
// (40, or 10 at the cap).
//
//   with activation: the helper is not running; the bus starts it, it asks polkit and reads the file
//   running:         the same Load again while the helper runs
//   save:            the same document saved back (polkit allows it), validated and written durably
//   client load:     FilterPreferencesClient's Load, from the call to the parsed result on the main
//                    thread, as the main application waits for it
//
// Medians, 99th percentiles and maxima in milliseconds, with the machine's load average before and
// after. Then the helper's memory (its peak, VmHWM, and what it holds, VmRSS) for a document of the
// size cap: after one Save and after one Load, each in a helper started for it, and while one such
// save waits for polkit's answer and a second one is refused; the room its unit's MemoryMax= must
// leave.

#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QStringList>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "BenchFigures.hpp"
#include "ipc-contracts/CorvaGateFilterVendorConfiguration.hpp"
#include "ipc-contracts/RuleSnapshotEnvelope.hpp"
#include "platform/base/FileSystem.hpp"
#include "platform/content-filter/FilterConfigurationFile.hpp"
#include "platform/content-filter/FilterPreferencesBus.hpp"
#include "platform/main-thread/QtMainExecutor.hpp"
#include "platform/system-bus/FilterPreferencesClient.hpp"
#include "testing/PrivateSystemdBus.hpp"
#include "testing/QtEventLoop.hpp"
#include "testing/StoredRuleMix.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

namespace Bus = platform::FilterPreferencesBus;
namespace fs = std::filesystem;

// Far beyond any deadline of the client: here the time is measured, not bounded.
constexpr int callTimeoutMilliseconds = 10 * 60 * 1000;

QString qText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

void row(const char* name, std::vector<double> samples) {
    const bench::Figures figures = bench::figuresOf(std::move(samples));
    std::printf("| %s | %.1f | %.1f | %.1f | %zu |\n", name, figures.median, figures.p99, figures.max, figures.count);
}

std::string storedDocument(std::vector<Rule> stored) {
    using Vendor = CorvaGateFilterVendorConfiguration;
    const RuleSnapshotEnvelope rules{truncatedToSeconds(std::chrono::system_clock::now()), std::move(stored)};
    VendorConfiguration vendor{{std::string(Vendor::unknownTrafficModeKey), "alerting"},
                               {std::string(Vendor::ruleTransportKey), std::string(Vendor::ruleTransportVersion)},
                               {std::string(Vendor::ruleSnapshotJSONKey), *Vendor::encodedRuleSnapshot(rules)}};
    return platform::FilterConfigurationFile::encode(
        platform::FilterPreferences{true,
                                    platform::FilterProviderConfiguration{
                                        true, false, "com.tovrel.CorvaGate.FlowFilterExtension", std::move(vendor)},
                                    "CorvaGate Flow Filter", platform::FilterGrade::firewall});
}

// VmHWM and VmRSS of a process, in MiB.
struct Memory {
    double peak = 0;
    double held = 0;
};

Memory memoryOf(pid_t pid) {
    Memory memory;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        const auto kibibytes = [&line] { return std::strtod(line.c_str() + line.find(':') + 1, nullptr) / 1024.0; };
        if (line.starts_with("VmHWM:")) memory.peak = kibibytes();
        if (line.starts_with("VmRSS:")) memory.held = kibibytes();
    }
    return memory;
}

struct MemoryFigures {
    Memory started, afterSave, afterLoad, waiting;
};

MemoryFigures measureMemory(platform::PrivateSystemdBus& bus, QDBusConnection& connection, const fs::path& stored,
                            const fs::path& polkitLog) {
    using File = platform::FilterConfigurationFile;
    const auto polkit = [&](const char* method, const QVariantList& arguments = {}) {
        return bus.mockOf(QStringLiteral("org.freedesktop.PolicyKit1"),
                          QStringLiteral("/org/freedesktop/PolicyKit1/Authority"), QString::fromLatin1(method),
                          arguments);
    };
    polkit("SetAllowed", {QStringList{qText(Bus::loadAction), qText(Bus::saveAction)}});
    const auto withPadding = [](std::size_t length) {
        return File::encode(platform::FilterPreferences{
            true,
            platform::FilterProviderConfiguration{true, false, std::nullopt,
                                                  VendorConfiguration{{"padding", std::string(length, 'x')}}},
            std::nullopt, platform::FilterGrade::firewall});
    };
    const QString full = QString::fromStdString(withPadding(File::sizeCap - withPadding(0).size()));
    const auto call = [&](const char* method, const QVariantList& arguments = {}) {
        QDBusMessage message = QDBusMessage::createMethodCall(qText(Bus::serviceName), qText(Bus::objectPath),
                                                              qText(Bus::interfaceName), QString::fromLatin1(method));
        message.setArguments(arguments);
        return message;
    };
    const auto helperPid = [&] {
        const QDBusReply<uint> helper = connection.interface()->servicePid(qText(Bus::serviceName));
        return helper.isValid() ? static_cast<pid_t>(helper.value()) : pid_t{-1};
    };
    const auto answered = [](const QDBusMessage& answer) {
        if (answer.type() == QDBusMessage::ReplyMessage) return;
        std::fprintf(stderr, "the helper failed: %s\n", qPrintable(answer.errorMessage()));
        std::exit(1);
    };
    const auto stopHelper = [&] {
        if (const pid_t pid = helperPid(); pid > 0) ::kill(pid, SIGTERM);
        while (connection.interface()->isServiceRegistered(qText(Bus::serviceName))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    // Started by the bus on request, as a first call starts it.
    const auto startHelper = [&] {
        (void)connection.interface()->startService(qText(Bus::serviceName));
        return helperPid();
    };

    MemoryFigures figures;
    stopHelper();
    figures.started = memoryOf(startHelper());
    answered(connection.call(call("Save", {full}), QDBus::Block, 600000));
    figures.afterSave = memoryOf(helperPid());
    if (fs::file_size(stored) != File::sizeCap) {
        std::fprintf(stderr, "the stored document is not of the size cap\n");
        std::exit(1);
    }
    stopHelper();
    (void)startHelper();
    answered(connection.call(call("Load"), QDBus::Block, 600000));
    figures.afterLoad = memoryOf(helperPid());

    // One save asked polkit and waits for the answer; a second one comes meanwhile and is refused.
    stopHelper();
    const pid_t waitingHelper = startHelper();
    polkit("SimulateHangActions", {QStringList{qText(Bus::saveAction)}});
    const auto asked = [&] {
        std::ifstream log(polkitLog);
        std::size_t count = 0;
        for (std::string line; std::getline(log, line);) {
            if (line.find("CheckAuthorization") != std::string::npos &&
                line.find(std::string(Bus::saveAction)) != std::string::npos) {
                ++count;
            }
        }
        return count;
    };
    const std::size_t before = asked();
    QDBusMessage interactive = call("Save", {full});
    interactive.setInteractiveAuthorizationAllowed(true);  // polkit may take as long as a person would
    QDBusPendingCall first = connection.asyncCall(interactive, 600000);
    while (asked() == before) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const QDBusMessage second = connection.call(call("Save", {full}), QDBus::Block, 600000);
    if (second.errorName() != QStringLiteral("org.freedesktop.DBus.Error.LimitsExceeded")) {
        std::fprintf(stderr, "the second save was not refused: %s\n", qPrintable(second.errorMessage()));
        std::exit(1);
    }
    figures.waiting = memoryOf(waitingHelper);
    polkit("SimulateHangActions", {QStringList{}});
    polkit("ReleaseHangingCalls");
    first.waitForFinished();
    answered(first.reply());
    stopHelper();
    return figures;
}

// The document of that many rules, or (-1) of the most rules whose document still fits the cap.
std::string storedDocument(int& storedRuleCount) {
    if (storedRuleCount >= 0) return storedDocument(StoredRuleMix::rules(storedRuleCount));
    const std::vector<Rule> pool = StoredRuleMix::rules(100000);
    const auto documentOf = [&](std::size_t count) {
        return storedDocument(std::vector<Rule>(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(count)));
    };
    std::size_t fits = 0, over = pool.size();
    while (over - fits > 1) {
        const std::size_t middle = (fits + over) / 2;
        (documentOf(middle).size() <= platform::FilterConfigurationFile::sizeCap ? fits : over) = middle;
    }
    storedRuleCount = static_cast<int>(fits);
    return documentOf(fits);
}

int run(int storedRuleCount, int rounds) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "run as root: the helper owns its bus name only as root\n");
        return 1;
    }
    if (const auto reason = platform::PrivateSystemdBus::unavailableReason()) {
        std::fprintf(stderr, "%s\n", reason->c_str());
        return 1;
    }
    const std::string loadBefore = bench::loadAverage();
    const platform::TemporaryDirectory directory("filter-preferences-bench");
    const fs::path configuration = directory.path() / "FilterConfiguration.json";
    const std::string document = storedDocument(storedRuleCount);
    if (document.size() > platform::FilterConfigurationFile::sizeCap) {
        std::fprintf(stderr, "%d rules make %zu bytes, over the cap of %zu\n", storedRuleCount, document.size(),
                     platform::FilterConfigurationFile::sizeCap);
        return 1;
    }
    std::error_code error;
    const platform::Directory folder = platform::LinuxFileSystem::shared().openDirectory(directory.path(), error);
    if (!error) {
        error = platform::LinuxFileSystem::shared().writeAtomicallyAt(folder, "FilterConfiguration.json", document,
                                                                      0600, platform::Durability::durable);
    }
    if (error) {
        std::fprintf(stderr, "cannot write %s: %s\n", configuration.c_str(), error.message().c_str());
        return 1;
    }
    const fs::path services = directory.path() / "services";
    fs::create_directories(services);
    std::ofstream(services / "com.tovrel.CorvaGate.FilterPreferences.service")
        << "[D-BUS Service]\nName=" << Bus::serviceName << "\nExec=" << CORVAGATE_HELPER_PROGRAM << " --configuration "
        << configuration.string() << "\nUser=root\n";

    platform::PrivateSystemdBus bus(platform::PrivateSystemdBus::Options{
        {fs::path(CORVAGATE_PACKAGING_DIR) / "dbus/com.tovrel.CorvaGate.FilterPreferences.conf"}, {services}});
    bus.startTemplate("polkitd", QStringLiteral("org.freedesktop.PolicyKit1"), directory.path() / "polkit.log");
    bus.mockOf(QStringLiteral("org.freedesktop.PolicyKit1"), QStringLiteral("/org/freedesktop/PolicyKit1/Authority"),
               QStringLiteral("SetAllowed"), {QStringList{qText(Bus::loadAction), qText(Bus::saveAction)}});
    QDBusConnection connection = bus.connection();

    const QDBusMessage load = QDBusMessage::createMethodCall(qText(Bus::serviceName), qText(Bus::objectPath),
                                                             qText(Bus::interfaceName), QStringLiteral("Load"));
    QDBusMessage save = QDBusMessage::createMethodCall(qText(Bus::serviceName), qText(Bus::objectPath),
                                                       qText(Bus::interfaceName), QStringLiteral("Save"));
    save << QString::fromStdString(document);
    const auto callOnce = [&](const QDBusMessage& message) {
        return [&] {
            const QDBusMessage answer = connection.call(message, QDBus::Block, callTimeoutMilliseconds);
            if (answer.type() != QDBusMessage::ReplyMessage) {
                std::fprintf(stderr, "%s failed: %s\n", qPrintable(message.member()),
                             qPrintable(answer.errorMessage()));
                std::exit(1);
            }
        };
    };
    platform::QtMainExecutor main;
    platform::FilterPreferencesClient client(main, connection);
    const platform::FilterPreferences preferences = platform::FilterConfigurationFile::parsePreferences(document);
    const auto clientSave = [&] {
        std::optional<std::optional<platform::FilterPreferencesError>> result;
        client.save(preferences, [&](std::optional<platform::FilterPreferencesError> failure) { result = failure; });
        while (!result) platform::runEventsUntil([&] { return result.has_value(); });
        if (*result) {
            std::fprintf(stderr, "The client's Save failed: %s\n", (*result)->localizedDescription.c_str());
            std::exit(1);
        }
    };
    const auto clientLoad = [&] {
        std::optional<platform::FilterPreferencesLoadResult> loaded;
        client.load([&](platform::FilterPreferencesLoadResult result) { loaded = std::move(result); });
        while (!loaded) platform::runEventsUntil([&] { return loaded.has_value(); });
        if (!std::holds_alternative<platform::FilterPreferences>(*loaded)) {
            std::fprintf(stderr, "The client's Load failed: %s\n",
                         std::get<platform::FilterPreferencesError>(*loaded).localizedDescription.c_str());
            std::exit(1);
        }
    };
    std::vector<double> activated;
    std::vector<double> running;
    std::vector<double> saved;
    std::vector<double> clientLoads;
    std::vector<double> clientSaves;
    for (int round = 0; round < rounds; ++round) {
        activated.push_back(bench::elapsed<std::milli>(callOnce(load)));
        running.push_back(bench::elapsed<std::milli>(callOnce(load)));
        saved.push_back(bench::elapsed<std::milli>(callOnce(save)));
        clientLoads.push_back(bench::elapsed<std::milli>(clientLoad));
        clientSaves.push_back(bench::elapsed<std::milli>(clientSave));
        // Ends the helper, so the next round starts it again.
        const QDBusReply<uint> helper = connection.interface()->servicePid(qText(Bus::serviceName));
        if (helper.isValid()) ::kill(static_cast<pid_t>(helper.value()), SIGTERM);
        while (connection.interface()->isServiceRegistered(qText(Bus::serviceName))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // What the helper does with the document itself, in this process.
    std::vector<double> parsing;
    std::vector<double> encoding;
    for (int round = 0; round < rounds; ++round) {
        platform::FilterPreferences parsed;
        parsing.push_back(bench::elapsed<std::milli>(
            [&] { parsed = platform::FilterConfigurationFile::parsePreferences(document); }));
        encoding.push_back(
            bench::elapsed<std::milli>([&] { (void)platform::FilterConfigurationFile::encode(parsed); }));
    }

    const MemoryFigures memory = measureMemory(bus, connection, configuration, directory.path() / "polkit.log");

    std::printf("Load and Save of the preferences (%zu bytes, %d rules), milliseconds\n\n", document.size(),
                storedRuleCount);
    std::printf("| call | median | p99 | max | n |\n|---|---|---|---|---|\n");
    row("Load, with activation", std::move(activated));
    row("Load, running", std::move(running));
    row("Save, running", std::move(saved));
    row("client Load (to the parsed result on the main thread)", std::move(clientLoads));
    row("client Save (encoding included)", std::move(clientSaves));
    row("parsing the document (in process)", std::move(parsing));
    row("encoding the document (in process)", std::move(encoding));
    std::printf("\nThe helper's memory with a document of the size cap (%zu bytes), MiB\n\n",
                platform::FilterConfigurationFile::sizeCap);
    std::printf("| helper | peak (VmHWM) | held (VmRSS) |\n|---|---|---|\n");
    std::printf("| started, before its first call | %.1f | %.1f |\n", memory.started.peak, memory.started.held);
    std::printf("| after one Save | %.1f | %.1f |\n", memory.afterSave.peak, memory.afterSave.held);
    std::printf("| after one Load | %.1f | %.1f |\n", memory.afterLoad.peak, memory.afterLoad.held);
    std::printf("| one Save waiting for polkit, a second refused | %.1f | %.1f |\n", memory.waiting.peak,
                memory.waiting.held);
    std::printf("\nload average before: %s, after: %s\n", loadBefore.c_str(), bench::loadAverage().c_str());
    return 0;
}

}  // namespace
}  // namespace corvagate

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const bool atTheCap = argc > 1 && std::string(argv[1]) == "cap";
    const int rules = atTheCap ? -1 : argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : atTheCap ? 10 : 40;
    return corvagate::run(rules, rounds);
}
