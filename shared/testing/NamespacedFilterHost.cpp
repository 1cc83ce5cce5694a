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
    options.diagnostics = [](LogLevel, std::string_view) {};
    return options;
}

void writeFilterConfiguration(const std::filesystem::path& path, const std::string& document) {
    {
        std::ofstream file(path, std::ios::trunc);
        file << document;
        if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::optional<NetworkFilterError> startAndWait(LinuxNetworkFilterHost& host,
                                               const NetworkFilterProviderFactory& factory) {
    std::promise<std::optional<NetworkFilterError>> started;
    host.start(factory, [&](std::optional<NetworkFilterError> error) { started.set_value(std::move(error)); });
    return started.get_future().get();
}

}  // namespace corvagate::platform
