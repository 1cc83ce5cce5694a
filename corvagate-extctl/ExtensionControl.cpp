/*
 * Answers the "list" command by asking systemd about each extension of defaultManagedExtensions()
 * in turn. For each one, runExtensionControl submits a properties request with its own
 * ListingDelegate and processes Qt events until that delegate has ended, so the requests run one
 * after another on the calling thread. What the delegate found becomes text through
 * extensionListingLine. The lines are held back until the last request has succeeded, so a failure
 * part way prints no partial listing.
 */
#include "corvagate-extctl/ExtensionControl.hpp"

#include <memory>
#include <optional>

#include <QDBusError>
#include <QEventLoop>

#include "CorvaGate/activation/ManagedExtension.hpp"
#include "platform/main-thread/QtMainExecutor.hpp"
#include "platform/system-bus/SystemdExtensionService.hpp"

namespace corvagate {

namespace {

// Collects the answers to one properties request.
class ListingDelegate final : public platform::SystemExtensionRequestDelegate {
public:
    std::vector<platform::SystemExtensionProperties> found;
    std::optional<platform::SystemExtensionError> failure;
    // Set on success and on failure alike, because the wait in runExtensionControl watches this
    // flag alone.
    bool ended = false;

    platform::SystemExtensionReplacementAction actionForReplacingExtension(
        platform::SystemExtensionRequestID, const platform::SystemExtensionProperties&,
        const platform::SystemExtensionProperties&) override {
        return platform::SystemExtensionReplacementAction::cancel;
    }
    void requestNeedsUserApproval(platform::SystemExtensionRequestID) override {}
    void requestFoundProperties(platform::SystemExtensionRequestID,
                                const std::vector<platform::SystemExtensionProperties>& properties) override {
        found = properties;
    }
    void requestDidFinish(platform::SystemExtensionRequestID, platform::SystemExtensionRequestResult) override {
        ended = true;
    }
    void requestDidFail(platform::SystemExtensionRequestID, const platform::SystemExtensionError& error) override {
        failure = error;
        ended = true;
    }
};

constexpr const char* usage = "usage: corvagate-extctl list\n";

}  // namespace

std::string extensionListingLine(const platform::SystemExtensionProperties& properties) {
    std::string line = properties.bundleIdentifier;
    // One non-empty part is enough for the pair: "1.0" with an empty build gives " (1.0/)".
    if (!properties.bundleShortVersion.empty() || !properties.bundleVersion.empty()) {
        line += " (" + properties.bundleShortVersion + "/" + properties.bundleVersion + ")";
    }
    // The enabled flag is tested first, so it wins if both flags are set.
    const char* state = properties.isEnabled        ? "activated enabled"
                        : properties.isUninstalling ? "activated uninstalling"
                                                    : "installed not running";
    return line + "\t" + platform::SystemdExtensionService::unitName(properties.bundleIdentifier) + "\t[" + state + "]";
}

int runExtensionControl(const std::vector<std::string>& arguments, const QDBusConnection& bus, std::ostream& output,
                        std::ostream& error) {
    // The whole vector is compared, so no arguments, or "list" followed by another word, also give
    // 2, before the bus is looked at.
    if (arguments != std::vector<std::string>{"list"}) {
        error << usage;
        return 2;
    }
    if (!bus.isConnected()) {
        error << "corvagate-extctl: cannot reach the system bus: " << bus.lastError().message().toStdString() << "\n";
        return 1;
    }
    platform::QtMainExecutor main;
    // Properties requests read no bundle.
    platform::SystemdExtensionService service(bus, main, "/nonexistent");
    std::vector<std::string> lines;
    for (const ManagedExtension& extension : defaultManagedExtensions()) {
        // A new delegate for each extension: a reused one would still have ended set, and the wait
        // below would be skipped.
        auto delegate = std::make_shared<ListingDelegate>();
        service.submitPropertiesRequest(extension.bundleIdentifier, delegate);
        // The flag is tested before the first wait, so a request that ends during submission does
        // not block here.
        QEventLoop loop;
        // Every request ends: the service's calls have deadlines.
        while (!delegate->ended) loop.processEvents(QEventLoop::WaitForMoreEvents);
        if (delegate->failure) {
            error << "corvagate-extctl: cannot ask systemd about " << extension.bundleIdentifier << ": "
                  << delegate->failure->localizedDescription << " [" << delegate->failure->domain << "]\n";
            return 1;
        }
        // An extension for which nothing was found adds no line and is no error.
        for (const auto& properties : delegate->found) lines.push_back(extensionListingLine(properties));
    }
    for (const std::string& line : lines) output << line << "\n";
    return 0;
}

}  // namespace corvagate
