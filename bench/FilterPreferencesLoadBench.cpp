// How long the main application waits for the content filter's preferences: a Load of the root
// preferences helper on the bus, as root, on a private bus that stands in for the system bus (our
// bus policy, the helper started on demand from a service folder, polkit scripted by
// python-dbusmock). The stored file carries 1,000 rules of the realistic mix, as a synced
// configuration does (another count as the first argument; 0 for a file without rules).
//
//   with activation: the helper is not running; the bus starts it, it asks polkit and reads the file
//   running:         the same Load again while the helper runs
//
// Medians, 99th percentiles and maxima in milliseconds, with the machine's load average before and
// after.

#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QStringList>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchFigures.hpp"
#include "ipc-contracts/CorvaGateFilterVendorConfiguration.hpp"
#include "ipc-contracts/RuleSnapshotEnvelope.hpp"
#include "platform/base/FileSystem.hpp"
#include "platform/content-filter/FilterConfigurationFile.hpp"
#include "platform/content-filter/FilterPreferencesBus.hpp"
#include "testing/PrivateSystemdBus.hpp"
#include "testing/StoredRuleMix.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

namespace Bus = platform::FilterPreferencesBus;
namespace fs = std::filesystem;

constexpr int rounds = 40;

QString qText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

void row(const char* name, std::vector<double> samples) {
    const bench::Figures figures = bench::figuresOf(std::move(samples));
    std::printf("| %s | %.1f | %.1f | %.1f | %zu |\n", name, figures.median, figures.p99, figures.max, figures.count);
}

std::string storedDocument(int storedRuleCount) {
    using Vendor = CorvaGateFilterVendorConfiguration;
    const RuleSnapshotEnvelope rules{truncatedToSeconds(std::chrono::system_clock::now()),
                                     StoredRuleMix::rules(storedRuleCount)};
    VendorConfiguration vendor{{std::string(Vendor::unknownTrafficModeKey), "alerting"},
                               {std::string(Vendor::ruleTransportKey), std::string(Vendor::ruleTransportVersion)},
                               {std::string(Vendor::ruleSnapshotJSONKey), *Vendor::encodedRuleSnapshot(rules)}};
    return platform::FilterConfigurationFile::encode(
        platform::FilterPreferences{true,
                                    platform::FilterProviderConfiguration{
                                        true, false, "com.tovrel.CorvaGate.FlowFilterExtension", std::move(vendor)},
                                    "CorvaGate Flow Filter", platform::FilterGrade::firewall});
}

int run(int storedRuleCount) {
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
               QStringLiteral("SetAllowed"), {QStringList{qText(Bus::loadAction)}});
    QDBusConnection connection = bus.connection();

    const QDBusMessage load = QDBusMessage::createMethodCall(qText(Bus::serviceName), qText(Bus::objectPath),
                                                             qText(Bus::interfaceName), QStringLiteral("Load"));
    const auto loadOnce = [&] {
        const QDBusMessage answer = connection.call(load, QDBus::Block, 5000);
        if (answer.type() != QDBusMessage::ReplyMessage) {
            std::fprintf(stderr, "Load failed: %s\n", qPrintable(answer.errorMessage()));
            std::exit(1);
        }
    };
    std::vector<double> activated;
    std::vector<double> running;
    for (int round = 0; round < rounds; ++round) {
        activated.push_back(bench::elapsed<std::milli>(loadOnce));
        running.push_back(bench::elapsed<std::milli>(loadOnce));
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

    std::printf("Load of the preferences (%zu bytes, %d rules), milliseconds\n\n", document.size(), storedRuleCount);
    std::printf("| Load | median | p99 | max | n |\n|---|---|---|---|---|\n");
    row("with activation", std::move(activated));
    row("running", std::move(running));
    row("parsing the document (in process)", std::move(parsing));
    row("encoding the document (in process)", std::move(encoding));
    std::printf("\nload average before: %s, after: %s\n", loadBefore.c_str(), bench::loadAverage().c_str());
    return 0;
}

}  // namespace
}  // namespace corvagate

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    return corvagate::run(argc > 1 ? std::atoi(argv[1]) : 1000);
}
