#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QSplitter>

#include "CorvaGate/app/ContentView.hpp"
#include "CorvaGate/app/CorvaGateRulesView.hpp"
#include "CorvaGate/app/OverviewPage.hpp"
#include "CorvaGate/app/RuleDraftForm.hpp"
#include "CorvaGate/app/RuleDraftListModel.hpp"
#include "MainViewTestSupport.hpp"
#include "design-system/CGButtons.hpp"
#include "design-system/CGCard.hpp"
#include "design-system/CGLabel.hpp"
#include "design-system/CGSelectionChip.hpp"
#include "design-system/CGSwitch.hpp"
#include "design-system/CGTheme.hpp"
#include "design-system/CGViewParts.hpp"
#include "testing/RuleBuilder.hpp"

namespace corvagate {
namespace {

using D = RuleDestination;
using testing::clickIdentified;
using testing::contrastRatio;
using testing::findIdentified;
using testing::MainViewHarness;

Uuid ruleID(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return *Uuid::parse(text);
}

Rule stored(int n, const char* name, std::uint16_t port = 443) {
    return RuleBuilder(name)
        .id(ruleID(n))
        .action(RuleAction::drop)
        .priority(10)
        .destination({D::hostnameExact(std::string(name) + ".test"), D::portExact(port)});
}

// The page on its own, shown at the window's size less the sidebar.
struct RulesPage {
    MainViewHarness harness;
    CorvaGateRulesView view;

    explicit RulesPage(const std::vector<Rule>& rules = {}) : harness(rules), view(*harness.model) {
        view.resize(ContentView::minimumContentWidth - ContentView::sidebarWidth - 1,
                    ContentView::minimumContentHeight);
        view.show();
        settle();
    }
    void settle() { harness.settle(); }
    AppShellViewModel& model() { return *harness.model; }
    const std::vector<EditableRuleDraft>& drafts() { return model().ruleEditorDrafts().value(); }
    RuleDraftForm& form() { return *view.form(); }
    // Each character as a key press to the focused field, as typing does; a line not yet typed in is
    // entered as a click after its text does, with the cursor at its end.
    void type(QWidget* field, const QString& text) {
        auto* line = qobject_cast<QLineEdit*>(field);
        if (line != nullptr && QApplication::focusWidget() != field) line->end(false);
        field->setFocus();
        for (const QChar c : text) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QCoreApplication::sendEvent(field, &press);
        }
    }
    QColor rowColour(int row, int x) {
        const QRect rect = view.list()->visualRect(view.listModel()->index(row));
        return view.list()->viewport()->grab().toImage().pixelColor(x, rect.top() + 3);
    }
};

TEST(RulesPage, EmptyStateCreatesAFirstRuleAndShowsItInTheEditor) {
    RulesPage page;
    EXPECT_TRUE(page.view.emptyState()->isVisibleTo(&page.view));
    EXPECT_FALSE(page.view.list()->isVisibleTo(&page.view));
    EXPECT_FALSE(page.view.saveButton()->isEnabled());
    EXPECT_FALSE(page.view.clearButton()->isEnabled());
    EXPECT_TRUE(page.view.refreshButton()->isEnabled());
    EXPECT_FALSE(page.view.isEditing());
    EXPECT_TRUE(page.view.placeholder()->isVisibleTo(&page.view));

    page.view.createRuleButton()->click();
    page.settle();
    ASSERT_EQ(page.drafts().size(), 1u);
    EXPECT_EQ(page.view.selectedDraftID(), page.drafts()[0].id);
    EXPECT_TRUE(page.view.isEditing());
    EXPECT_EQ(page.form().nameField()->text(), "New Rule");
    EXPECT_TRUE(page.view.list()->isVisibleTo(&page.view));
    EXPECT_TRUE(page.view.saveButton()->isEnabled());
}

TEST(RulesPage, AddSelectsTheNewDraftAndMarksItsRow) {
    RulesPage page({stored(1, "alpha"), stored(2, "beta")});
    EXPECT_TRUE(page.view.clearButton()->isEnabled());
    EXPECT_FALSE(page.view.saveButton()->isEnabled());
    const int middle = page.view.list()->viewport()->width() / 2;
    const QColor unmarked = page.rowColour(0, middle);

    ASSERT_TRUE(clickIdentified(page.view, "AddRuleDraftButton"));
    page.settle();
    ASSERT_EQ(page.drafts().size(), 3u);
    EXPECT_EQ(page.view.selectedDraftID(), page.drafts()[2].id);
    EXPECT_EQ(page.form().draftID(), page.drafts()[2].id);
    EXPECT_EQ(page.form().hostField()->text().toStdString(), page.drafts()[2].hostPattern.str());
    EXPECT_TRUE(testing::near(page.rowColour(2, middle), cg::color(Color::cgAccentMuted(), &page.view)));
    EXPECT_EQ(page.rowColour(0, middle), unmarked);

    page.view.selectRow(0);
    page.settle();
    EXPECT_EQ(page.form().nameField()->text(), "alpha");
    EXPECT_TRUE(testing::near(page.rowColour(0, middle), cg::color(Color::cgAccentMuted(), &page.view)));
    EXPECT_EQ(page.view.listModel()->resetCount(), 0) << "adding inserts a row";
}

TEST(RulesPage, RowTexts) {
    struct Case {
        const char* name;
        EditableRuleHostMatchKind kind;
        const char* host;
        const char* port;
        QString title;
        QString hostText;
        QString portText;
    };
    for (const Case& c : std::vector<Case>{
             {"", EditableRuleHostMatchKind::exact, "api.test", "443", "(Unnamed)", "api.test", ":443"},
             {"   ", EditableRuleHostMatchKind::suffix, "", "", "   ", "", "any"},
             {"web", EditableRuleHostMatchKind::any, "kept.test", " 80", "web", "", ": 80"},
         }) {
        EditableRuleDraft draft;
        draft.name = c.name;
        draft.hostMatchKind = c.kind;
        draft.hostPattern = c.host;
        draft.portText = c.port;
        EXPECT_EQ(RuleDraftRowDelegate::titleText(draft), c.title);
        EXPECT_EQ(RuleDraftRowDelegate::hostText(draft), c.hostText);
        EXPECT_EQ(RuleDraftRowDelegate::portText(draft), c.portText);
    }
    EXPECT_EQ(capitalizedWords("promptResolved"), "Promptresolved");
    EXPECT_EQ(capitalizedWords("allow"), "Allow");
}

TEST(RulesPage, FormFieldsFollowTheDraftAndWriteThroughIt) {
    RulesPage page({stored(1, "alpha")});
    page.view.selectRow(0);
    page.settle();
    RuleDraftForm& form = page.form();
    const Uuid id = ruleID(1);
    auto draft = [&page] { return page.drafts()[0]; };

    // Host kind any: the field is off and shows what is stored, else the placeholder.
    page.model().updateDraft(id, [](auto& d) { d.hostMatchKind = EditableRuleHostMatchKind::any; });
    page.settle();
    EXPECT_FALSE(form.hostField()->isEnabled());
    EXPECT_EQ(form.hostField()->text(), "alpha.test");
    page.model().updateDraft(id, [](auto& d) { d.hostPattern = ""; });
    page.settle();
    EXPECT_EQ(form.hostField()->placeholderText(), "Any host");
    emit form.hostScopePicker()->activated(1);
    page.settle();
    EXPECT_EQ(draft().hostMatchKind, EditableRuleHostMatchKind::exact);
    EXPECT_TRUE(form.hostField()->isEnabled());
    EXPECT_EQ(form.hostField()->placeholderText(), "api.example.com");
    EXPECT_EQ(form.hostScopePicker()->accessibleName(), "Host Scope");
    EXPECT_EQ(form.protocolPicker()->accessibleName(), "Protocol");

    // OFF follows the switch.
    EXPECT_TRUE(form.enabledSwitch()->isChecked());
    form.enabledSwitch()->click();
    page.settle();
    EXPECT_FALSE(draft().enabled);
    form.enabledSwitch()->click();
    page.settle();
    EXPECT_TRUE(draft().enabled);

    // A temporary scope selects neither chip until one is tapped.
    page.model().updateDraft(id, [](auto& d) { d.scope = RuleScope::temporary; });
    page.settle();
    EXPECT_FALSE(form.sessionChip()->isSelected());
    EXPECT_FALSE(form.alwaysChip()->isSelected());
    form.alwaysChip()->click();
    page.settle();
    EXPECT_EQ(draft().scope, RuleScope::persistent);
    EXPECT_TRUE(form.alwaysChip()->isSelected());
    form.actionChips()[2]->click();
    page.settle();
    EXPECT_EQ(draft().action, RuleAction::ask);

    // Text is taken as typed: blanks stay blanks.
    page.type(form.portField(), " x");
    page.type(form.notesField(), "one two");
    page.settle();
    EXPECT_EQ(draft().portText.str(), "443 x");
    EXPECT_EQ(draft().notes.str(), "one two");

    // Metadata: absent for a manual draft without matchers, shown for a prompt-resolved one, and with
    // the matchers row once the draft carries selectors the form cannot show.
    EXPECT_FALSE(form.metadataCard()->isVisibleTo(&form));
    page.model().updateDraft(id, [](auto& d) { d.origin = RuleOrigin::promptResolved; });
    page.settle();
    EXPECT_TRUE(form.metadataCard()->isVisibleTo(&form));
    EXPECT_EQ(form.originValue()->text(), "Promptresolved");
    EXPECT_FALSE(form.advancedMatchersRow()->isVisibleTo(&form));
    page.model().updateDraft(id, [](auto& d) {
        d.origin = RuleOrigin::manual;
        d.subject = {RuleSubject::exactExecutable("/usr/bin/curl")};
    });
    page.settle();
    EXPECT_TRUE(form.metadataCard()->isVisibleTo(&form));
    EXPECT_EQ(form.originValue()->text(), "Manual");
    EXPECT_TRUE(form.advancedMatchersRow()->isVisibleTo(&form));
    EXPECT_EQ(page.view.listModel()->resetCount(), 0) << "field edits never reset the list";
}

// Learned names are lower case and a glob compares characters exactly: one typed with capitals is
// saved as it can match, in the form the file always had, and the page then shows it so.
TEST(RulesPage, AHostGlobTypedWithCapitalsIsSavedInLowerCase) {
    RulesPage page;
    page.view.createRuleButton()->click();
    page.settle();
    RuleDraftForm& form = page.form();
    const int glob = form.hostScopePicker()->findText("Host Glob");
    ASSERT_GE(glob, 0);
    emit form.hostScopePicker()->activated(glob);
    page.model().updateDraft(page.drafts()[0].id, [](auto& d) { d.hostPattern = ""; });
    page.settle();
    page.type(form.hostField(), "*.GitHub.COM");
    ASSERT_TRUE(clickIdentified(page.view, "SaveRuleDraftsButton"));
    page.settle();

    const auto saved = page.harness.fakes.ruleSnapshotStore().load().rules;
    ASSERT_EQ(saved.size(), 1u);
    ASSERT_FALSE(saved[0].destination.empty());
    EXPECT_EQ(saved[0].destination[0], D::hostnameGlob("*.github.com"));
    std::ifstream file(*page.harness.fakes.ruleSnapshotStore().snapshotURL());
    const std::string stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(stored.find("\"hostnameGlob\": {\n            \"_0\": \"*.github.com\"\n"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("GitHub"), std::string::npos) << stored;
    EXPECT_EQ(form.hostField()->text(), "*.github.com");
    EXPECT_EQ(RuleDraftRowDelegate::hostText(page.drafts()[0]), "*.github.com");
    EXPECT_FALSE(page.view.saveButton()->isEnabled());
}

TEST(RulesPage, DeleteClearAndRefreshKeepOrDropTheSelection) {
    RulesPage page({stored(1, "alpha"), stored(2, "beta")});
    page.view.selectRow(1);
    page.settle();

    // Refresh keeps the selection while the draft is still there, and shows it again when it comes back.
    page.view.refreshButton()->click();
    page.settle();
    EXPECT_EQ(page.view.selectedDraftID(), ruleID(2));
    EXPECT_TRUE(page.view.isEditing());
    page.harness.fakes.ruleSnapshotStore().save(RuleSnapshotEnvelope{Timestamp{}, {stored(1, "alpha")}});
    page.view.refreshButton()->click();
    page.settle();
    EXPECT_EQ(page.view.selectedDraftID(), ruleID(2));
    EXPECT_FALSE(page.view.isEditing());
    page.harness.fakes.ruleSnapshotStore().save(
        RuleSnapshotEnvelope{Timestamp{}, {stored(1, "alpha"), stored(2, "beta")}});
    page.view.refreshButton()->click();
    page.settle();
    EXPECT_TRUE(page.view.isEditing());

    // Delete empties the editor; deleting the last draft shows the empty state with Save off.
    page.form().deleteButton()->click();
    page.settle();
    EXPECT_EQ(page.view.selectedDraftID(), std::nullopt);
    EXPECT_FALSE(page.view.isEditing());
    ASSERT_EQ(page.drafts().size(), 1u);
    page.view.selectRow(0);
    page.settle();
    page.form().deleteButton()->click();
    page.settle();
    EXPECT_TRUE(page.view.emptyState()->isVisibleTo(&page.view));
    EXPECT_FALSE(page.view.saveButton()->isEnabled());
    EXPECT_TRUE(page.view.clearButton()->isEnabled()) << "the installed rules go only through Clear";

    page.view.createRuleButton()->click();
    page.settle();
    EXPECT_TRUE(page.view.isEditing());
    page.view.clearButton()->click();
    page.settle();
    EXPECT_EQ(page.view.selectedDraftID(), std::nullopt);
    EXPECT_FALSE(page.view.isEditing());
    EXPECT_FALSE(page.view.clearButton()->isEnabled());
}

TEST(RulesPage, TheStatusShowsWholeOnItsOwnLineUnderTheButtons) {
    RulesPage page({stored(1, "alpha")});
    page.view.selectRow(0);
    page.settle();
    page.model().updateDraft(ruleID(1), [](auto& d) { d.portText = "70000"; });
    page.settle();
    page.view.saveButton()->click();
    page.settle();
    cg::WrappingLabel* status = page.view.statusLine();
    EXPECT_EQ(status->text().toStdString(), "Ports must be blank or a number between 1 and 65535.");
    EXPECT_TRUE(status->isVisibleTo(&page.view));
    EXPECT_GT(status->width(), 0);
    EXPECT_GE(status->height(), status->heightForWidth(status->width())) << "every line of it";
    EXPECT_GT(status->height(), status->fontMetrics().lineSpacing()) << "it wraps in the narrow column";
    const QWidget* header = status->parentWidget();
    EXPECT_GE(status->y(), page.view.addButton()->geometry().bottom());
    EXPECT_LE(status->mapTo(header, QPoint(status->width(), 0)).x(), header->width() - 12);
    EXPECT_LE(page.view.splitter()->widget(0)->width(), 360);
}

// WCAG's contrast ratio of the strongest pixel in `area` of the image against `background`: that
// of the text drawn there, whose edges are blended.
double strongestContrast(const QImage& image, const QRect& area, const QColor& background) {
    double strongest = 1;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x)
            strongest = std::max(strongest, contrastRatio(image.pixelColor(x, y), background));
    }
    return strongest;
}

// The Rules page in the main window at its smallest size, the first rule in the editor.
struct RulesInWindow {
    MainViewHarness harness;
    ContentView window;

    explicit RulesInWindow(const std::vector<Rule>& rules, bool dark = false) : harness(rules), window(*harness.model) {
        cg::setAppearance(&window, dark);
        window.resize(ContentView::minimumContentWidth, ContentView::minimumContentHeight);
        window.show();
        harness.model->openRules();
        harness.settle();
    }
    CorvaGateRulesView* editFirstRule() {
        auto* page = static_cast<CorvaGateRulesView*>(window.detailPage());
        page->selectRow(0);
        harness.settle();
        return page;
    }
};

// Deleting the only rule leaves Save disabled, as it writes no empty list: the status line and the
// empty list say the saved rule stays and that Clear removes it, Clear is enabled, and both show whole
// in the window's smallest size, in both appearances.
TEST(RulesPage, DeletingTheOnlyRuleSaysClearRemovesTheSavedOne) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        RulesInWindow shown({stored(1, "alpha")}, dark);
        MainViewHarness& harness = shown.harness;
        ContentView& window = shown.window;
        CorvaGateRulesView* page = shown.editFirstRule();
        ASSERT_TRUE(page->isEditing());
        page->form()->deleteButton()->click();
        harness.settle();

        EXPECT_TRUE(page->emptyState()->isVisibleTo(page));
        EXPECT_FALSE(page->saveButton()->isEnabled());
        EXPECT_TRUE(page->clearButton()->isEnabled());
        cg::WrappingLabel* status = page->statusLine();
        EXPECT_EQ(status->text().toStdString(),
                  "Removed the last rule draft. The saved rules stay in force: Save needs at least one rule, and "
                  "Clear removes them all.");
        EXPECT_EQ(status->textColor(), Color::cgText3());
        EXPECT_EQ(page->emptyTitle()->text(), "No Rule Drafts");
        EXPECT_EQ(page->emptyText()->text(), "The saved rules stay in force until Clear removes them.");
        EXPECT_TRUE(testing::cutOff(*page, window).empty());
        EXPECT_FALSE(harness.model->hasUnsavedRuleEdits());
        testing::keepArtefact(window, std::string("rules-last-rule-deleted-") + (dark ? "dark" : "light"));

        page->clearButton()->click();
        harness.settle();
        EXPECT_TRUE(harness.fakes.ruleSnapshotStore().load().rules.empty());
        EXPECT_FALSE(page->clearButton()->isEnabled());
        EXPECT_EQ(page->emptyTitle()->text(), "No Rules");
        EXPECT_EQ(page->emptyText()->text(), "Create your first firewall rule.");
        testing::keepArtefact(window, std::string("rules-cleared-") + (dark ? "dark" : "light"));
    }
}

// A rules file that cannot be read is replaced by Clear, the way out the Rules page offers: Save is
// refused, as it must not overwrite what it could not read. The Overview says the rules could not be
// read, not that none are installed.
TEST(RulesPage, ARulesFileThatCannotBeReadIsReplacedByClear) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        MainViewHarness harness([](ViewModelHarness& fakes) {
            const std::filesystem::path file = *fakes.ruleSnapshotStore().snapshotURL();
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << "{\"rules\": [garbage";
        });
        ContentView window(*harness.model);
        cg::setAppearance(&window, dark);
        window.resize(ContentView::minimumContentWidth, ContentView::minimumContentHeight);
        window.show();
        harness.settle();
        auto* overview = static_cast<OverviewPage*>(window.detailPage());
        EXPECT_EQ(overview->emptyRulesLabel()->text(),
                  "The shared rules could not be read. Clear on the Rules page replaces them with none.");
        window.detailScrollArea()->ensureWidgetVisible(overview->card(OverviewPage::rules));
        testing::keepArtefact(window, std::string("overview-rules-unreadable-") + (dark ? "dark" : "light"));

        harness.model->openRules();
        harness.settle();
        auto* page = static_cast<CorvaGateRulesView*>(window.detailPage());
        EXPECT_TRUE(page->statusLine()->text().startsWith("Failed to load editable rules: "));
        EXPECT_EQ(page->emptyTitle()->text(), "No Rules");
        EXPECT_EQ(page->emptyText()->text(), "The saved rules could not be read. Clear replaces them with none.");
        ASSERT_TRUE(page->clearButton()->isEnabled());
        testing::keepArtefact(window, std::string("rules-unreadable-") + (dark ? "dark" : "light"));

        page->clearButton()->click();
        harness.settle();
        EXPECT_FALSE(std::filesystem::exists(*harness.fakes.ruleSnapshotStore().snapshotURL()));
        EXPECT_FALSE(page->clearButton()->isEnabled());
        EXPECT_EQ(page->statusLine()->text().toStdString(),
                  "Cleared all saved rules. CorvaGate will fall back to the selected unknown-traffic mode.");
    }
}

// A host no connection's can equal is refused on the status line, saying why, in both appearances.
TEST(RulesPage, AHostThatCanNeverMatchIsRefusedSayingWhy) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        RulesInWindow shown({stored(1, "alpha")}, dark);
        CorvaGateRulesView* page = shown.editFirstRule();
        shown.harness.model->updateDraft(ruleID(1), [](auto& d) { d.hostPattern = "exa mple.com"; });
        shown.harness.settle();
        page->saveButton()->click();
        shown.harness.settle();
        EXPECT_EQ(page->statusLine()->text().toStdString(),
                  "The host \"exa mple.com\" can never match a connection: a host name holds only letters, digits "
                  "and hyphens between its dots.");
        EXPECT_EQ(page->statusLine()->textColor(), Color::cgRed());
        EXPECT_EQ(shown.harness.fakes.ruleSnapshotStore().load().rules, RuleList{stored(1, "alpha")});
        testing::keepArtefact(shown.window, std::string("rules-host-never-matches-") + (dark ? "dark" : "light"));
    }
}

// Where a row of the list draws its host and port, under its name.
QRect rowDetails(QListView* list, int row) {
    const QRect rect = list->visualRect(list->model()->index(row, 0));
    const int detailTop = rect.top() + 10 + QFontMetrics(cg::font(Font::cgBodyMed())).height() + 3;
    return {QPoint(rect.left() + 16, detailTop), QPoint(rect.center().x() - 1, rect.bottom() - 7)};
}

// The status line's against the header it sits on.
double statusContrast(CorvaGateRulesView& view) {
    cg::WrappingLabel* status = view.statusLine();
    QWidget* header = status->parentWidget();
    return strongestContrast(header->grab().toImage(), status->geometry(), cg::color(Color::cgElevated(), header));
}

// The dim caption colour stays for what was done; a draft that does not save reads in the error
// colour.
TEST(RulesPage, AFailureOnTheStatusLineReadsWhileOrdinaryLinesStayDim) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        RulesPage page({stored(1, "alpha")});
        cg::setAppearance(&page.view, dark);
        page.view.addButton()->click();
        page.settle();
        cg::WrappingLabel* status = page.view.statusLine();
        EXPECT_EQ(status->textColor(), Color::cgText3());

        page.model().updateDraft(ruleID(1), [](auto& d) { d.portText = "70000"; });
        page.view.saveButton()->click();
        page.settle();
        ASSERT_EQ(status->text().toStdString(), "Ports must be blank or a number between 1 and 65535.");
        EXPECT_EQ(status->textColor(), Color::cgRed());
        EXPECT_GE(statusContrast(page.view), 4.5);
        testing::keepArtefact(page.view, std::string("rules-status-error-") + (dark ? "dark" : "light"));

        page.view.refreshButton()->click();
        page.settle();
        EXPECT_EQ(status->textColor(), Color::cgText3()) << status->text().toStdString();
    }
}

// A draft Save refused and then mended in the form: the page built again on the way back from another
// section shows no old reason over the draft that is valid now.
TEST(RulesPage, AMendedDraftShowsNoOldRefusalAfterLeavingAndComingBack) {
    RulesInWindow shown({stored(1, "alpha")});
    MainViewHarness& harness = shown.harness;
    CorvaGateRulesView* page = shown.editFirstRule();
    QLineEdit* host = page->form()->hostField();
    // Typed over the whole field, as the keyboard does.
    const auto retype = [&](const QString& text) {
        host->selectAll();
        for (const QChar c : text) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QCoreApplication::sendEvent(host, &press);
        }
        harness.settle();
    };
    retype("alpha.test/24");
    page->saveButton()->click();
    harness.settle();
    ASSERT_TRUE(harness.model->hasRuleEditorError());
    retype("beta.test");

    harness.model->setSelectedSection(AppSection::overview);
    harness.settle();
    harness.model->openRules();
    harness.settle();
    page = static_cast<CorvaGateRulesView*>(shown.window.detailPage());
    EXPECT_EQ(page->statusLine()->text().toStdString(), "The rule draft Save refused is valid now.");
    EXPECT_EQ(page->statusLine()->textColor(), Color::cgText3());
    EXPECT_TRUE(page->saveButton()->isEnabled());
}

// Dim text in the dark reads at 4.5:1 as well: the status line after a save, which says how the
// save's sync ended, and the host and port under each row's name.
TEST(RulesPage, AfterASaveTheStatusLineAndTheRowDetailsReadInTheDark) {
    RulesPage page({stored(1, "alpha"), stored(2, "beta")});
    cg::setAppearance(&page.view, true);
    page.model().updateDraft(ruleID(1), [](auto& d) { d.notes = "edited"; });
    page.settle();
    page.view.saveButton()->click();
    page.settle();
    ASSERT_TRUE(page.harness.fakes.coordinator->completeRuleSync(platform::FilterPreferencesError{"Too big.", true}));
    page.settle();
    cg::WrappingLabel* status = page.view.statusLine();
    EXPECT_EQ(status->text().toStdString(),
              "Saved 2 rules to the shared CorvaGate snapshot. The filter enforces the 2 saved rules from "
              "RuleSnapshot.json. They are too many to mirror into the content filter's configuration, which one "
              "system-bus message must carry.");
    EXPECT_EQ(status->textColor(), Color::cgText3());
    EXPECT_GE(statusContrast(page.view), 4.5);

    EXPECT_GE(strongestContrast(page.view.list()->viewport()->grab().toImage(), rowDetails(page.view.list(), 1),
                                cg::color(Color::cgBg(), page.view.list())),
              4.5);
    testing::keepArtefact(page.view, "rules-after-save-dark");
}

// A name longer than its field reads from its start, the part that says what the rule is; while
// it is typed in, the field shows where the typing is.
TEST(RulesPage, ALongNameShowsFromItsStartUnlessItIsBeingEdited) {
    const char* name = "Ask about example.org before the build daemon fetches its dependencies";
    {
        RulesPage page({stored(1, "alpha"), stored(2, name)});
        page.view.selectRow(1);
        page.settle();
        QLineEdit* field = page.form().nameField();
        ASSERT_EQ(field->text().toStdString(), name);
        ASSERT_LT(field->width(), field->fontMetrics().horizontalAdvance(field->text()));
        EXPECT_EQ(field->cursorPosition(), 0);
        testing::keepArtefact(page.view, "rules-long-name-light");

        // Edited at its end, then left by Tab: from its start again.
        testing::activate(page.view);
        field->setFocus(Qt::MouseFocusReason);
        field->end(false);
        page.type(field, "!");
        page.settle();
        EXPECT_EQ(page.drafts()[1].name.str(), std::string(name) + "!");
        EXPECT_EQ(field->cursorPosition(), field->text().size());
        page.form().portField()->setFocus(Qt::TabFocusReason);
        EXPECT_EQ(field->cursorPosition(), 0);

        // Another rule and back.
        page.view.selectRow(0);
        page.settle();
        page.view.selectRow(1);
        page.settle();
        EXPECT_EQ(field->cursorPosition(), 0);
    }
    // After a restart: the form is built over the stored name.
    RulesPage restarted({stored(2, name)});
    restarted.view.selectRow(0);
    restarted.settle();
    EXPECT_EQ(restarted.form().nameField()->cursorPosition(), 0);
}

TEST(RulesPage, EditsReachTheFormsDraftWhenTheListChangesUnderIt) {
    RulesPage page({stored(1, "alpha"), stored(2, "beta")});
    page.view.selectRow(1);
    page.settle();
    QLineEdit* name = page.form().nameField();
    page.type(name, "X");
    page.settle();
    ASSERT_EQ(page.drafts()[1].name.str(), "betaX");

    // Another program puts a rule ahead of both; the reload lands before the form redraws, and what
    // the field holds goes to its own draft, not to the one now at its old position.
    page.harness.fakes.ruleSnapshotStore().save(
        RuleSnapshotEnvelope{Timestamp{}, {stored(3, "gamma"), stored(1, "alpha"), stored(2, "beta")}});
    page.model().refreshRuleEditor();
    page.harness.fakes.settle();
    page.type(name, "Y");
    EXPECT_EQ(page.drafts()[0].name.str(), "gamma");
    EXPECT_EQ(page.drafts()[1].name.str(), "alpha");
    EXPECT_EQ(page.drafts()[2].name.str(), "betaXY");

    // A republished list moves nothing in the field being typed in.
    page.settle();
    name->setCursorPosition(2);
    page.model().updateDraft(ruleID(3), [](auto& d) { d.portText = "8443"; });
    page.settle();
    EXPECT_EQ(name->text(), "betaXY");
    EXPECT_EQ(name->cursorPosition(), 2);
    EXPECT_TRUE(name->hasFocus() || QApplication::focusWidget() == nullptr);

    // A draft that left the list receives nothing.
    page.model().deleteRuleDraft(ruleID(2));
    page.type(name, "Z");
    page.settle();
    ASSERT_EQ(page.drafts().size(), 2u);
    EXPECT_EQ(page.drafts()[0].name.str(), "gamma");
    EXPECT_EQ(page.drafts()[1].name.str(), "alpha");
}

TEST(RulesPage, PicturesOfThePage) {
    for (const bool dark : {false, true}) {
        const std::string suffix = dark ? "-dark" : "-light";
        {
            MainViewHarness harness;
            ContentView view(*harness.model);
            cg::setAppearance(&view, dark);
            view.resize(ContentView::minimumContentWidth, ContentView::minimumContentHeight);
            harness.model->openRules();
            harness.settle();
            testing::keepArtefact(view, "rules-empty" + suffix);
        }
        Rule fromPrompt = RuleBuilder("Block telemetry")
                              .id(ruleID(9))
                              .action(RuleAction::drop)
                              .origin(RuleOrigin::promptResolved)
                              .scope(RuleScope::persistent)
                              .priority(50)
                              .subject({RuleSubject::exactExecutable("/usr/bin/curl")})
                              .destination({D::hostnameSuffix("metrics.example.net"),
                                            D::hostnameExact("api.example.net"), D::portExact(443)})
                              .notes(Text("Created from a prompt."));
        Rule disabled = stored(2, "ssh-out", 22);
        disabled.enabled = false;
        MainViewHarness harness({stored(1, "github"), fromPrompt, disabled});
        ContentView view(*harness.model);
        cg::setAppearance(&view, dark);
        view.resize(ContentView::minimumContentWidth, ContentView::minimumContentHeight);
        harness.model->openRules();
        harness.settle();
        auto* page = static_cast<CorvaGateRulesView*>(view.detailPage());
        page->selectRow(1);
        harness.settle();
        ASSERT_TRUE(page->isEditing());
        EXPECT_TRUE(page->form()->metadataCard()->isVisibleTo(page->form()));
        testing::keepArtefact(view, "rules-editor" + suffix);

        // The selected row's host and port read against the selection: WCAG's contrast ratio of
        // their strongest pixel.
        EXPECT_GE(strongestContrast(page->list()->viewport()->grab().toImage(), rowDetails(page->list(), 1),
                                    cg::color(Color::cgAccentMuted(), page)),
                  3.0)
            << suffix;
    }
}

}  // namespace
}  // namespace corvagate
