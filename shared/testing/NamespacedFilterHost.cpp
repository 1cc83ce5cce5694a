#include "testing/NamespacedFilterHost.hpp"

#include <fstream>
#include <future>
#include <stdexcept>

namespace corvagate::platform {

LinuxNetworkFilterHost::Options namespacedFilterHostOptions(const std::string& chainPrefix,
                                                            const std::filesystem::path& configuration) {
    LinuxNetworkFilterHost::Options options;
    options.chains.chainPrefix = chainPrefix;
    options.workerCount = 4;
    options.configuration.path = configuration;
    // Never the machine's own nameservers.
    options.resolverConfigurations = {configuration.parent_path() / "resolv.conf"};
    options.diagnostics = [](LogLevel, std::string_view) {};
    // A flow's scan of /proc on its own thread, however long it takes: how loaded the machine is
    // decides no flow's process here.
    static BudgetedReads scansOnTheFlowsThread({});
    options.processScans = &scansOnTheFlowsThread;
    return options;
}

void writeFilterConfiguration(const std::filesystem::path& path, const std::string& document) {
    // Replaced whole, as every writer of the file does: a host that follows the file never reads it half written.
    const auto temporary = path.parent_path() / ("." + path.filename().string() + ".new");
    {
        std::ofstream file(temporary, std::ios::trunc);
        file << document;
        if (!file.flush()) throw std::runtime_error("cannot write " + temporary.string());
    }
    std::filesystem::permissions(temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::rename(temporary, path);
}

std::optional<NetworkFilterError> startAndWait(LinuxNetworkFilterHost& host,
                                               const NetworkFilterProviderFactory& factory) {
    std::promise<std::optional<NetworkFilterError>> started;
    host.start(factory, [&](std::optional<NetworkFilterError> error) { started.set_value(std::move(error)); });
    return started.get_future().get();
}

}  // namespace corvagate::platform
