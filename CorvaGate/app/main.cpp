// CorvaGate: the main application, run as the desktop user. One window shows the firewall's state
// and the settings window its settings, both over one view model. SIGTERM, SIGINT and SIGHUP end it
// with exit status 0, the windows taken down before the view model. One runs per user: a later start
// brings its windows forward and ends, with status 0 once it answered.

#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include <QApplication>
#include <QDBusConnection>
#include <QMainWindow>

#include "CorvaGate/activation/CorvaGateActivationCoordinator.hpp"
#include "CorvaGate/app/ActivationCoordinatorAdapter.hpp"
#include "CorvaGate/app/ContentView.hpp"
#include "CorvaGate/app/CorvaGateApp.hpp"
#include "CorvaGate/app/CorvaGateScenes.hpp"
#include "CorvaGate/app/MainApplicationInstance.hpp"
#include "CorvaGate/app/MainEventLoop.hpp"
#include "CorvaGate/app/ProcessGraphImporterAdapter.hpp"
#include "CorvaGate/app/PromptAgentLauncherAdapter.hpp"
#include "design-system/CGTheme.hpp"
#include "platform/base/UserDefaults.hpp"
#include "platform/base/UserHomeDirectory.hpp"
#include "platform/desktop/PortalAppearanceSource.hpp"
#include "platform/main-thread/QtMainExecutor.hpp"
#include "platform/system-bus/FilterPreferencesClient.hpp"
#include "platform/system-bus/SystemdExtensionService.hpp"
#include "platform/system/BundleInformation.hpp"
#include "platform/system/SoftwareUpdater.hpp"
#include "support-diagnostics/CorvaGateLogger.hpp"

int main(int argc, char** argv) {
    using namespace corvagate;
    QApplication application(argc, argv);
    QApplication::setApplicationName("CorvaGate");
    const platform::ProcessInformation& processInfo = platform::SystemProcessInformation::shared();
    MainApplicationInstance instance(platform::userRuntimeDirectory(processInfo));
    if (!instance.runs()) return instance.askRunningInstanceToBringForward() ? 0 : 1;
    cg::installAppearanceSource(platform::makeDesktopAppearanceSource());
    // Closed once the event loop has returned, before the services that work it may still hold refers
    // to, and destroyed explicitly after them: they post to it until they go.
    auto mainExecutor = std::make_unique<platform::QtMainExecutor>();
    platform::JsonFileUserDefaults standardDefaults("CorvaGate", processInfo);
    // The extensions are systemd units, asked about and activated on the system bus.
    auto extensionService = std::make_unique<platform::SystemdExtensionService>(
        QDBusConnection::systemBus(), *mainExecutor, platform::runningMainBundleLocation());
    auto filterPreferences = std::make_unique<platform::FilterPreferencesClient>(*mainExecutor);

    CorvaGateApp::Services services;
    services.mainExecutor = mainExecutor.get();
    services.userDefaults = &standardDefaults;
    services.processInformation = &processInfo;
    services.mainBundleInfo =
        platform::InfoPropertyListBundleInformation::shared().infoDictionary(platform::runningMainBundleLocation());
    services.makeUpdater = [] { return std::make_unique<platform::LoggingSoftwareUpdater>(); };
    services.viewModel.homeDirectoryURL =
        platform::userHomeDirectory(processInfo, platform::LinuxFileSystem::shared(), ::geteuid());
    services.viewModel.makeActivationCoordinator = [&](const CorvaGateFeatureFlags& flags) {
        return std::make_unique<ActivationCoordinatorAdapter>(
            *mainExecutor, std::make_unique<CorvaGateActivationCoordinator>(*mainExecutor, *extensionService,
                                                                            *filterPreferences, flags));
    };
    services.viewModel.makePromptAgentLauncher =
        promptAgentLauncherFactory(services.viewModel.fileManager, services.viewModel.homeDirectoryURL);
    services.viewModel.makeAutomationProcessGraphSnapshotImporter = automationProcessGraphSnapshotImporterFactory(
        services.viewModel.fileManager, services.viewModel.homeDirectoryURL);

    auto app = std::make_unique<CorvaGateApp>(std::move(services));
    auto scenes = std::make_unique<CorvaGateScenes>(*app);
    // Requests come only while the event loop turns, which ends before the scenes go.
    instance.onBringForward([shown = scenes.get()] { shown->bringWindowsForward(); });
    QMainWindow& window = scenes->mainWindow();
    window.show();
    QApplication::processEvents();
    const QRect frame = window.frameGeometry();
    // What the window opened on: the onboarding screen in place of the shell, else the selected
    // page by its object name.
    const ContentView& content = scenes->contentView();
    std::string opened = "onboarding";
    if (content.shell()->isVisible())
        opened = content.detailPage() != nullptr ? content.detailPage()->objectName().toStdString() : "none";
    CorvaGateLogger::logger(CorvaGateLogCategory::app)
        .notice("Showing the CorvaGate main window. frame={{" + std::to_string(frame.x()) + ", " +
                std::to_string(frame.y()) + "}, {" + std::to_string(frame.width()) + ", " +
                std::to_string(frame.height()) + "}} content=" + opened);

    const int status = runMainEventLoop(std::move(scenes), std::move(app));
    // Work still waiting (the deadline of a read, say) may hold the view model's last reference: it
    // goes now, while the services it refers to are still there.
    mainExecutor->close();
    extensionService.reset();
    filterPreferences.reset();
    mainExecutor.reset();
    return status;
}
