/*
 * Drives the agent's prompt window, status dashboard and window presenter through a real
 * coordinator on the Qt main thread, with clock, defaults, container and log replaced by fakes. A
 * request enters through ViewHarness::receive, the coordinator queues it, the views redraw from
 * that queue, and a click, key or picker signal comes back as a callback recorded in the harness's
 * answers. Tests can so compare what a view shows with what left the coordinator. Views and
 * presenters refer to the harness's coordinator, so they are declared after the harness. View
 * state is read directly after a call, while presenter behaviour and settled layouts are checked
 * after running the event loop. The signer test at the end has no coordinator and plays its part
 * with a local session and two callbacks.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHelpEvent>
#include <QImage>
#include <QLayout>
#include <QPainter>
#include <QPen>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolTip>
#include <QWindow>

#include "AgentTestSupport.hpp"
#include "CorvaGateAgent/AgentPromptWindowPresenter.hpp"
#include "CorvaGateAgent/AgentPromptWindowView.hpp"
#include "CorvaGateAgent/AgentStatusView.hpp"
#include "design-system/CGButtons.hpp"
#include "design-system/CGLabel.hpp"
#include "design-system/CGSection.hpp"
#include "design-system/CGSelectionChip.hpp"
#include "design-system/CGTheme.hpp"
#include "design-system/CGViewParts.hpp"
#include "design-system/tests/DesignSystemTestSupport.hpp"
#include "foundation/Json.hpp"
#include "ipc-contracts/FlowPromptRuleBuilder.hpp"
#include "platform/desktop/PromptWindowPort.hpp"
#include "platform/desktop/QtPromptWindow.hpp"
#include "platform/main-thread/QtMainExecutor.hpp"
#include "testing/CapturingLogSink.hpp"
#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/FakePromptWindow.hpp"
#include "testing/FakeUserDefaults.hpp"
#include "testing/ManualClock.hpp"
#include "testing/ScriptedUuidSource.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

using testing::makeRequest;
using testing::uuidNumber;

// Qt widgets cannot be constructed before a QApplication exists, so the harness constructor and
// the one test without a harness call this first.
void ensureViewApplication() { testing::ensureApplication(); }

using testing::keepArtefact;

// The coordinator on the Qt main thread, as in the program, with everything else injected.
class ViewHarness {
public:
    // `container`: where the shared container is said to be; empty: a temporary directory.
    explicit ViewHarness(testing::Environment environment = {}, std::filesystem::path container = {}) {
        ensureViewApplication();
        // The environment is in place before the coordinator is built with this process
        // information, so a setting counts whether it is read at construction or later.
        process.setEnvironment(std::move(environment));
        // The executor and the coordinator are held by pointer and built in this body, after the
        // application exists; plain members would be constructed before the body runs.
        main = std::make_unique<platform::QtMainExecutor>();
        // The temporary directory is a member and therefore already exists here. A test that
        // passes its own path does so for the text of that path, which the status view displays.
        groupContainer.setContainerDirectory("group.com.tovrel.CorvaGate.shared",
                                             container.empty() ? directory.path() / "container" : container);
        AgentPromptCoordinator::Collaborators collaborators;
        collaborators.userDefaults = &defaults;
        // The snapshot lies in this harness's own temporary directory, so rules stored by one test
        // cannot reach another.
        collaborators.ruleSnapshotStore = RuleSnapshotStore(directory.path() / "RuleSnapshot.json");
        collaborators.clock = &clock;
        collaborators.uuidSource = &uuids;
        collaborators.fileManager.processInformation = &process;
        collaborators.fileManager.groupContainer = &groupContainer;
        collaborators.fileManager.consoleUser = &consoleUser;
        collaborators.logSink = log;
        // A constant text keeps recorded times, and the images that show them, independent of
        // clock and time zone.
        collaborators.timestampFormatter = [](Timestamp) { return std::string("10:00:00"); };
        coordinator = std::make_unique<AgentPromptCoordinator>(*main, process, collaborators);
    }

    // The id is copied into the callback because the request is only a reference and the answer
    // may come long after this call returns. The callback also holds `this`, so the harness must
    // stay in place while prompts are pending.
    void receive(const FlowPromptRequest& request) {
        coordinator->receivePrompt(request, [this, id = request.id](auto response, auto) {
            answers.push_back({id, response});
        });
    }

    // One callback as it arrived. The id is the one given at receive time, not one read from the
    // response, so a test can tell which of several queued prompts was answered.
    struct Answer {
        Uuid id;
        std::optional<FlowPromptResponse> response;
    };

    // The coordinator is given plain pointers and references to these objects. It is declared
    // after them, so it is destroyed before them; keep that order when adding a fake.
    platform::ManualClock clock;
    std::unique_ptr<platform::QtMainExecutor> main;
    platform::FakeUserDefaults defaults;
    platform::TemporaryDirectory directory{"agent-views"};
    platform::ScriptedUuidSource uuids;
    std::shared_ptr<platform::CapturingLogSink> log = std::make_shared<platform::CapturingLogSink>();
    platform::FakeProcessInformation process;
    platform::FakeGroupContainer groupContainer;
    platform::FakeConsoleUser consoleUser;
    std::unique_ptr<AgentPromptCoordinator> coordinator;
    std::vector<Answer> answers;
};

// The formatter for the views, giving the same text as the coordinator's own, so no expected
// string or image depends on the time of the run.
AgentPromptWindowView::TimeFormatter fixedTime() {
    return [](Timestamp) { return std::string("10:00:00"); };
}

TEST(AgentPromptWindowView, ShowsTheIdleViewUntilAPromptArrivesAndAfterTheLastAnswer) {
    ViewHarness harness;
    AgentPromptWindowView view(*harness.coordinator, fixedTime());
    // The view is not placed in a window here, so the test sets the size itself: 700 by 780 is the
    // frame the presenter test expects for the prompt window.
    view.resize(700, 780);
    cg::setAppearance(&view, false);
    EXPECT_FALSE(view.showsPrompt());
    // The minimum belongs to the view on show, not to the window for good: it grows to 560 by 560
    // once a prompt needs room for its controls.
    EXPECT_EQ(view.minimumSize(), QSize(400, 280));
    keepArtefact(view, "prompt-window-idle-light");

    harness.receive(makeRequest(1));
    // An ASSERT, because the lines below dereference promptState() and go through promptView(),
    // which need a prompt on screen.
    ASSERT_TRUE(view.showsPrompt());
    EXPECT_EQ(view.minimumSize(), QSize(560, 560));
    for (bool dark : {false, true}) {
        cg::setAppearance(&view, dark);
        keepArtefact(view, std::string("prompt-window-one-") + (dark ? "dark" : "light"));
    }
    EXPECT_EQ(view.promptState()->destination, "api.vendor.test:443");
    EXPECT_FALSE(view.promptState()->pendingText.has_value());
    // The view itself was never shown, so isVisible() would be false for every child.
    // isVisibleTo() asks whether the control would appear if the view did.
    EXPECT_FALSE(view.promptView()->control<CGGhostButton>("cancel-all")->isVisibleTo(&view));

    // click() runs its handlers before it returns, so the answer, the change to the idle view and
    // the recent entry can be checked without running the event loop.
    view.promptView()->control<CGAccentButton>("allow")->click();
    ASSERT_EQ(harness.answers.size(), 1U);
    EXPECT_FALSE(view.showsPrompt());
    ASSERT_EQ(view.idleState().recent.size(), 1U);
    cg::setAppearance(&view, true);
    keepArtefact(view, "prompt-window-idle-dark");
}

TEST(AgentPromptWindowView, ControlsWriteIntoTheShownSessionAndAnswersNameIt) {
    ViewHarness harness;
    AgentPromptWindowView view(*harness.coordinator, fixedTime());
    view.resize(700, 780);
    harness.receive(makeRequest(1, "alpha.beta.gamma"));
    harness.receive(makeRequest(2, "other.example"));
    harness.receive(makeRequest(3, "third.example"));
    const auto& state = *view.promptState();
    // The count includes the prompt on screen: three received give "3 pending", while a single one
    // gives no text at all, as the test above checks.
    EXPECT_EQ(state.pendingText, "3 pending");
    EXPECT_TRUE(view.promptView()->control<CGGhostButton>("cancel-all")->isVisibleTo(&view));
    for (bool dark : {false, true}) {
        cg::setAppearance(&view, dark);
        keepArtefact(view, std::string("prompt-window-three-") + (dark ? "dark" : "light"));
    }

    // Duration Always, then the host scope *.beta.gamma and the exact port.
    view.promptView()->control<CGSelectionChip>("duration-Always")->click();
    auto* host = view.promptView()->control<QComboBox>("host-picker");
    // The number of items is asserted first because findData() returns -1 for a missing entry, and
    // the signal would then carry an index that names nothing.
    ASSERT_EQ(host->count(), 4);
    // Qt sends activated only for a choice made by the user, not for one set by code, so the test
    // emits it to stand for the user's pick.
    emit host->activated(host->findData("suffix:.beta.gamma"));
    auto* port = view.promptView()->control<QComboBox>("port-picker");
    emit port->activated(port->findData("exact"));
    // Read from the coordinator and not from the view: this shows that each control wrote through
    // to the queued session. The suffix pattern keeps its leading dot, so "suffix:.beta.gamma"
    // becomes ".beta.gamma".
    const auto& first = harness.coordinator->activePrompts().value().front();
    EXPECT_EQ(first.selectedPreset, AgentPromptDecisionPreset::allowPermanent);
    EXPECT_EQ(first.ruleSelection.hostMatchMode, FlowPromptHostMatchMode::suffix);
    EXPECT_EQ(first.ruleSelection.hostPatternOverride, Text(".beta.gamma"));
    EXPECT_TRUE(first.ruleSelection.includePortExact);
    EXPECT_EQ(view.promptState()->blockTitle, "Block Always");
    EXPECT_NE(view.promptState()->previewText.find("domain=.beta.gamma"), std::string::npos);

    EXPECT_EQ(view.promptState()->sessionID, uuidNumber(1));
    // A section opens by a click on its header. finishAnimation() takes it straight to its final
    // height, so the image below shows the open layout and not a stage on the way.
    for (auto* widget : view.promptView()->findChildren<QWidget*>()) {
        if (auto* section = dynamic_cast<CGSection*>(widget)) {
            section->header()->click();
            section->finishAnimation();
        }
    }
    cg::setAppearance(&view, false);
    keepArtefact(view, "prompt-window-expanded-light");
    // The session's preset is still allowPermanent, yet the answer is a persistent drop: the
    // button decides the action, and the preset contributes only the duration.
    view.promptView()->control<CGAccentButton>("block")->click();
    ASSERT_EQ(harness.answers.size(), 1U);
    EXPECT_EQ(harness.answers.back().id, uuidNumber(1));
    ASSERT_TRUE(harness.answers.back().response.has_value());
    EXPECT_EQ(harness.answers.back().response->action, RuleAction::drop);
    EXPECT_EQ(harness.answers.back().response->scope, RuleScope::persistent);
    // The answered session has left the queue, and the window has already moved on to the next in
    // order of arrival.
    EXPECT_EQ(view.promptState()->sessionID, uuidNumber(2));
}

// A flow without a process (a ping, mtr's probe from its raw socket) can be answered only once: no
// rule can name it, so the window offers no lasting duration, even after "Allow Permanently" was the
// remembered choice, and claims none; the answer leaves that choice as it was.
TEST(AgentPromptWindowView, AFlowWithoutAProcessIsOfferedOnlyOnce) {
    ViewHarness harness;
    // Request 9 is never received; it only supplies a default selection to store. The encoded text
    // is kept because the end of the test compares the stored bytes with it exactly.
    const std::string remembered = encodeJsonCompact(StoredPromptPreference::make(
        AgentPromptDecisionPreset::allowPermanent, FlowPromptRuleBuilder::defaultSelection(makeRequest(9))));
    // Stored before the view is built and before any prompt arrives, so the choice is there to be
    // found when the first session is made.
    harness.defaults.setData(StoredPromptPreference::userDefaultsKey, Bytes(remembered.begin(), remembered.end()));
    AgentPromptWindowView view(*harness.coordinator, fixedTime());
    view.resize(700, 780);
    FlowPromptRequest probe = testing::makeBareRequest(1);
    // Only the endpoint and the protocol are filled in. The process stays absent, which is the
    // case under test and the reason the title below is "Unknown".
    probe.context.flow.remoteEndpoint = NetworkEndpoint{Text("10.171.1.1"), 33000};
    probe.context.flow.transportProtocol = TransportProtocol::udp;
    harness.receive(probe);
    ASSERT_TRUE(view.showsPrompt());
    for (bool dark : {false, true}) {
        cg::setAppearance(&view, dark);
        keepArtefact(view, std::string("prompt-window-no-process-") + (dark ? "dark" : "light"));
    }
    const auto& state = *view.promptState();
    EXPECT_EQ(state.destination, "10.171.1.1:33000");
    EXPECT_EQ(state.processTitle, "Unknown");
    EXPECT_FALSE(state.rememberedText) << "the remembered choice is not this prompt's";
    const char* const chips[] = {"duration-Once", "duration-Session", "duration-Always"};
    // The chip names are listed in the order of state.durations, so one index checks both the
    // model's selection and the widget. Only index 0, Once, may be selected and enabled.
    for (std::size_t i = 0; i < std::size(chips); ++i) {
        SCOPED_TRACE(chips[i]);
        EXPECT_EQ(state.durations[i].selected, i == 0);
        EXPECT_EQ(view.promptView()->control<CGSelectionChip>(chips[i])->isEnabled(), i == 0);
    }
    EXPECT_EQ(state.allowTitle, "Allow Once");
    EXPECT_EQ(state.blockTitle, "Block Once");
    EXPECT_EQ(state.previewText, "Once duration — no reusable rule.");
    const AgentPromptSession& session = harness.coordinator->activePrompts().value().front();
    // The rule is kept in the view model as well as by the disabled chip: asking for a persistent
    // duration gives back an equal session, so a call that bypasses the widget changes nothing
    // either.
    EXPECT_EQ(TrafficPromptViewModel::choosingDuration(session, RuleScope::persistent), session)
        << "a duration not offered is not taken";

    view.promptView()->control<CGAccentButton>("allow")->click();
    ASSERT_EQ(harness.answers.size(), 1U);
    ASSERT_TRUE(harness.answers.back().response);
    EXPECT_EQ(harness.answers.back().response->action, RuleAction::allow);
    EXPECT_EQ(harness.answers.back().response->scope, RuleScope::temporary);
    // A one-time answer carries no rule to store, in line with the preview text checked above.
    EXPECT_FALSE(harness.answers.back().response->suggestedRule);
    const auto stored = harness.defaults.data(StoredPromptPreference::userDefaultsKey);
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::string(stored->begin(), stored->end()), remembered) << "the remembered choice stays";

    // A program's flow is offered every duration again, from the remembered choice.
    harness.receive(makeRequest(2));
    // Index 2 is Always. It is selected because the stored allowPermanent survived the one-time
    // answer; had that answer been remembered, this prompt would open on Once.
    EXPECT_TRUE(view.promptState()->durations[2].selected);
    EXPECT_TRUE(view.promptView()->control<CGSelectionChip>("duration-Always")->isEnabled());
}

TEST(AgentPromptWindowView, AnAnswerGoesToTheSessionOnScreenAfterAnotherWasPutInFront) {
    // This setting names the focused host. A request for it is put before those already waiting
    // instead of behind them.
    ViewHarness harness(testing::Environment{{"CORVAGATE_AUTOMATION_RULE_HOST", "urgent.example"}});
    AgentPromptWindowView view(*harness.coordinator, fixedTime());
    harness.receive(makeRequest(1, "first.example"));
    // Fetched while session 1 is on screen and clicked after session 2 has replaced it. The widget
    // is the same throughout, so its answer has to take the session shown at the click, not the
    // one it was first drawn for.
    auto* allow = view.promptView()->control<CGAccentButton>("allow");
    ASSERT_EQ(view.promptState()->sessionID, uuidNumber(1));

    // The focused host goes to the front of the queue, and the window follows it at once.
    harness.receive(makeRequest(2, "urgent.example"));
    ASSERT_EQ(harness.coordinator->activePrompts().value().front().id(), uuidNumber(2));
    EXPECT_EQ(view.promptState()->sessionID, uuidNumber(2));
    EXPECT_EQ(view.promptState()->destination, "urgent.example:443");
    allow->click();
    ASSERT_EQ(harness.answers.size(), 1U);
    EXPECT_EQ(harness.answers[0].id, uuidNumber(2)) << "the session the user was looking at";
    // The prompt that was overtaken is still queued and unanswered.
    ASSERT_EQ(harness.coordinator->activePrompts().value().size(), 1U);
    EXPECT_EQ(harness.coordinator->activePrompts().value().front().id(), uuidNumber(1));

    // A control of a view drawn for a session that is gone does nothing.
    harness.coordinator->cancelAllPrompts();
    EXPECT_FALSE(view.showsPrompt());
    allow->click();
    view.promptView()->control<CGSelectionChip>("duration-Always")->click();
    // Two answers in total: the click on session 2 and the cancellation of session 1. The two
    // clicks after it found no session to write to or answer.
    EXPECT_EQ(harness.answers.size(), 2U) << "only the cancellation answered";
}

// The longest host DNS allows: a trusted name padded in front of the name that owns the host.
std::string paddedHost() {
    // A DNS label may have at most 63 characters and a name 253. The sum is 19 for the leading
    // name with its dot, 191 for three labels and the two dots between them, 1 for a dot, 28 for
    // the short label and 14 for the ending: 253.
    const std::string label(63, 'x');
    return "accounts.bank.test." + label + "." + label + "." + label + "." + std::string(28, 'y') + ".attacker.test";
}

// With such a host and Scope Options open, the window keeps its width and every control of the answer
// lies inside it; the title gives way in the middle, keeping whose host it is and the port.
TEST(AgentPromptWindowView, TheLongestHostKeepsEveryAnswerInsideTheWindow) {
    ViewHarness harness;
    const std::string host = paddedHost();
    ASSERT_EQ(host.size(), 253U);
    AgentPromptWindowView view(*harness.coordinator, fixedTime());
    view.resize(700, 780);
    // Shown for real, since the checks below use isVisible() and positions, which mean little
    // before the layout of a visible window has run.
    view.show();
    harness.receive(makeRequest(1, host));
    TrafficPromptView& prompt = *view.promptView();
    auto* hostPicker = prompt.control<QComboBox>("host-picker");
    // Only the section holding the host picker is opened, found by asking which section is an
    // ancestor of it. Its controls are not visible until it is open.
    for (auto* widget : prompt.findChildren<QWidget*>()) {
        auto* section = dynamic_cast<CGSection*>(widget);
        if (section == nullptr || !section->isAncestorOf(hostPicker)) continue;
        section->header()->click();
        section->finishAnimation();
    }
    ASSERT_TRUE(hostPicker->isVisible());
    // A lasting duration is needed for the preview to contain a rule with the host; with Once it
    // only says that there is no reusable rule.
    prompt.control<CGSelectionChip>("duration-Session")->click();
    // Layout requests are posted events, and handling one can post another for a parent or child.
    // A few rounds let nested layouts settle before anything is measured.
    for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();

    EXPECT_EQ(view.width(), 700);
    for (const char* name : {"duration-Once", "duration-Session", "duration-Always", "host-picker", "port-picker",
                             "protocol-picker", "rule-preview", "cancel", "block", "allow"}) {
        auto* control = prompt.control<QWidget>(name);
        ASSERT_NE(control, nullptr) << name;
        // The control's rectangle is moved into the window's coordinates, so a control pushed past
        // any edge fails, including one that is only partly cut off.
        const QRect at(control->mapTo(&view, QPoint(0, 0)), control->size());
        EXPECT_TRUE(view.rect().contains(at)) << name << " at " << at.x() << "+" << at.width();
    }

    // The rule preview wraps, its host given way in the middle, and holds the whole rule in its tooltip.
    auto* preview = dynamic_cast<cg::WrappingLabel*>(prompt.control<QWidget>("rule-preview"));
    ASSERT_NE(preview, nullptr);
    const QString rule = QString::fromStdString(view.promptState()->previewText);
    ASSERT_TRUE(rule.contains(QString::fromStdString(host)));
    EXPECT_TRUE(preview->text().contains("attacker.test,")) << preview->text().toStdString();
    // Each piece between two spaces must fit on a line by itself; a wider one would run past the
    // label's edge even though the text wraps.
    for (const QString& word : preview->text().split(u' ')) {
        EXPECT_LE(preview->fontMetrics().horizontalAdvance(word), preview->contentsRect().width());
    }
    // The tooltip adds nothing but line breaks to the rule, so removing them must give back the
    // full text, character for character.
    EXPECT_EQ(preview->toolTip().remove(u'\n'), rule);

    auto* title = prompt.control<CGLabel>("destination");
    // shownText() is what is painted after shortening. Its start, its end with the port and the
    // ellipsis between them are checked separately, because the exact cut depends on the font.
    const QString shown = title->shownText();
    EXPECT_TRUE(shown.endsWith(".attacker.test:443")) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith("accounts.bank.test.")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026)));
    EXPECT_LE(title->fontMetrics().horizontalAdvance(shown), title->contentsRect().width());

    // The whole host: in the picker's tooltip, and in its list as far as the screen holds it.
    const QString exact = QString::fromStdString("exact:" + host);
    // Looked up by item data, which holds the complete host; the item's visible text may be
    // shortened and would not match.
    const int exactIndex = hostPicker->findData(exact);
    ASSERT_GE(exactIndex, 0);
    // Setting the index moves the selection but does not send activated, so both steps are needed
    // to act like a user's choice.
    hostPicker->setCurrentIndex(exactIndex);
    emit hostPicker->activated(exactIndex);
    EXPECT_EQ(hostPicker->toolTip().remove(u'\n').toStdString(), host);
    const int screenWidth = view.screen()->availableGeometry().width();
    for (int i = 0; i < hostPicker->count(); ++i) {
        EXPECT_LT(hostPicker->fontMetrics().horizontalAdvance(hostPicker->itemText(i)), screenWidth) << i;
        // The visible entry may be shortened, but must end like its full text. 13 characters cover
        // this host's last two labels with their dot; for a shorter text right() simply returns
        // all of it.
        const QString whole = hostPicker->itemData(i, Qt::ToolTipRole).toString().remove(u'\n');
        EXPECT_TRUE(hostPicker->itemText(i).endsWith(whole.right(13))) << hostPicker->itemText(i).toStdString();
    }
    for (bool dark : {false, true}) {
        cg::setAppearance(&view, dark);
        keepArtefact(view.grab().toImage(), std::string("prompt-window-longest-host-") + (dark ? "dark" : "light"));
    }

    // Answered, the host is one of the recent answers, and the idle view keeps the width too.
    prompt.control<CGAccentButton>("allow")->click();
    ASSERT_FALSE(view.showsPrompt());
    for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();
    EXPECT_EQ(view.width(), 700);
}

// An answer by key is Space on a choice the user moved to; Return answers nothing; Escape is Cancel.
TEST(AgentPromptWindowView, KeysAnswerOnlyOnAFocusedChoiceAndEscapeCancels) {
    ViewHarness harness;
    AgentPromptWindowView view(*harness.coordinator, fixedTime());
    view.resize(700, 780);
    for (int number = 1; number <= 3; ++number) harness.receive(makeRequest(number));
    // Key presses go to the focused widget, and focus exists only in an active window, so the view
    // has to be active before the first key.
    testing::activate(view);
    ASSERT_TRUE(view.isActiveWindow());
    // Focus rests on the window itself. This is why the keys sent next, Space included, reach no
    // button.
    EXPECT_EQ(QApplication::focusWidget(), &view) << "the prompt comes with no control focused";
    for (const int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) testing::pressKey(key);
    EXPECT_TRUE(harness.answers.empty());

    auto* allow = view.promptView()->control<CGAccentButton>("allow");
    // The number of steps is bounded, so a button that Tab cannot reach fails the assertion below
    // instead of looping for ever.
    for (int step = 0; step < 40 && QApplication::focusWidget() != allow; ++step) {
        testing::pressKey(Qt::Key_Tab);
        // A scroll area would be a Tab stop with no visible focus. The cast gives null for any
        // other widget and also when nothing has focus.
        EXPECT_EQ(qobject_cast<QScrollArea*>(QApplication::focusWidget()), nullptr) << "a stop that shows nothing";
    }
    ASSERT_EQ(QApplication::focusWidget(), allow);
    for (bool dark : {false, true}) {
        cg::setAppearance(&view, dark);
        keepArtefact(view, std::string("prompt-window-keyboard-") + (dark ? "dark" : "light"));
    }
    testing::pressKey(Qt::Key_Return);
    testing::pressKey(Qt::Key_Enter);
    EXPECT_TRUE(harness.answers.empty()) << "Return chooses nothing, even on a choice";
    // Space is the one key that presses the focused button, so exactly one answer appears here,
    // after Return and Enter on the same button gave none.
    testing::pressKey(Qt::Key_Space);
    ASSERT_EQ(harness.answers.size(), 1U);
    EXPECT_EQ(harness.answers[0].id, uuidNumber(1));
    EXPECT_EQ(harness.answers[0].response->action, RuleAction::allow);

    // The next prompt is not answered by the same key again.
    ASSERT_EQ(view.promptState()->sessionID, uuidNumber(2));
    // Showing the next prompt takes the focus back from the button to the window. Without that,
    // the Space sent next would allow prompt 2 before the user had looked at it.
    EXPECT_EQ(QApplication::focusWidget(), &view);
    testing::pressKey(Qt::Key_Space);
    EXPECT_EQ(harness.answers.size(), 1U);

    // Escape cancels the prompt on screen, from the window and from a focused control alike.
    testing::pressKey(Qt::Key_Escape);
    ASSERT_EQ(harness.answers.size(), 2U);
    EXPECT_EQ(harness.answers[1].id, uuidNumber(2));
    // Cancelling is itself an answer: the flow is dropped this once, with temporary scope.
    EXPECT_EQ(harness.answers[1].response->action, RuleAction::drop);
    EXPECT_EQ(harness.answers[1].response->scope, RuleScope::temporary);
    // The first Tab moves focus from the window into the prompt view, so the next Escape starts at
    // a child control and has to find its way up.
    testing::pressKey(Qt::Key_Tab);
    ASSERT_TRUE(view.promptView()->isAncestorOf(QApplication::focusWidget()));
    testing::pressKey(Qt::Key_Escape);
    ASSERT_EQ(harness.answers.size(), 3U);
    EXPECT_EQ(harness.answers[2].id, uuidNumber(3));
    EXPECT_FALSE(view.showsPrompt());
    testing::pressKey(Qt::Key_Escape);
    EXPECT_EQ(harness.answers.size(), 3U) << "the idle view has nothing to cancel";
}

TEST(AgentStatusView, ListsQueuedPromptsAndSendsTheChosenPresetForThatRow) {
    ViewHarness harness;
    // Read before any prompt is received, for the texts of an empty queue. The first argument is
    // what turns the stubs text on or off.
    AgentStatusView empty(false, *harness.coordinator, fixedTime());
    EXPECT_EQ(empty.state().statusSummary, "No active prompts");
    EXPECT_EQ(empty.state().activeCount, "0");
    EXPECT_EQ(empty.state().stubsText, "stubs: off");

    harness.receive(makeRequest(1));
    FlowPromptRequest bare = testing::makeBareRequest(2);
    harness.receive(bare);
    harness.receive(makeRequest(3));
    // Built after three prompts are queued: the view must take up the existing queue at
    // construction and not wait for the next change.
    AgentStatusView view(true, *harness.coordinator, fixedTime());
    view.resize(520, 640);
    const auto& rows = view.state().prompts;
    ASSERT_EQ(rows.size(), 3U);
    // Without a remote endpoint the row uses "?" for the host and 0 for the port, and the detail
    // falls back to its unknown texts, so every row still has both lines.
    EXPECT_EQ(rows[1].destination, "?:0");
    EXPECT_EQ(rows[1].detail, "Unknown \u00b7 UNKNOWN");
    EXPECT_EQ(rows[0].detail, "curl \u00b7 TCP");
    // Separators stand between rows, so the last of the three has none.
    EXPECT_TRUE(rows[0].separatorBelow);
    EXPECT_FALSE(rows[2].separatorBelow);
    EXPECT_EQ(view.state().statusSummary, "3 prompts awaiting a decision");
    for (bool dark : {false, true}) {
        cg::setAppearance(&view, dark);
        keepArtefact(view, std::string("status-view-") + (dark ? "dark" : "light"));
    }

    // The second row's menu and Send answer the second prompt. A flow without a process is offered
    // the one-time answers alone, which are all it can have.
    auto menus = view.findChildren<QComboBox*>("preset-menu");
    // The menus are found in row order, so index 1 is the second prompt here, and the same index
    // picks its Send button below.
    ASSERT_EQ(menus.size(), 3);
    EXPECT_EQ(menus[0]->count(), 6);
    ASSERT_EQ(menus[1]->count(), 2);
    EXPECT_EQ(menus[1]->itemText(0), "Allow Once");
    EXPECT_EQ(menus[1]->itemText(1), "Block Once");
    // The menu's choice must be made before Send is clicked, since Send answers with the preset
    // chosen for its row. The data is the preset's name, independent of the title shown.
    emit menus[1]->activated(menus[1]->findData("blockOnce"));
    view.findChildren<CGAccentButton*>("send")[1]->click();
    ASSERT_EQ(harness.answers.size(), 1U);
    EXPECT_EQ(harness.answers[0].id, uuidNumber(2));
    EXPECT_EQ(harness.answers[0].response->action, RuleAction::drop);
    EXPECT_EQ(harness.answers[0].response->scope, RuleScope::temporary);
    EXPECT_EQ(view.state().prompts.size(), 2U);

    // Looked up again because a row has gone and the earlier pointers may no longer be valid.
    // Index 1 now means the third prompt, which has moved up.
    menus = view.findChildren<QComboBox*>("preset-menu");
    ASSERT_EQ(menus.size(), 2);
    emit menus[1]->activated(menus[1]->findData("blockSession"));
    view.findChildren<CGAccentButton*>("send")[1]->click();
    ASSERT_EQ(harness.answers.size(), 2U);
    EXPECT_EQ(harness.answers[1].id, uuidNumber(3));
    EXPECT_EQ(harness.answers[1].response->scope, RuleScope::session);
}

// At its smallest, the tray's popup shows its subtitle whole, whatever its summary says, and the
// listener manifest of an ordinary home by its file name: a path too long for its row gives way in
// its middle, and its whole text is the tooltip.
TEST(AgentStatusView, TheSubtitleAndTheManifestsFileNameShowWholeAtTheSmallestSize) {
    // The test never creates this directory; only the length and shape of its path matter, with a
    // home directory in front and the file name at the end.
    const std::filesystem::path container =
        "/home/alexandra.lindqvist/Library/Group Containers/group.com.tovrel.CorvaGate.shared";
    const std::string manifestPath = (container / "CorvaGatePromptAgent.endpoint").string();
    for (const bool dark : {false, true}) {
        for (const int prompts : {0, 3}) {
            SCOPED_TRACE(std::string(dark ? "dark, " : "light, ") + std::to_string(prompts) + " prompts");
            ViewHarness harness({}, container);
            for (int n = 1; n <= prompts; ++n) harness.receive(makeRequest(n));
            AgentStatusView view(false, *harness.coordinator, fixedTime());
            cg::setAppearance(&view, dark);
            view.setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
            // The first argument is the point clicked, inside a top panel 28 pixels high, and the
            // second is the area below that panel in which the popup may stand.
            view.popUp(QPoint(1900, 12), QRect(0, 28, 1920, 1052));
            for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();
            // The smallest size the view can take: for width and height separately, the larger of
            // its own minimum and what its layout needs.
            view.resize(view.minimumSize().expandedTo(view.layout()->totalMinimumSize()));
            for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();
            ASSERT_EQ(view.state().endpointPath, manifestPath);

            CGLabel* subtitle = nullptr;
            // Found by its full text, which text() returns even when the painted text is
            // shortened; comparing that with shownText() is the actual check.
            for (CGLabel* label : view.findChildren<CGLabel*>()) {
                if (label->text() == "Login-item helper for traffic decisions") subtitle = label;
            }
            ASSERT_NE(subtitle, nullptr);
            EXPECT_EQ(subtitle->shownText().toStdString(), subtitle->text().toStdString());
            EXPECT_GE(subtitle->width(), subtitle->fontMetrics().horizontalAdvance(subtitle->text()));
            EXPECT_LE(subtitle->mapTo(&view, QPoint(subtitle->width(), 0)).x(), view.width());

            auto* manifest = view.findChild<CGLabel*>("manifest-path");
            ASSERT_NE(manifest, nullptr);
            const QString shown = manifest->shownText();
            EXPECT_TRUE(shown.endsWith("/CorvaGatePromptAgent.endpoint")) << shown.toStdString();
            EXPECT_TRUE(shown.startsWith("/home/")) << shown.toStdString();
            EXPECT_LE(manifest->fontMetrics().horizontalAdvance(shown), manifest->contentsRect().width());
            EXPECT_LE(manifest->mapTo(&view, QPoint(manifest->width(), 0)).x(), view.width());
            // Whether the path is shortened depends on the font and the width at hand, so the
            // ellipsis and the tooltip are required only when it was.
            if (shown != QString::fromStdString(manifestPath)) {
                EXPECT_TRUE(shown.contains(QChar(0x2026)));
                // The help event is sent directly, because a real hover needs a pointer resting on
                // the label and a delay.
                QHelpEvent hover(QEvent::ToolTip, QPoint(2, 2), manifest->mapToGlobal(QPoint(2, 2)));
                QCoreApplication::sendEvent(manifest, &hover);
                EXPECT_EQ(QToolTip::text().toStdString(), manifestPath);
                // The tooltip is shared by the whole application. Hidden here, it cannot supply
                // the expected text to the next pass of the loop.
                QToolTip::hideText();
            }
            keepArtefact(view, std::string("status-view-smallest-") + std::to_string(prompts) + "-prompts-" +
                                   (dark ? "dark" : "light"));
        }
    }
}

TEST(AgentStatusView, OpensFromTheTrayInsideTheScreenOnEveryEdge) {
    const QSize size(520, 560);
    // Both areas belong to a screen 1080 pixels high: a panel of 28 on top leaves 1052 below it,
    // and one of 40 at the bottom leaves 1040 above it.
    const QRect belowTopPanel(0, 28, 1920, 1052);
    const QRect aboveBottomPanel(0, 0, 1920, 1040);
    struct Case {
        const char* tray;
        QPoint clicked;
        QRect available;
        QPoint expected;
    };
    // The popup is centred on the click and then pushed inside: a click at x 960 gives 960 - 260 =
    // 700, while one at 1900 gives 1640, reduced to 1920 - 520 = 1400. Where there is no room
    // below the click it opens above it: 900 - 560 = 340. On the second screen, 2900 - 260 = 2640
    // is already inside and stays.
    for (const Case& c : std::vector<Case>{
             {"top right", {1900, 12}, belowTopPanel, {1400, 28}},
             {"top left", {20, 12}, belowTopPanel, {0, 28}},
             {"top middle", {960, 12}, belowTopPanel, {700, 28}},
             {"bottom right", {1900, 1060}, aboveBottomPanel, {1400, 480}},
             {"bottom left", {10, 1060}, aboveBottomPanel, {0, 480}},
             {"right edge, low", {1910, 900}, QRect(0, 0, 1880, 1080), {1360, 340}},
             {"a screen smaller than the popup", {790, 5}, QRect(0, 0, 480, 400), {0, 0}},
             {"a second screen", {2900, 12}, QRect(1920, 28, 1280, 996), {2640, 28}},
         }) {
        SCOPED_TRACE(c.tray);
        const QPoint at = statusPopupPosition(c.clicked, size, c.available);
        EXPECT_EQ(at, c.expected);
        // A screen narrower than the popup cannot contain it. There only the expected position
        // counts, which is the top-left corner of the free area.
        if (c.available.width() >= size.width()) {
            EXPECT_TRUE(c.available.contains(QRect(at, size)));
        }
    }
}

// Clicked at the top-right corner with two prompts waiting, the dashboard opens at the width its
// rows give it and wholly inside the screen's free area; a row that widens it while it is open
// places it again, still inside.
TEST(AgentStatusView, OpensWhollyOnTheScreenAtTheSizeItsRowsGiveIt) {
    struct Case {
        const char* name;
        QRect available;
        bool dark;
    };
    for (const Case& c :
         {Case{"1366x768", QRect(0, 28, 1366, 740), false}, Case{"1366x768", QRect(0, 28, 1366, 740), true},
          Case{"1920x1080", QRect(0, 28, 1920, 1052), false}}) {
        SCOPED_TRACE(std::string(c.name) + (c.dark ? " dark" : " light"));
        // A new harness for each case, so that the queue starts empty and the widths compared come
        // from this case's rows alone.
        ViewHarness harness;
        harness.receive(makeRequest(1, "telemetry.vendor-analytics.example"));
        harness.receive(makeRequest(2, "updates.some-editor-plugin-host.example"));
        AgentStatusView view(false, *harness.coordinator, fixedTime());
        cg::setAppearance(&view, c.dark);
        view.setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
        view.setMinimumSize(520, 560);
        // right() is the last column inside the area, so for a width of 1366 this is 1365 - 12 =
        // 1353, and half of the panel's 28 gives 14: a point in the panel near the right corner.
        const QPoint corner(c.available.right() - 12, c.available.top() / 2);
        view.popUp(corner, c.available);
        // Measured before the event loop runs. popUp() must already have taken the rows into
        // account, since a position computed for 520 would leave the wider popup over the right
        // edge.
        EXPECT_GT(view.width(), 520) << "the rows widen it before it is placed";
        EXPECT_TRUE(c.available.contains(view.geometry()));
        // The same check once deferred layout work is done, in case it resizes the popup after it
        // was placed.
        for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();
        EXPECT_TRUE(c.available.contains(view.geometry()));
        const int opened = view.width();

        harness.receive(makeRequest(3, "a-rather-long-host-name.of-a-content-delivery-network.example"));
        for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();
        EXPECT_GT(view.width(), opened);
        EXPECT_TRUE(c.available.contains(view.geometry()));

        // The longest host DNS allows gives way in the middle: the dashboard keeps its width, and
        // every row's menu and Send stay on it.
        const int widest = view.width();
        // The width was noted after the third row, so any growth now could come only from this
        // row. The host is far longer than the earlier ones, and must be shortened instead of
        // widening the popup.
        harness.receive(makeRequest(4, paddedHost()));
        for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();
        EXPECT_EQ(view.width(), widest);
        EXPECT_TRUE(c.available.contains(view.geometry()));
        const auto menus = view.findChildren<QComboBox*>("preset-menu");
        const auto sends = view.findChildren<CGAccentButton*>("send");
        ASSERT_EQ(sends.size(), 4);
        ASSERT_EQ(menus.size(), 4);
        // The last row is the one with the longest host, and the first Send stands for the rows
        // above it. Each right edge is measured in the popup's coordinates.
        for (QWidget* control : std::initializer_list<QWidget*>{menus.back(), sends.back(), sends.front()}) {
            EXPECT_TRUE(control->isVisible());
            EXPECT_LE(control->mapTo(&view, QPoint(control->width(), 0)).x(), view.width());
        }
        // The button's parent is its row, so these labels belong to that prompt alone, and the
        // first of them carries the destination.
        const auto rowLabels = sends.back()->parentWidget()->findChildren<CGLabel*>();
        ASSERT_FALSE(rowLabels.empty());
        const QString shown = rowLabels.front()->shownText();
        EXPECT_TRUE(shown.contains(QChar(0x2026)) && shown.endsWith("attacker.test:443")) << shown.toStdString();

        // The screen with its top panel, the popup where it opened, and the point clicked.
        QImage screen(c.available.right() + 1, c.available.bottom() + 1, QImage::Format_RGB32);
        // right() and bottom() are inclusive, hence the added one: an area of 740 below a panel of
        // 28 gives an image 768 high, the full screen.
        screen.fill(QColor(96, 110, 128));
        QPainter painter(&screen);
        painter.fillRect(QRect(0, 0, screen.width(), c.available.top()), QColor(30, 30, 34));
        // The areas used here start at x 0 with the panel above them, so a position on the screen
        // is also a position in the image and needs no offset.
        painter.drawImage(view.pos(), view.grab().toImage());
        painter.setPen(QPen(Qt::red, 2));
        painter.drawEllipse(corner, 5, 5);
        // Painting has to be finished before the image is passed on, as the painter still holds it
        // until then.
        painter.end();
        keepArtefact(screen, std::string("status-view-on-") + c.name + (c.dark ? "-dark" : "-light"));
    }
}

// Long texts widen the dashboard instead of scrolling it sideways, also while it is open; a host
// only up to a bound, beyond which it gives way in the middle.
TEST(AgentStatusView, NeverScrollsSideways) {
    ViewHarness harness;
    AgentStatusView view(false, *harness.coordinator, fixedTime());
    view.setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    // Sized and shown while the queue is empty, so that the width checked later must come from
    // growth in an open popup.
    view.adjustSize();
    view.show();
    const std::string host = "a-rather-long-host-name.of-a-content-delivery-network.example";
    harness.receive(makeRequest(1, host));
    for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();
    auto* scroll = view.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_GT(view.width(), 520);
    // The content's minimum width has to fit into the viewport; otherwise parts of a row would be
    // out of reach even if no bar were drawn. The bar itself is checked next.
    EXPECT_GE(scroll->viewport()->width(), scroll->widget()->minimumSizeHint().width());
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
    keepArtefact(view.grab().toImage(), "status-view-long-host-light");
}

TEST(AgentPromptWindowPresenter, ShowsOnEveryPublishedQueueAndHidesWhenItDrains) {
    ViewHarness harness;
    // The presenter is given no log of its own, so its lines are caught through the process-wide
    // default sink, set before the presenter is built.
    auto capture = std::make_shared<platform::CapturingLogSink>();
    platform::setDefaultLogSink(capture);
    // The returned unique_ptr gives the window to the presenter, and this pointer only observes
    // it. It stays null until the factory has been called.
    platform::FakePromptWindow* window = nullptr;
    AgentPromptWindowPresenter presenter(*harness.coordinator, *harness.main, [&] {
        auto built = std::make_unique<platform::FakePromptWindow>();
        window = built.get();
        return built;
    });
    presenter.start();
    ASSERT_NE(window, nullptr);
    // Starting with an empty queue already puts the window into its hidden state, so there is no
    // moment at which an empty prompt window shows.
    EXPECT_EQ(window->calls(), (std::vector<std::string>{"orderOut", "setActivationPolicy accessory"}));
    EXPECT_FALSE(harness.coordinator->promptWindowVisible().value());

    // The fake records every call since it was last cleared. Clearing before each stage keeps the
    // exact comparisons to that stage's calls.
    window->clearCalls();
    harness.receive(makeRequest(1));
    // The presenter works with the main executor, so its window calls are checked only after the
    // event loop has had a turn.
    QCoreApplication::processEvents();
    // The whole sequence is compared, order included: frame and centring come first, the regular
    // policy comes before the first activation, and the window is brought to the front at the end,
    // followed by a second activation.
    const std::vector<std::string> show{"setFrame 0 0 700 780",
                                        "center",
                                        "setActivationPolicy regular",
                                        "activateIgnoringOtherApps",
                                        "activateRunningApplication",
                                        "unhide",
                                        "setFloatingLevel",
                                        "setCollectionBehavior 0x10a",
                                        "setExcludedFromWindowsMenu false",
                                        "showWindow",
                                        "makeKeyAndOrderFront",
                                        "orderFrontRegardless",
                                        "activateRunningApplication"};
    EXPECT_EQ(window->calls(), show);
    EXPECT_TRUE(harness.coordinator->promptWindowVisible().value());

    // Moved by the user; the next value (an edit) keeps the place and only resets the size.
    window->clearCalls();
    window->moveTo(10, 20);
    // A copy is changed and handed back with the same id, so the coordinator replaces the queued
    // session, which publishes the queue again without adding a prompt.
    auto edited = harness.coordinator->activePrompts().value().front();
    edited.selectedPreset = AgentPromptDecisionPreset::blockSession;
    harness.coordinator->updatePromptSession(edited);
    QCoreApplication::processEvents();
    ASSERT_FALSE(window->calls().empty());
    EXPECT_EQ(window->calls().front(), "setFrame 10 20 700 780");
    // On first show the second call was "center". Here the activation policy follows the frame
    // directly, which shows that the centring step was left out.
    EXPECT_EQ(window->calls()[1], "setActivationPolicy regular") << "a visible window is not centred again";

    window->clearCalls();
    harness.coordinator->cancelPrompt(uuidNumber(1));
    QCoreApplication::processEvents();
    EXPECT_EQ(window->calls(), (std::vector<std::string>{"orderOut", "setActivationPolicy accessory"}));
    EXPECT_FALSE(harness.coordinator->promptWindowVisible().value());
    const auto lines = capture->lines();
    // Searched as a part of each line, so whatever a line carries around the message does not
    // matter.
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& line) {
                               return line.find("Hiding the CorvaGate prompt window after the prompt queue drained.") !=
                                      std::string::npos;
                           }),
              lines.end());
    // The default sink outlives this test, so it is put back to none; otherwise later tests would
    // go on writing into this capture.
    platform::setDefaultLogSink(nullptr);
}

// The window as the program builds it, on the offscreen screen; the test
// AgentPromptWindowPresenter.OnALaptopScreen runs this on one of 1366x768, shorter than the window.
TEST(AgentPromptWindowPresenter, TheWindowFitsTheScreenAndAnswersOnlyByAChoice) {
    ViewHarness harness;
    platform::QtPromptWindow* window = nullptr;
    AgentPromptWindowView* view = nullptr;
    // This factory builds the real window around a real view, and both pointers are kept to look
    // inside. The presenter owns the window from the return on, so they hold only as long as it
    // lives.
    AgentPromptWindowPresenter presenter(*harness.coordinator, *harness.main, [&] {
        view = new AgentPromptWindowView(*harness.coordinator, fixedTime());
        auto built = std::make_unique<platform::QtPromptWindow>(
            view,
            platform::PromptWindowIdentity{"TrafficPromptWindow", "CorvaGate Prompt", "TrafficPromptWindowHostView"},
            QSize(700, 780), QSize(580, 700));
        window = built.get();
        return built;
    });
    presenter.start();
    harness.receive(makeRequest(1));
    harness.receive(makeRequest(2));
    for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(window->isVisible());
    const QRect available = window->window()->screen()->availableGeometry();
    EXPECT_TRUE(available.contains(window->window()->geometry())) << platform::describeFrame(window->frame());
    // The wanted height of 780 gives way to the screen: with 740 pixels free the window is 740
    // high, and with 1000 free it keeps its 780.
    EXPECT_EQ(window->frame().height, std::min(780, available.height()));
    // With both sections open, the footer with the answers is on screen; the options above it scroll.
    for (auto* widget : view->promptView()->findChildren<QWidget*>()) {
        // With every section open the options are at their tallest, the case most likely to push
        // the footer off a short screen.
        if (auto* section = dynamic_cast<CGSection*>(widget)) {
            section->header()->click();
            section->finishAnimation();
        }
    }
    for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();
    auto* allow = view->promptView()->control<CGAccentButton>("allow");
    EXPECT_TRUE(allow->isVisible());
    // The button's lower edge, measured in the window's coordinates, must not pass the window's
    // height; being visible alone would not rule out that it is cut off.
    EXPECT_LE(allow->mapTo(window->window(), QPoint(0, allow->height())).y(), window->window()->height());
    for (bool dark : {false, true}) {
        cg::setAppearance(window->window(), dark);
        // The screen size is part of the name, so runs on different screens keep separate images.
        keepArtefact(window->window()->grab().toImage(), "prompt-window-on-" + std::to_string(available.width()) + "x" +
                                                             std::to_string(available.height()) +
                                                             (dark ? "-dark" : "-light"));
    }

    // A close request leaves the window, its prompts and the visible flag as they were.
    EXPECT_FALSE(window->window()->windowHandle()->close());
    // The close was sent to the native window's QWindow, and its false result means that it was
    // refused. Events are run before the checks so that a delayed hide would be noticed.
    QCoreApplication::processEvents();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(harness.coordinator->activePrompts().value().size(), 2U);
    EXPECT_TRUE(harness.coordinator->promptWindowVisible().value());
    EXPECT_TRUE(harness.answers.empty());

    // Emptying the queue is what hides the window, in contrast to the close request above.
    harness.coordinator->cancelAllPrompts();
    for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(harness.coordinator->promptWindowVisible().value());
}

}  // namespace
}  // namespace corvagate

namespace corvagate {
namespace {

TEST(TrafficPromptView, SignerChoiceIsOfferedOnlyForARuleThatLasts) {
    ensureViewApplication();
    // This local session takes the place of the coordinator's queue: the actions below read and
    // replace it, and render() draws it again. It is declared before the view, whose callbacks
    // refer to it.
    AgentPromptSession session;
    session.request = testing::makeRequest(7);
    // A candidate for a changed signer makes the two signer chips appear. Reuse is set in advance,
    // so the first drawing must show that chip selected.
    session.signerChangeCandidate = FlowPromptSignerChangeCandidate{uuidNumber(70), Text("curl"), Text("old.signer")};
    session.reuseExistingSignerRule = true;
    TrafficPromptView::Actions actions;
    // Answers only for this session's id. Any other id gets nothing, which tells the view that the
    // session it was drawn for is gone.
    actions.session = [&](const Uuid& id) -> std::optional<AgentPromptSession> {
        if (id == session.id()) return session;
        return std::nullopt;
    };
    // Writing replaces the session but draws nothing, so each click below is followed by render()
    // before the chips are checked.
    actions.write = [&](const AgentPromptSession& written) { session = written; };
    TrafficPromptView view(actions);
    view.resize(700, 780);
    auto render = [&] { view.apply(TrafficPromptViewModel::state(session, 1, fixedTime())); };
    render();
    auto* reuse = view.control<CGSelectionChip>("signer-reuse");
    ASSERT_NE(reuse, nullptr);
    EXPECT_TRUE(reuse->isVisibleTo(&view));
    EXPECT_TRUE(reuse->isSelected());
    // Selected but disabled: with a one-time duration the choice is kept and shown, though it has
    // no effect until a lasting duration is picked.
    EXPECT_FALSE(reuse->isEnabled()) << "a one-time answer stores no rule to update";

    // The session starts with a one-time duration, and this click makes it last. The same chip
    // pointer is checked again afterwards, because drawing updates the widgets in place.
    view.control<CGSelectionChip>("duration-Session")->click();
    render();
    EXPECT_TRUE(reuse->isEnabled());
    view.control<CGSelectionChip>("signer-separate")->click();
    render();
    EXPECT_FALSE(session.reuseExistingSignerRule);
    EXPECT_TRUE(view.control<CGSelectionChip>("signer-separate")->isSelected());
    // The title still names the session duration, so choosing between the signer chips left the
    // earlier choice alone.
    EXPECT_EQ(view.state().blockTitle, "Block Session");
}

}  // namespace
}  // namespace corvagate
