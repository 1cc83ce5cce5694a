// CorvaGateAgent: the prompt agent, run as the desktop user. It lives in the tray and brings the
// decision window up while prompts wait. SIGTERM, SIGINT and SIGHUP end it cleanly: what it
// published in the shared container is taken down first.

#include <memory>

#include <QApplication>
#include <QCursor>
#include <QScreen>

#include "CorvaGateAgent/AgentPromptWindowView.hpp"
#include "CorvaGateAgent/AgentStatusView.hpp"
#include "CorvaGateAgent/CorvaGateAgentApp.hpp"
#include "design-system/CGSymbols.hpp"
#include "design-system/CGTheme.hpp"
#include "platform/desktop/PortalAppearanceSource.hpp"
#include "platform/desktop/QtPromptWindow.hpp"
#include "platform/desktop/QtStatusItem.hpp"
#include "platform/main-thread/QtMainExecutor.hpp"
#include "platform/main-thread/QtTerminationSignals.hpp"

int main(int argc, char** argv) {
    using namespace corvagate;
    QApplication application(argc, argv);
    // Qt would otherwise end the event loop when the last window closes, and with it the tray
    // icon, as soon as the decision window or the status popup is closed with nothing else open.
    QApplication::setQuitOnLastWindowClosed(false);
    cg::installAppearanceSource(platform::makeDesktopAppearanceSource());
    platform::QtMainExecutor mainExecutor;

    CorvaGateAgentApp::Services services;
    services.mainExecutor = &mainExecutor;
    services.buildPromptWindow =
        [](AgentPromptCoordinator& coordinator) -> std::unique_ptr<platform::PromptWindowPort> {
        auto* content = new AgentPromptWindowView(coordinator, &AgentPromptCoordinator::mediumTimeOfDay);
        return std::make_unique<platform::QtPromptWindow>(
            content,
            platform::PromptWindowIdentity{"TrafficPromptWindow", "CorvaGate Prompt", "TrafficPromptWindowHostView"},
            QSize(700, 780), QSize(580, 700));
    };
    services.statusItem = std::make_unique<platform::QtStatusItem>([](const std::string& symbol) {
        return QIcon(cg::symbolPixmap(symbol, 64, cg::color(Color::cgText1(), nullptr)));
    });
    // The lambda below captures this pointer by reference, so the variable must live as long as
    // the lambda can be called. The popup is built at the first opening and then reused, so the
    // stub flag is read from the flags of that first call and later values have no effect on it.
    std::unique_ptr<AgentStatusView> statusPopup;
    services.openStatusView = [&statusPopup](AgentPromptCoordinator& coordinator, const CorvaGateFeatureFlags& flags) {
        if (!statusPopup) {
            statusPopup = std::make_unique<AgentStatusView>(flags.stubExtensionsEnabled, coordinator,
                                                            &AgentPromptCoordinator::mediumTimeOfDay);
            statusPopup->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
            statusPopup->setMinimumSize(520, 560);
        }
        const QPoint clicked = QCursor::pos();
        QScreen* screen = QGuiApplication::screenAt(clicked);
        // screenAt gives null when the cursor position lies on no screen; the primary screen then
        // supplies the bounds, as the next line dereferences the pointer.
        if (screen == nullptr) screen = QGuiApplication::primaryScreen();
        statusPopup->popUp(clicked, screen->availableGeometry());
    };

    CorvaGateAgentApp agent(std::move(services));

    // Installed after the agent exists, since the handler holds a reference to it.
    // QApplication::exit makes exec return, so shutdown has to come first to run while the event
    // loop is still there.
    platform::handleTerminationSignals(&application, [&agent](int) {
        agent.shutdown();
        QApplication::exit(0);
    });
    return QApplication::exec();
}
