/*
 * Exercises the onboarding screen through its real widgets, over a view model whose coordinator,
 * workspace and defaults are fakes. A test publishes an activation snapshot or clicks a button,
 * settles, and then reads texts, colours, geometry or pixels back from the view and calls back
 * from the fakes. Settling comes between every cause and its check wherever the model has tasks to
 * run, because the view redraws from what those tasks leave behind. Two permission tests also run
 * a second coordinator over a fake extension service and carry its snapshots to the screen by
 * hand. The last tests put the screen inside the full window and keep pictures of each step in
 * light and dark.
 */
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QScrollArea>
#include <QScrollBar>
#include <QVariantAnimation>

#include "CorvaGate/activation/tests/ActivationTestSupport.hpp"
#include "CorvaGate/app/ContentView.hpp"
#include "CorvaGate/app/CorvaGateOnboardingView.hpp"
#include "CorvaGate/app/SystemSettingsButton.hpp"
#include "MainViewTestSupport.hpp"
#include "design-system/CGButtons.hpp"
#include "design-system/CGLabel.hpp"
#include "design-system/CGSelectionChip.hpp"
#include "design-system/CGStatusPill.hpp"
#include "design-system/CGTheme.hpp"
#include "design-system/StatusStyle.hpp"

namespace corvagate {
namespace {

using testing::clickIdentified;
using testing::findIdentified;
using testing::MainViewHarness;
using Step = CorvaGateOnboardingStep;

// Title and detail are derived from the id, so a row can be told apart in a failure message:
// "filter" gives "Step filter" and "What filter asks of you."
CorvaGateManualSetupStep setupStep(const char* id, CorvaGateChecklistState state) {
    return {Text(id), Text(std::string("Step ") + id), Text(std::string("What ") + id + " asks of you."), state};
}

// The checklist the coordinator keeps: the flow filter waiting for approval, so the permissions
// page lists install (done), approve (needs attention) and filter (pending) among other rows.
CorvaGateActivationSnapshot waitingForApproval() {
    CorvaGateActivationSnapshot snapshot = snapshotWithFlowFilter(CorvaGateActivationState::waitingForApproval);
    // The first row is there to be left out: the page drops "embed", so four steps here make three
    // rows. The three listed rows carry one state each, completed, attention and pending, which
    // lets a single picture show all of them.
    snapshot.manualSetupSteps = {
        {Text("embed"), Text("Embed system extensions in the app bundle"), Text("Not listed on this page."),
         CorvaGateChecklistState::completed},
        {Text("install"), Text("Install system extensions"),
         Text("Submit activation requests from CorvaGate so macOS can register the embedded extensions on this "
              "machine."),
         CorvaGateChecklistState::completed},
        {Text("approve"), Text("Approve system extensions in System Settings"),
         Text("When macOS requests approval, allow CorvaGate in Login Items & Extensions and then refresh "
              "diagnostics."),
         CorvaGateChecklistState::attentionRequired},
        {Text("filter"), Text("Enable the content filter preference"),
         Text("Turn on the content filter preference so the active flow-filter system extension begins receiving and "
              "enforcing traffic decisions."),
         CorvaGateChecklistState::pending},
    };
    return snapshot;
}

// The screen alone at the window's minimum size, shown on the offscreen platform.
struct OnboardingScreen {
    // Declared before the view because members are destroyed in reverse order: the view holds a
    // reference to the harness's model and has to go first.
    MainViewHarness harness;
    std::unique_ptr<CorvaGateOnboardingView> view;

    // Both arguments are optional. Without a snapshot the fake coordinator keeps whatever it
    // starts with, and without an appearance the view is left at its default, which the dot
    // colours in the steps test take to be light.
    explicit OnboardingScreen(std::optional<CorvaGateActivationSnapshot> snapshot = std::nullopt,
                              std::optional<bool> dark = std::nullopt) {
        // Published before the view exists, so the first build of the content already sees this
        // snapshot and no later update is needed to show it.
        if (snapshot) harness.fakes.coordinator->publish(*snapshot);
        harness.model->reopenOnboarding();
        // The harness is settled directly here, since the struct's own settle() also reaches for
        // the dots of a view that is still null at this point.
        harness.settle();
        view = std::make_unique<CorvaGateOnboardingView>(*harness.model);
        if (dark) cg::setAppearance(view.get(), *dark);
        view->resize(ContentView::minimumContentWidth, ContentView::minimumContentHeight);
        view->show();
        settle();
    }
    AppShellViewModel& model() { return *harness.model; }
    // The model's tasks, the screen's redraw, and the dots at rest.
    void settle() {
        // The order matters. Running the model's tasks is what delivers a step change and starts
        // the dots moving; ending the animation first would leave that new movement under way when
        // the test looks.
        harness.settle();
        // Jumping to the end time puts the dots at their final size and colour without waiting in
        // real time, so pixel checks don't depend on how fast the machine is.
        view->stepDots()->animation()->setCurrentTime(OnboardingStepDots::durationMs);
    }
    // Walks forward through the Next button, as a user would, and does nothing if the step is
    // already shown. It can't go back: asked for an earlier step it would press on to the last
    // one, where the button carries another identifier and the assertion fails.
    void goTo(Step step) {
        while (model().onboardingStep().value() != step) {
            // A failed ASSERT returns from goTo alone, not from the calling test. It still ends
            // the loop, which would otherwise spin forever on a step that never changes.
            ASSERT_TRUE(clickIdentified(*view, "OnboardingNextButton"));
            settle();
        }
    }
};

// A grabbed image holds the finished pixel, not a translucent colour, so the 30 % dot colour is
// blended over the background before the two are compared.
QColor fadedDot(bool dark) {
    return testing::blend(Color::cgText3().withOpacity(0.3).resolved(dark), Color::cgBg().resolved(dark));
}

// How many pixels of the row through the dot's centre are nearer its colour than the background.
int paintedWidth(const QImage& image, QPoint centre, QColor dot, QColor background) {
    // Sum of the channel differences, alpha left out. It serves to rank two candidates, so its
    // scale is of no importance.
    auto distance = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
    };
    int width = 0;
    // Looks at 21 pixels, from 10 left of the centre to 10 right of it. A 10-wide dot takes about
    // 5 on each side, which leaves room to notice one that is painted too large.
    for (int x = centre.x() - 10; x <= centre.x() + 10; ++x) {
        const QColor pixel = image.pixelColor(x, centre.y());
        // A smoothed edge pixel counts for the side it is nearer to, and an exact tie goes to the
        // background. The result can therefore be a pixel off the true diameter, which is why
        // callers allow a difference of 1.
        if (distance(pixel, dot) < distance(pixel, background)) ++width;
    }
    return width;
}

// One screen is walked through all three steps, so the cases must stay in step order: goTo moves
// forward, and the expected number of builds grows with each step.
TEST(OnboardingScreenSteps, HeaderFooterDotsAndContentOfEachStep) {
    OnboardingScreen screen;
    CorvaGateOnboardingView& view = *screen.view;
    CGLabel* title = view.titleLabel();
    CGAccentButton* primary = view.primaryButton();
    struct Case {
        Step step;
        const char* titleIdentifier;
        const char* titleText;
        bool back;
        const char* counter;
        const char* primaryIdentifier;
        const char* primaryText;
    };
    const std::vector<Case> cases{
        {Step::welcome, "OnboardingWelcomeStep", "Welcome", false, "Step 1 of 3", "OnboardingNextButton", "Continue"},
        {Step::permissions, "OnboardingPermissionStep", "Permissions", true, "Step 2 of 3", "OnboardingNextButton",
         "Continue"},
        {Step::modeSelection, "OnboardingModeSelectionStep", "Protection Mode", true, "Step 3 of 3",
         "OnboardingCompleteButton", "Finish Setup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.titleText);
        screen.goTo(c.step);
        // The header and footer keep their widgets; the identifiers move with the step.
        EXPECT_EQ(view.titleLabel(), title);
        EXPECT_EQ(view.primaryButton(), primary);
        EXPECT_EQ(findIdentified<CGLabel>(view, c.titleIdentifier), title);
        EXPECT_EQ(title->text(), c.titleText);
        EXPECT_EQ(view.backButton()->isVisibleTo(&view), c.back);
        EXPECT_EQ(view.backButton()->text(), "Back");
        EXPECT_TRUE(view.backButton()->objectName().isEmpty());
        EXPECT_EQ(view.stepCounter()->text(), c.counter);
        EXPECT_EQ(findIdentified<CGAccentButton>(view, c.primaryIdentifier), primary);
        EXPECT_EQ(primary->text(), c.primaryText);
        // One build for the first step and one more for each step entered since: the permissions
        // step, with raw value 1, expects 2. A higher count would mean that something other than
        // the step change rebuilt the content.
        EXPECT_EQ(view.stepContentBuilds(), 1 + static_cast<int>(rawValue(c.step)));
        // The content of a step exists while that step is shown. The accessors for the other steps
        // give null, so a test has to fetch them again after moving.
        EXPECT_EQ(view.permissionsContent() != nullptr, c.step == Step::permissions);
        EXPECT_EQ(view.modeContent() != nullptr, c.step == Step::modeSelection);

        // Dots: the current one large, the accent up to it, the rest faint.
        OnboardingStepDots* dots = view.stepDots();
        const QImage image = view.grab().toImage();
        for (std::size_t dot = 0; dot < 3; ++dot) {
            // The dot's index is compared with the step's raw value. On the permissions step dot 0
            // is reached, dot 1 is reached and current, and dot 2 is neither, giving widths of 8,
            // 10 and 8 with the accent on the first two.
            const bool current = static_cast<int>(dot) == rawValue(c.step);
            const bool reached = static_cast<int>(dot) <= rawValue(c.step);
            EXPECT_EQ(dots->diameter(dot), current ? 10.0 : 8.0) << dot;
            // The dot's centre is in the coordinates of the dots widget, while the image was
            // grabbed from the whole view, so it is mapped before a pixel is read.
            const QPoint centre = dots->mapTo(&view, dots->dotCenter(dot).toPoint());
            const QColor expected = reached ? cg::color(Color::cgAccent(), &view) : fadedDot(false);
            EXPECT_TRUE(testing::near(image.pixelColor(centre), expected, 6)) << dot;
            // Checks the size as painted, where the diameter above is what the widget reports. The
            // two could disagree if the painting ignored the diameter or clipped the dot.
            EXPECT_NEAR(paintedWidth(image, centre, expected, cg::color(Color::cgBg(), &view)), current ? 10 : 8, 1)
                << dot;
        }
    }

    // The Back button walks back; the primary button on the last step finishes the setup.
    ASSERT_TRUE(clickIdentified(view, "OnboardingCompleteButton"));
    screen.settle();
    // The test owns this view itself, so finishing the setup doesn't destroy it and the title
    // pointer can still be used after the setup is reopened below.
    EXPECT_FALSE(screen.model().showOnboarding().value());
    screen.model().reopenOnboarding();
    screen.goTo(Step::modeSelection);
    // Clicked through its accessor because the Back button carries no identifier to find it by.
    view.backButton()->click();
    screen.settle();
    EXPECT_EQ(screen.model().onboardingStep().value(), Step::permissions);
    EXPECT_EQ(title->objectName(), "OnboardingPermissionStep");
}

TEST(OnboardingScreenSteps, DotsMoveOnTheSpringAndOnlyAStepChangeRebuildsTheContent) {
    // The spring: at rest at the start, about 1 % past its target on the way, settled by the end.
    EXPECT_EQ(onboardingDotSpring(0), 0);
    double highest = 0;
    // The curve takes seconds while the duration is in milliseconds, hence the division. Sampling
    // every millisecond makes sure that the short overshoot isn't stepped over.
    for (int ms = 0; ms <= OnboardingStepDots::durationMs; ++ms)
        highest = std::max(highest, onboardingDotSpring(ms / 1e3));
    // The peak is held between two bounds: above 1.005 the overshoot is really there, and below
    // 1.02 it stays small. On the 2 unit change between diameters 8 and 10, 1 % is about 0.02.
    EXPECT_GT(highest, 1.005);
    EXPECT_LT(highest, 1.02);
    EXPECT_NEAR(onboardingDotSpring(OnboardingStepDots::durationMs / 1e3), 1, 1e-3);

    OnboardingScreen screen(waitingForApproval());
    CorvaGateOnboardingView& view = *screen.view;
    ASSERT_TRUE(clickIdentified(view, "OnboardingNextButton"));
    // Settles the harness and not the screen, because the screen's settle() would push the
    // animation to its end and the check for a running one would fail. The same holds for the
    // later step changes in this test.
    screen.harness.settle();
    QWidget* content = view.stepContent();
    ASSERT_NE(view.permissionsContent(), nullptr);
    EXPECT_EQ(view.stepContentBuilds(), 2);

    OnboardingStepDots* dots = view.stepDots();
    QVariantAnimation* spring = dots->animation();
    ASSERT_EQ(spring->state(), QAbstractAnimation::Running);
    // With the clock stopped, the position is moved by setCurrentTime alone, so each reading below
    // belongs to a known time. A running animation could advance between two checks.
    spring->stop();
    spring->setCurrentTime(0);
    // At time 0 the picture is still that of the welcome step: dot 0 large at 10, dot 1 small at 8
    // and without accent, although the model has already moved on.
    EXPECT_EQ(dots->diameter(0), 10);
    EXPECT_EQ(dots->diameter(1), 8);
    EXPECT_EQ(dots->accentWeight(1), 0);
    // Somewhere on the way, dot 0 shrinks from 10 towards 8 while dot 1 takes on the accent.
    // Ranges are checked instead of values, so a retuned spring doesn't break the test as long as
    // it is under way at 60 ms.
    spring->setCurrentTime(60);
    EXPECT_GT(dots->diameter(0), 8);
    EXPECT_LT(dots->diameter(0), 10);
    EXPECT_GT(dots->accentWeight(1), 0);
    EXPECT_LT(dots->accentWeight(1), 1);
    EXPECT_EQ(dots->accentWeight(0), 1) << "a dot already reached stays in the accent";
    spring->setCurrentTime(OnboardingStepDots::durationMs);
    // Compared exactly, although the spring itself is required to be within 0.001 of 1 at this
    // time and no closer. The dots have to land on their targets without that remainder.
    EXPECT_EQ(dots->diameter(0), 8);
    EXPECT_EQ(dots->diameter(1), 10);
    EXPECT_EQ(dots->accentWeight(1), 1);

    // A step change halfway continues from where the dots are.
    ASSERT_TRUE(clickIdentified(view, "OnboardingNextButton"));
    screen.harness.settle();
    spring->stop();
    spring->setCurrentTime(60);
    // Moving on to the mode step, dot 1 shrinks from 10 towards 8; this is the size it has reached
    // when the user turns back.
    const double halfway = dots->diameter(1);
    view.backButton()->click();
    screen.harness.settle();
    spring->stop();
    spring->setCurrentTime(0);
    // Time 0 of the new movement has to give the size just recorded. Starting from 8, the target
    // of the movement that was broken off, would make the dot jump.
    EXPECT_DOUBLE_EQ(dots->diameter(1), halfway);
    spring->setCurrentTime(OnboardingStepDots::durationMs);
    EXPECT_EQ(dots->diameter(1), 10);
    // Welcome, permissions, mode and permissions again: going back builds the content anew and
    // doesn't bring the earlier one back.
    EXPECT_EQ(view.stepContentBuilds(), 4);
    // Fetched again because the pointer taken earlier belonged to the first permissions content,
    // which two step changes have since replaced.
    content = view.stepContent();

    // Publications on the same step change texts in place.
    screen.harness.fakes.coordinator->publish(snapshotWithFlowFilter(CorvaGateActivationState::running));
    screen.model().selectUnknownTrafficMode(UnknownTrafficMode::permissive);
    screen.settle();
    // The same pointer and the same count show that nothing was rebuilt, and the pill's new text
    // shows that the update did arrive. Without the last check, a screen that ignored publications
    // would pass too.
    EXPECT_EQ(view.stepContent(), content);
    EXPECT_EQ(view.stepContentBuilds(), 4);
    EXPECT_EQ(view.permissionsContent()->statusPill()->text(), "Protection On");
}

// Turn On Protection is offered only where the state shown leaves it something to do.
TEST(OnboardingScreenPermissions, PillColourTextSummaryAndTurnOnFollowTheFlowFilter) {
    // One screen serves all cases, so each row also tests the change from the state before it:
    // after running, the disabled row has to make the button available again.
    OnboardingScreen screen;
    screen.goTo(Step::permissions);
    struct Case {
        // An empty optional stands for a snapshot with no components at all, which must read the
        // same as a computer where nothing has been set up.
        std::optional<CorvaGateActivationState> state;
        const AdaptiveColor& colour;
        const char* pill;
        const char* summary;
        bool turnOn;
    };
    const std::vector<Case> cases{
        {std::nullopt, Color::cgText3(), "Needs Setup",
         "CorvaGate has not activated its system extension on this computer yet.", true},
        {CorvaGateActivationState::waitingForApproval, Color::cgAmber(), "Needs Approval",
         "Linux still needs your approval in the administrator prompt before CorvaGate can start filtering.", false},
        {CorvaGateActivationState::running, Color::cgGreen(), "Protection On",
         "CorvaGate is installed and actively filtering traffic on this computer.", false},
        {CorvaGateActivationState::disabled, Color::cgText3(), "Protection Off",
         "The extension is installed. Turn on protection when you are ready to start filtering traffic.", true},
        {CorvaGateActivationState::degraded, Color::cgRed(), "Needs Attention",
         "CorvaGate is present, but setup still needs attention before protection is reliable.", false},
        {CorvaGateActivationState::error, Color::cgRed(), "Needs Attention",
         "CorvaGate is present, but setup still needs attention before protection is reliable.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pill);
        screen.harness.fakes.coordinator->publish(c.state ? snapshotWithFlowFilter(*c.state)
                                                          : CorvaGateActivationSnapshot{});
        screen.settle();
        OnboardingPermissionsContent* content = screen.view->permissionsContent();
        ASSERT_NE(content, nullptr);
        // The adaptive colour is compared, not a resolved one, so the check doesn't depend on the
        // appearance in use.
        EXPECT_EQ(content->statusPill()->color(), c.colour);
        EXPECT_EQ(content->statusPill()->text(), c.pill);
        EXPECT_EQ(content->summary()->text(), c.summary);
        EXPECT_EQ(findIdentified<QAbstractButton>(*screen.view, "OnboardingEnableProtectionButton")->isEnabled(),
                  c.turnOn);
    }
}

TEST(OnboardingScreenPermissions, ChecklistRowsWithHairlinesBetweenThemByPosition) {
    using State = CorvaGateChecklistState;
    struct Case {
        const char* name;
        // Steps as published, against the state texts expected on the page. The two lists can
        // differ in length because the page leaves out ids it doesn't list: "filter" and
        // "endpoint-security" make one row, and "embed" alone makes none.
        std::vector<CorvaGateManualSetupStep> steps;
        std::vector<std::string> states;
    };
    const std::vector<Case> cases{
        {"three",
         {setupStep("embed", State::completed), setupStep("install", State::completed),
          setupStep("approve", State::attentionRequired), setupStep("filter", State::pending)},
         {"Completed", "Needs Attention", "Pending"}},
        {"one", {setupStep("filter", State::completed), setupStep("endpoint-security", State::pending)}, {"Completed"}},
        {"none", {setupStep("embed", State::completed)}, {}},
        // Two rows with the last row's id: by id the first would lose its hairline.
        {"repeated id",
         {setupStep("install", State::pending), setupStep("approve", State::pending),
          setupStep("install", State::completed)},
         {"Pending", "Pending", "Completed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CorvaGateActivationSnapshot snapshot;
        snapshot.manualSetupSteps = c.steps;
        // A new screen for each case, so that rows are counted as first built and none can be left
        // over from the case before.
        OnboardingScreen screen(snapshot);
        screen.goTo(Step::permissions);
        OnboardingPermissionsContent* content = screen.view->permissionsContent();
        ASSERT_NE(content, nullptr);
        const std::vector<QWidget*>& rows = content->checklistRows();
        const std::vector<QWidget*>& hairlines = content->checklistHairlines();
        ASSERT_EQ(rows.size(), c.states.size());
        // The empty list is handled apart because the sizes are unsigned: 0 - 1 would wrap to a
        // huge number. Three rows take two hairlines, one row takes none.
        ASSERT_EQ(hairlines.size(), rows.empty() ? 0 : rows.size() - 1);
        EXPECT_EQ(content->checklistCard()->isVisibleTo(screen.view.get()), !rows.empty());
        for (std::size_t index = 0; index < rows.size(); ++index) {
            const QList<CGLabel*> labels = rows[index]->findChildren<CGLabel*>();
            ASSERT_FALSE(labels.isEmpty());
            // A row has several labels and no identifiers for them here; the last one found holds
            // the state. A label added after it in the row would break this lookup.
            EXPECT_EQ(labels.back()->text().toStdString(), c.states[index]);
        }
        QWidget* card = content->checklistCard();
        for (std::size_t index = 0; index < hairlines.size(); ++index) {
            const QPoint at = hairlines[index]->mapTo(card, QPoint(0, 0));
            // The hairline starts 52 from the card's left edge and, by the width check below, runs
            // all the way to the right edge, so it is inset on one side only.
            EXPECT_EQ(at.x(), 52);
            EXPECT_EQ(hairlines[index]->height(), 1);
            EXPECT_EQ(at.x() + hairlines[index]->width(), card->width());
            // QRect::bottom() is the last row of pixels inside the rectangle. A row at 0 with
            // height 40 has its bottom at 39, so a hairline at 40 passes, and the next row may
            // begin at the same position or lower.
            EXPECT_GE(at.y(), rows[index]->geometry().bottom());
            EXPECT_LE(at.y(), rows[index + 1]->geometry().top());
        }
    }
}

TEST(OnboardingScreenPermissions, EachButtonCallsItsOperation) {
    OnboardingScreen screen(snapshotWithFlowFilter(CorvaGateActivationState::notInstalled));
    screen.goTo(Step::permissions);
    FakeActivationCoordinator& coordinator = *screen.harness.fakes.coordinator;
    CorvaGateOnboardingView& view = *screen.view;
    // Nothing to open, as on Linux: disabled, saying where approval is.
    QAbstractButton* settings = view.permissionsContent()->buttons()[1];
    EXPECT_FALSE(settings->isEnabled());
    EXPECT_EQ(settings->toolTip(), systemSettingsUnavailableText());
    // A workspace with a settings pane: the step made again offers it.
    screen.harness.fakes.workspace.locations = {"settings://extensions"};
    // The step is left and entered again so that its content is built with the new location in
    // place. Staying on the page would test the old button.
    screen.model().goBackOnboarding();
    screen.settle();
    screen.goTo(Step::permissions);
    const std::array<QAbstractButton*, 4>& buttons = view.permissionsContent()->buttons();
    const std::vector<QString> captions{"Install Extensions", "Desktop Settings", "Turn On Protection", "Refresh"};
    for (std::size_t index = 0; index < buttons.size(); ++index) EXPECT_EQ(buttons[index]->text(), captions[index]);
    EXPECT_TRUE(buttons[3]->objectName().isEmpty()) << "Refresh carries no identifier";
    EXPECT_NE(dynamic_cast<CGAccentButton*>(buttons[0]), nullptr);
    EXPECT_NE(dynamic_cast<CGGhostButton*>(buttons[1]), nullptr);
    EXPECT_NE(dynamic_cast<CGAccentButton*>(buttons[2]), nullptr);
    EXPECT_NE(dynamic_cast<CGGhostButton*>(buttons[3]), nullptr);

    // Start-up may have logged calls of its own. Clearing them lets the checks below compare the
    // whole list, which also catches a button that calls more than its own operation.
    coordinator.calls.clear();
    ASSERT_TRUE(clickIdentified(view, "OnboardingInstallExtensionsButton"));
    screen.settle();
    EXPECT_EQ(coordinator.calls, (std::vector<std::string>{"activateExtensions(all)"}));
    EXPECT_TRUE(buttons[1]->toolTip().isEmpty());
    ASSERT_TRUE(clickIdentified(view, "OnboardingOpenSystemSettingsButton"));
    // Opening the settings goes to the workspace and not to the coordinator, so it is missing from
    // the list of calls at the end. It is checked without settling, as the click opens the
    // location at once.
    EXPECT_EQ(screen.harness.fakes.workspace.opened, (std::vector<std::string>{"settings://extensions"}));
    ASSERT_TRUE(clickIdentified(view, "OnboardingEnableProtectionButton"));
    screen.settle();
    buttons[3]->click();
    screen.settle();
    EXPECT_EQ(coordinator.calls,
              (std::vector<std::string>{"activateExtensions(all)", "enableContentFilter", "refresh"}));
}

// Install Extensions on a computer where nothing is installed, with the administrator's prompt up: the
// screen shows what the coordinator publishes as the requests are submitted and the approval is asked
// for, without a Refresh: approval needed, its step asking for attention, and Install not offered
// again while the requests wait.
TEST(OnboardingScreenPermissions, InstallingShowsTheApprovalItWaitsForWithoutARefresh) {
    using Service = platform::FakeSystemExtensionService;
    // Two coordinators take part. The screen's fake records the click, while the one in the
    // activation harness does the work and yields the snapshots, which the test passes on to the
    // fake. What the screen shows is thus what a working coordinator publishes.
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        testing::ActivationHarness activation;
        activation.embedBothExtensionsWithTheirEntitlements();
        OnboardingScreen screen(activation.refreshedWith({}, {}), dark);
        screen.goTo(Step::permissions);
        OnboardingPermissionsContent* content = screen.view->permissionsContent();
        ASSERT_NE(content, nullptr);
        ASSERT_EQ(content->statusPill()->text(), "Needs Setup");
        ASSERT_TRUE(clickIdentified(*screen.view, "OnboardingInstallExtensionsButton"));
        screen.settle();
        ASSERT_EQ(screen.harness.fakes.coordinator->calls.back(), "activateExtensions(all)");

        // What the coordinator publishes for that call, and once the administrator is asked.
        for (const char* bundle : {testing::flowFilterBundleID, testing::processObserverBundleID})
            activation.systemExtensions.script(Service::Kind::activation, bundle, {Service::NeedApproval{}});
        std::vector<CorvaGateActivationSnapshot> published;
        auto& coordinator = activation.get();
        // The callback stores into a vector local to this loop, which is destroyed before the
        // harness. That is why the callback is taken off again once the queued work has run.
        activation.onMain([&] {
            coordinator.setOnSnapshotChange(
                [&](CorvaGateActivationSnapshot snapshot) { published.push_back(snapshot); });
            coordinator.activateExtensions(CorvaGateActivationScope::all);
        });
        // Submitting publishes once, before any queued work runs. This first snapshot must already
        // show the need for approval, so the user isn't left looking at "Needs Setup" in between.
        ASSERT_EQ(published.size(), 1u);
        screen.harness.fakes.coordinator->publish(published[0]);
        screen.settle();
        EXPECT_EQ(content->statusPill()->text(), "Needs Approval");
        activation.main.runReady();
        activation.onMain([&] { coordinator.setOnSnapshotChange({}); });
        // One snapshot from the submission plus one notice for each of the two extensions makes
        // three.
        ASSERT_EQ(published.size(), 3u) << "one approval notice for each unit";
        screen.harness.fakes.coordinator->publish(published.back());
        screen.settle();

        EXPECT_EQ(content->statusPill()->text(), "Needs Approval");
        EXPECT_EQ(content->summary()->text(),
                  "Linux still needs your approval in the administrator prompt before CorvaGate can start filtering.");
        std::map<std::string, CorvaGateChecklistState> steps;
        for (const auto& step : screen.model().onboardingPermissionSteps()) steps[step.id.str()] = step.state;
        EXPECT_EQ(steps["approve"], CorvaGateChecklistState::attentionRequired);
        EXPECT_FALSE(findIdentified<QAbstractButton>(*screen.view, "OnboardingInstallExtensionsButton")->isEnabled());
        testing::keepArtefact(*screen.view,
                              std::string("onboarding-permissions-awaiting-approval-") + (dark ? "dark" : "light"));

        // The administrator approves: both requests finish, and the refresh that follows finds both
        // units running with the filter's configuration on. Nothing is left to install or turn on.
        activation.systemExtensions.setInstalled(testing::flowFilterBundleID,
                                                 {{testing::flowFilterBundleID, "1.0", "42", true, false, false}});
        activation.systemExtensions.setInstalled(testing::processObserverBundleID,
                                                 {{testing::processObserverBundleID, "1.0", "42", true, false, false}});
        activation.onMain([&] {
            coordinator.setOnSnapshotChange(
                [&](CorvaGateActivationSnapshot snapshot) { published.push_back(snapshot); });
            for (const auto request : activation.systemExtensions.openRequests())
                activation.systemExtensions.deliver(request, {Service::Finish{}});
        });
        activation.main.runReady();
        activation.onMain([&] { coordinator.setOnSnapshotChange({}); });
        // The vector still holds the three earlier snapshots, so the newest is taken from the
        // back. The content pointer remains good, as publishing on the same step doesn't rebuild
        // it.
        screen.harness.fakes.coordinator->publish(published.back());
        screen.settle();
        EXPECT_EQ(content->statusPill()->text(), "Protection On");
        EXPECT_FALSE(findIdentified<QAbstractButton>(*screen.view, "OnboardingInstallExtensionsButton")->isEnabled());
        EXPECT_FALSE(findIdentified<QAbstractButton>(*screen.view, "OnboardingEnableProtectionButton")->isEnabled());
        testing::keepArtefact(*screen.view,
                              std::string("onboarding-permissions-protection-on-") + (dark ? "dark" : "light"));
    }
}

// Turn On Protection before anything is installed saves the filter's configuration as on, which
// nothing runs yet: the step says protection waits for Install Extensions, and offers the button no
// more, until the filter is installed.
TEST(OnboardingScreenPermissions, TurningOnBeforeInstallingSaysProtectionWaitsForInstall) {
    // As in the test above, the click is recorded by the screen's fake and a second coordinator
    // produces the snapshot that answers it, here for the content filter alone.
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        testing::ActivationHarness activation;
        activation.embedBothExtensionsWithTheirEntitlements();
        OnboardingScreen screen(activation.refreshedWith({}, {}), dark);
        screen.goTo(Step::permissions);
        OnboardingPermissionsContent& content = *screen.view->permissionsContent();
        ASSERT_EQ(content.statusPill()->text(), "Needs Setup");
        // The note starts hidden, which makes its appearance below a result of the request and not
        // something the page shows whenever nothing is installed.
        EXPECT_FALSE(content.note()->isVisibleTo(screen.view.get()));
        ASSERT_TRUE(clickIdentified(*screen.view, "OnboardingEnableProtectionButton"));
        screen.settle();
        ASSERT_EQ(screen.harness.fakes.coordinator->calls.back(), "enableContentFilter");

        // What the coordinator publishes for that call.
        std::vector<CorvaGateActivationSnapshot> published;
        auto& coordinator = activation.get();
        activation.onMain([&] {
            coordinator.setOnSnapshotChange(
                [&](CorvaGateActivationSnapshot snapshot) { published.push_back(snapshot); });
            coordinator.enableContentFilter();
        });
        activation.main.runReady();
        activation.onMain([&] { coordinator.setOnSnapshotChange({}); });
        ASSERT_FALSE(published.empty());
        screen.harness.fakes.coordinator->publish(published.back());
        screen.settle();

        // The pill doesn't change, since nothing is installed yet. The note and the disabled
        // button are what tell the user that the request was taken.
        EXPECT_EQ(content.statusPill()->text(), "Needs Setup");
        ASSERT_TRUE(content.note()->isVisibleTo(screen.view.get()));
        EXPECT_EQ(content.note()->text(),
                  "Protection is set to turn on. It starts once Install Extensions has installed CorvaGate's "
                  "extensions.");
        // Waiting for an install is an ordinary state and must not be reported as a failure.
        // Install stays enabled because it is the step that gets things going.
        EXPECT_FALSE(content.failure()->isVisibleTo(screen.view.get()));
        EXPECT_FALSE(findIdentified<QAbstractButton>(*screen.view, "OnboardingEnableProtectionButton")->isEnabled());
        EXPECT_TRUE(findIdentified<QAbstractButton>(*screen.view, "OnboardingInstallExtensionsButton")->isEnabled());
        testing::keepArtefact(*screen.view,
                              std::string("onboarding-permissions-protection-set-") + (dark ? "dark" : "light"));

        // Once installed, the filter's own state says the rest.
        CorvaGateActivationSnapshot running = published.back();
        // Starts from a copy of the last snapshot and changes the component states alone, so the
        // note has to disappear because the filter runs, even though nothing else in the snapshot
        // differs.
        for (CorvaGateComponentStatus& status : running.components) status.state = CorvaGateActivationState::running;
        screen.harness.fakes.coordinator->publish(running);
        screen.settle();
        EXPECT_FALSE(content.note()->isVisibleTo(screen.view.get()));
    }
}

// The Diagnostics page, which also tells why, is out of reach while the setup shows: a request
// of Install Extensions or Turn On Protection that fails says why under the buttons.
TEST(OnboardingScreenPermissions, AFailedRequestSaysWhyUnderTheButtons) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        OnboardingScreen screen(waitingForApproval(), dark);
        screen.goTo(Step::permissions);
        OnboardingPermissionsContent& content = *screen.view->permissionsContent();
        // The starting snapshot has no failure to report. The failing one below is built from the
        // same function and differs in its last event alone, so the text shown can come from
        // nowhere else.
        EXPECT_FALSE(content.failure()->isVisibleTo(screen.view.get()));

        CorvaGateActivationSnapshot failed = waitingForApproval();
        failed.lastEvent = Text("Flow Filter request failed: No system bus to ask systemd for the unit. [systemd:1]");
        screen.harness.fakes.coordinator->publish(failed);
        screen.settle();
        ASSERT_TRUE(content.failure()->isVisibleTo(screen.view.get()));
        // The event is shown word for word, with the bracketed code at its end, so the user can
        // pass on exactly what was reported.
        EXPECT_EQ(content.failure()->text().toStdString(), failed.lastEvent->str());
        EXPECT_EQ(content.failure()->textColor(), Color::cgRed());
        // Right under the buttons it answers.
        const QWidget* buttons = content.buttons()[0]->parentWidget();
        EXPECT_GT(content.failure()->y(), buttons->y());
        EXPECT_LT(content.failure()->y(), content.checklistCard()->y());

        // A second failure with different wording, from turning on the filter instead of
        // installing. It replaces the first text while that one is still showing.
        failed.lastEvent =
            Text("Failed to enable the content filter: The filter's preferences helper is not installed.");
        screen.harness.fakes.coordinator->publish(failed);
        screen.settle();
        EXPECT_EQ(content.failure()->text().toStdString(), failed.lastEvent->str());
        testing::keepArtefact(*screen.view, std::string("onboarding-permissions-failure-") + (dark ? "dark" : "light"));

        // A request that goes through takes it away.
        failed.lastEvent = Text("Submitted system extension activation request.");
        screen.harness.fakes.coordinator->publish(failed);
        screen.settle();
        EXPECT_FALSE(content.failure()->isVisibleTo(screen.view.get()));
    }
}

TEST(OnboardingScreenMode, ChipsOnlySelectAndTheCardsShowSelectedAndApplied) {
    OnboardingScreen screen;
    // The mode in force is known once the start-up read answers.
    ASSERT_TRUE(screen.harness.fakes.coordinator->completeLoadUnknownTrafficMode(UnknownTrafficMode::alerting));
    screen.goTo(Step::modeSelection);
    AppShellViewModel& model = screen.model();
    CorvaGateOnboardingView& view = *screen.view;
    OnboardingModeContent* content = view.modeContent();
    ASSERT_NE(content, nullptr);
    const std::array<CGSelectionChip*, 3>& chips = content->chips();
    EXPECT_EQ(chips[0]->text(), "Alerting");
    EXPECT_EQ(chips[1]->text(), "Permissive");
    EXPECT_EQ(chips[2]->text(), "Blocking");
    EXPECT_EQ(chips[0]->width(), chips[2]->width()) << "the chips share the row";
    EXPECT_EQ(content->cards()[0]->width(), content->cards()[1]->width());

    struct Case {
        std::size_t chip;
        const char* selected;
        std::optional<std::string> warning;
    };
    // Read while alerting is the selected mode and copied, because the model's warning follows the
    // selection and would be a different text once a chip is clicked.
    const std::string alertingWarning(*model.unknownTrafficModeWarningText());
    ASSERT_NE(alertingWarning.find("Alerting mode needs"), std::string::npos) << "the agent is not ready here";
    // Alerting comes last because it is selected at the start: the other chips are clicked first,
    // so every click changes the selection. The order also takes the warning from hidden to shown
    // and then from one text to another.
    const std::vector<Case> cases{
        {1, "Permissive", std::nullopt},
        {2, "Blocking",
         "Blocking mode drops unknown traffic immediately. Keep explicit allow or ask rules in place for anything you "
         "still want to review interactively."},
        {0, "Alerting", alertingWarning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selected);
        chips[c.chip]->click();
        screen.settle();
        EXPECT_FALSE(model.showBlockingModeConfirmation().value()) << "choosing only selects";
        EXPECT_EQ(model.appliedUnknownTrafficMode().value(), UnknownTrafficMode::alerting);
        for (std::size_t index = 0; index < chips.size(); ++index)
            EXPECT_EQ(chips[index]->isSelected(), index == c.chip);
        // Card 0 follows the chip and card 1 the mode in force. After Permissive is clicked they
        // read "Permissive" and "Alerting"; they agree again once Alerting is chosen.
        EXPECT_EQ(content->cardTitle(0)->text(), c.selected);
        EXPECT_EQ(content->cardDetail(0)->text().toStdString(), model.unknownTrafficModeDescription());
        EXPECT_EQ(content->cardTitle(1)->text(), "Alerting") << "the active card shows the applied mode";
        EXPECT_EQ(content->cardDetail(1)->text().toStdString(), model.unknownTrafficModeStatus().value());
        EXPECT_EQ(content->warningBox()->isVisibleTo(&view), c.warning.has_value());
        if (c.warning) {
            EXPECT_EQ(content->warningText()->text().toStdString(), *c.warning);
            EXPECT_GT(content->warningBox()->y(), content->cards()[0]->parentWidget()->geometry().bottom());
        }
    }
    EXPECT_EQ(view.stepContent(), content) << "choosing a chip rebuilds nothing";

    // Blocking asks for its confirmation only when the setup is finished.
    chips[2]->click();
    ASSERT_TRUE(clickIdentified(view, "OnboardingCompleteButton"));
    screen.settle();
    EXPECT_TRUE(model.showBlockingModeConfirmation().value());
}

TEST(OnboardingScreenInWindow, AFreshHomeShowsItInPlaceOfTheShellUntilFinished) {
    testing::ensureApplication();
    ViewModelHarness fakes;
    // Has to happen before the model is made, as the stored value decides whether the setup is
    // shown at start-up.
    fakes.defaults.removeValue(AppShellViewModel::onboardingCompletedKey);
    std::shared_ptr<AppShellViewModel> model = fakes.make();
    // A long checklist, so that the permissions step is taller than the window too.
    CorvaGateActivationSnapshot longChecklist;
    // Ten rows with the same id are enough: the page keeps rows with a repeated id, so they all
    // add to the height.
    longChecklist.manualSetupSteps.assign(10, setupStep("approve", CorvaGateChecklistState::pending));
    fakes.coordinator->publish(longChecklist);
    fakes.settle();
    ContentView window(*model);
    window.resize(ContentView::minimumContentWidth, ContentView::minimumContentHeight);
    window.show();
    QCoreApplication::processEvents();
    ASSERT_TRUE(model->showOnboarding().value());
    CorvaGateOnboardingView* screen = window.onboarding();
    ASSERT_NE(screen, nullptr);
    EXPECT_TRUE(screen->isVisibleTo(&window));
    EXPECT_FALSE(window.shell()->isVisibleTo(&window));
    EXPECT_EQ(screen->geometry(), window.rect()) << "it fills the window";
    // The content column: at most 580 wide, centred; the scroll area shows no indicators.
    EXPECT_EQ(screen->contentColumn()->width(), CorvaGateOnboardingView::maximumContentWidth);
    const QPoint column = screen->contentColumn()->mapTo(screen, QPoint(0, 0));
    // Twice the left margin plus the column's width gives the width of the screen. An odd
    // remainder can't be halved: with a width of 901 the margin is 160 and the sum 900, hence the
    // tolerance of 1.
    EXPECT_NEAR(column.x() * 2 + CorvaGateOnboardingView::maximumContentWidth, screen->width(), 1);
    EXPECT_EQ(screen->scrollArea()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(screen->scrollArea()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    // Scrolled down on one step, the next is shown from its top. The wrapped texts take their heights
    // over a few layout passes.
    for (int pass = 0; pass < 3; ++pass) QCoreApplication::processEvents();
    // The scroll bars are never shown, but a hidden bar still keeps its range and value, so it can
    // be used to scroll and to read the position.
    screen->scrollArea()->verticalScrollBar()->setValue(screen->scrollArea()->verticalScrollBar()->maximum());
    ASSERT_GT(screen->scrollArea()->verticalScrollBar()->value(), 0) << "the welcome step is taller than the window";
    ASSERT_TRUE(clickIdentified(window, "OnboardingNextButton"));
    fakes.settle();
    for (int pass = 0; pass < 3; ++pass) QCoreApplication::processEvents();
    // The permissions step must itself be scrollable. If it fitted the window, its position would
    // be 0 in any case and the next check would prove nothing.
    ASSERT_GT(screen->scrollArea()->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(screen->scrollArea()->verticalScrollBar()->value(), 0);
    ASSERT_TRUE(clickIdentified(window, "OnboardingNextButton"));
    fakes.settle();
    QCoreApplication::processEvents();
    ASSERT_TRUE(clickIdentified(window, "OnboardingCompleteButton"));
    fakes.settle();
    QCoreApplication::processEvents();
    // The window drops the screen when the setup is finished, so the pointer held above must not
    // be used from here on; the reopened one is fetched from the window.
    EXPECT_EQ(window.onboarding(), nullptr);
    EXPECT_TRUE(window.shell()->isVisibleTo(&window));

    // Reopened, it starts again at the welcome step.
    model->reopenOnboarding();
    QCoreApplication::processEvents();
    ASSERT_NE(window.onboarding(), nullptr);
    EXPECT_NE(findIdentified<CGLabel>(window, "OnboardingWelcomeStep"), nullptr);
    // A count of 1 shows that the window made a new screen. The old one, kept and shown again,
    // would have counted its earlier steps as well.
    EXPECT_EQ(window.onboarding()->stepContentBuilds(), 1);
}

TEST(OnboardingScreenPictures, EveryStepInBothAppearances) {
    for (const bool dark : {false, true}) {
        // A new screen for each appearance, so the dark pass starts at the welcome step again;
        // goTo couldn't lead back there from the last step.
        OnboardingScreen screen(waitingForApproval(), dark);
        // The start-up load answered first, so that the active card shows alerting in force.
        screen.harness.fakes.coordinator->completeLoadUnknownTrafficMode(UnknownTrafficMode::alerting);
        screen.settle();
        // A mode picked but not applied: the cards differ and the warning shows.
        screen.model().selectUnknownTrafficMode(UnknownTrafficMode::blocking);
        const std::string appearance = dark ? "-dark" : "-light";
        for (const auto& [step, name] :
             {std::pair{Step::welcome, "onboarding-welcome"}, std::pair{Step::permissions, "onboarding-permissions"},
              std::pair{Step::modeSelection, "onboarding-mode"}}) {
            screen.goTo(step);
            // The appearance is part of the name, so the light and dark pictures of a step are
            // kept side by side.
            testing::keepArtefact(*screen.view, name + appearance);
            const QImage image = screen.view->grab().toImage();
            // A point 4 pixels from the left edge at half height, in the margin beside the centred
            // column, where no content should be painted. It checks that the background follows
            // the chosen appearance; the rest is for the kept pictures to show.
            EXPECT_TRUE(
                testing::near(image.pixelColor(4, image.height() / 2), cg::color(Color::cgBg(), screen.view.get())))
                << name;
        }
    }
}

}  // namespace
}  // namespace corvagate
