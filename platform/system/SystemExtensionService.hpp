#pragma once

// The service that activates the system's extensions and reports what it knows of them, by bundle
// identifier. On Linux the extensions are the root programs' systemd units (SystemdExtensionService).
//
// A caller submits a request and gets its id at once; ids only grow, so an id is never reused for
// another request. The service then answers through the request's delegate:
//
//   - an activation may ask whether to replace the build that is active (the delegate answers by
//     its return value) and may report that it needs the user's approval, at most once;
//   - a properties request may report what is known of the installed builds, each report replacing
//     the one before;
//   - then exactly one finish or failure ends every request, and nothing follows it.
//
// Every delegate call is posted, in that order, as a task of its own to the executor the service
// was made with (the program's main executor); none is ever made inside a submit call. A delegate
// that no longer exists when its task runs is skipped. Submitting never fails: the service reports
// every problem through the failure call.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvagate::platform {

using SystemExtensionRequestID = std::uint64_t;

// What the service knows of one installed build of an extension.
struct SystemExtensionProperties {
    std::string bundleIdentifier;
    std::string bundleShortVersion;  // the marketing version ("1.0")
    std::string bundleVersion;       // the build ("42")
    bool isEnabled = false;
    bool isAwaitingUserApproval = false;
    bool isUninstalling = false;
    // Installed and enabled, but not running now (stopped, crashed or not yet past its start): it
    // does its work again only once started.
    bool isEnabledButNotRunning = false;

    friend bool operator==(const SystemExtensionProperties&, const SystemExtensionProperties&) = default;
};

enum class SystemExtensionRequestResult : int {
    completed = 0,
    willCompleteAfterReboot = 1,
};

enum class SystemExtensionReplacementAction : int {
    cancel = 0,
    replace = 1,
};

// Why a request failed: the service's own description, and the domain and code that tell the
// failure apart (on Linux the D-Bus error name and a code of the service's own).
struct SystemExtensionError {
    std::string domain;
    std::int64_t code = 0;
    std::string localizedDescription;

    friend bool operator==(const SystemExtensionError&, const SystemExtensionError&) = default;
};

class SystemExtensionRequestDelegate {
public:
    virtual ~SystemExtensionRequestDelegate() = default;

    // An activation found another build active: replace it, or end the request cancelled.
    virtual SystemExtensionReplacementAction actionForReplacingExtension(
        SystemExtensionRequestID request, const SystemExtensionProperties& existing,
        const SystemExtensionProperties& replacement) = 0;
    virtual void requestNeedsUserApproval(SystemExtensionRequestID request) = 0;
    virtual void requestFoundProperties(SystemExtensionRequestID request,
                                        const std::vector<SystemExtensionProperties>& properties) = 0;
    virtual void requestDidFinish(SystemExtensionRequestID request, SystemExtensionRequestResult result) = 0;
    virtual void requestDidFail(SystemExtensionRequestID request, const SystemExtensionError& error) = 0;
};

class SystemExtensionService {
public:
    virtual ~SystemExtensionService() = default;

    // What is known of the extension's installed builds (possibly nothing).
    virtual SystemExtensionRequestID submitPropertiesRequest(
        std::string_view bundleIdentifier, std::weak_ptr<SystemExtensionRequestDelegate> delegate) = 0;
    // Installs and starts the extension's embedded build.
    virtual SystemExtensionRequestID submitActivationRequest(
        std::string_view bundleIdentifier, std::weak_ptr<SystemExtensionRequestDelegate> delegate) = 0;
};

}  // namespace corvagate::platform
