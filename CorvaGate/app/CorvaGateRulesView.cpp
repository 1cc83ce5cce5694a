/*
 * Shows the rule drafts in a column on the left and an editor for the selected draft on the right,
 * split by a draggable divider. The view model owns the drafts, the status text and what may be
 * saved or cleared; the view itself remembers just the selected draft's ID. Buttons call the view
 * model, and changes to its drafts, status or installed rules schedule a refresh. That ends in
 * redraw(), which reads the state again and picks the page for either side. Selection changes take
 * the same path, so list and editor are brought up to date in one place.
 */
#include "CorvaGate/app/CorvaGateRulesView.hpp"

#include <QHBoxLayout>
#include <QListView>
#include <QPainter>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "CorvaGate/app/QtText.hpp"
#include "CorvaGate/app/RuleDraftForm.hpp"
#include "CorvaGate/app/RuleDraftListModel.hpp"
#include "design-system/CGButtons.hpp"
#include "design-system/CGLabel.hpp"
#include "design-system/CGTheme.hpp"
#include "design-system/CGViewParts.hpp"

namespace corvagate {

namespace {

// The list opens at 280 and can be dragged between 240 and 360. With the one-point divider, the
// narrowest split is 240 + 1 + 400 = 641.
constexpr int kListMinimumWidth = 240;
constexpr int kListIdealWidth = 280;
constexpr int kListMaximumWidth = 360;
constexpr int kEditorMinimumWidth = 400;

// The split's divider: a hairline in the border colour, one point wide.
class HairlineHandle final : public QSplitterHandle {
public:
    using QSplitterHandle::QSplitterHandle;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), cg::color(Color::cgBorder(), this));
    }
};

class HairlineSplitter final : public QSplitter {
public:
    explicit HairlineSplitter(QWidget* parent) : QSplitter(Qt::Horizontal, parent) { setHandleWidth(1); }

protected:
    // QSplitter asks this hook for its dividers as widgets are added, so overriding it is what
    // puts the hairline in place of the style's own handle.
    QSplitterHandle* createHandle() override { return new HairlineHandle(orientation(), this); }
};

// Equal stretches above and below centre the parts vertically. The layout makes the parts children
// of the stack, so callers may create them without a parent.
QWidget* centredStack(int spacing, int margin, QWidget* parent, const std::vector<QWidget*>& parts) {
    auto* stack = new cg::FilledBox(Color::cgBg(), parent);
    auto* layout = new QVBoxLayout(stack);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(spacing);
    layout->addStretch(1);
    for (QWidget* part : parts) layout->addWidget(part, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    return stack;
}

}  // namespace

// Both halves are built before the closing redraw(), which uses widgets from each of them.
CorvaGateRulesView::CorvaGateRulesView(AppShellViewModel& model, QWidget* parent)
    : QWidget(parent), model_(model), refresh_(this, [this] { redraw(); }) {
    setObjectName("CorvaGateRulesView");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    splitter_ = new HairlineSplitter(this);
    // Dragging stops at a side's minimum width instead of folding that side away.
    splitter_->setChildrenCollapsible(false);
    splitter_->addWidget(buildList());
    splitter_->addWidget(buildEditor());
    // Stretch 0 keeps the list's width when the window is resized, and the editor takes the
    // difference.
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    // 10000 simply asks for more than there is, so the editor gets what the list leaves: in a
    // splitter 1000 wide, 280 for the list, 1 for the divider and 719 for the editor.
    splitter_->setSizes({kListIdealWidth, 10000});
    layout->addWidget(splitter_);

    // The generic parameter lets one lambda serve three publishers of different types. The value
    // passed is ignored because redraw() reads the current state.
    auto schedule = [this](const auto&) { refresh_.schedule(); };
    subscriptions_.push_back(model_.ruleEditorDrafts().subscribe(schedule));
    subscriptions_.push_back(model_.ruleEditorStatus().subscribe(schedule));
    subscriptions_.push_back(model_.installedRules().subscribe(schedule));
    redraw();
}

QWidget* CorvaGateRulesView::buildList() {
    auto* column = new cg::FilledBox(Color::cgBg(), this);
    column->setMinimumWidth(kListMinimumWidth);
    column->setMaximumWidth(kListMaximumWidth);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The status line has a line of its own under the buttons, where it wraps: beside four
    // buttons in a column this narrow it would get no width at all.
    auto* header = new cg::FilledBox(Color::cgElevated(), column);
    auto* lines = new QVBoxLayout(header);
    lines->setContentsMargins(12, 12, 12, 12);
    lines->setSpacing(8);
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    add_ = new CGAccentButton("Add", "plus", false, header);
    add_->setObjectName("AddRuleDraftButton");
    save_ = new CGGhostButton("Save", {}, header);
    save_->setObjectName("SaveRuleDraftsButton");
    refreshButton_ = new CGGhostButton("Refresh", {}, header);
    clear_ = new CGGhostButton("Clear", {}, header);
    for (QWidget* control : std::vector<QWidget*>{add_, save_, refreshButton_, clear_}) row->addWidget(control);
    row->addStretch(1);
    lines->addLayout(row);
    status_ =
        new cg::WrappingLabel({}, Font::cgCaptionMono(), Color::cgText3(), cg::WrappingLabel::anyNumberOfLines, header);
    status_->setObjectName("RuleEditorStatusLabel");
    // A failure may name a file by its long path, which must not be cut wherever the line ends.
    status_->setElidesLongWords(true);
    // A hidden label takes no room in the layout, so the header stays one row high until redraw()
    // finds a status to show.
    status_->hide();
    lines->addWidget(status_);
    layout->addWidget(header);
    layout->addWidget(cg::hairline(column));

    listStack_ = new QStackedWidget(column);
    auto* symbol = new cg::SymbolBox("shield.slash", 44, Color::cgText3());
    emptyTitle_ = cg::label({}, Font::cgHeading1(), Color::cgText1());
    // The column's width, centred: the line that says the saved rules stay needs two lines there.
    emptyText_ = new cg::WrappingLabel({}, Font::cgCaption(), Color::cgText2(), cg::WrappingLabel::anyNumberOfLines);
    emptyText_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    createRule_ = new CGAccentButton("Create Rule", "plus.circle.fill");
    empty_ = centredStack(14, 24, listStack_, {symbol, emptyTitle_, emptyText_, createRule_});
    // Takes back the centring that centredStack gave this label, which would hold it to its
    // preferred width. Without an alignment it fills the column less the margins, 280 - 2 * 24 =
    // 232 at the opening width, and centres its text itself.
    empty_->layout()->setAlignment(emptyText_, {});
    listStack_->addWidget(empty_);

    list_ = new QListView(listStack_);
    list_->setFrameShape(QFrame::NoFrame);
    // The view measures one row and uses that size for the rest, so the delegate's rows must all
    // be equally high.
    list_->setUniformItemSizes(true);
    // Qt's selection is off because the view keeps its own by draft ID, which stays with the draft
    // when rows move.
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setAutoFillBackground(false);
    list_->viewport()->setAutoFillBackground(false);
    listModel_ = new RuleDraftListModel(model_, list_);
    list_->setModel(listModel_);
    // The delegate asks for the selection through this callback, so no copy of it has to be kept
    // in step.
    list_->setItemDelegate(new RuleDraftRowDelegate(
        [this](const Uuid& id) { return selectedDraftID_ && *selectedDraftID_ == id; }, list_));
    listStack_->addWidget(list_);
    layout->addWidget(listStack_, 1);

    connect(add_, &QAbstractButton::clicked, this, [this] { add(); });
    connect(createRule_, &QAbstractButton::clicked, this, [this] { add(); });
    connect(save_, &QAbstractButton::clicked, this, [this] { model_.saveRuleEditorChanges(); });
    connect(refreshButton_, &QAbstractButton::clicked, this, [this] { model_.refreshRuleEditor(); });
    // Clear also closes the editor, whether or not the selected draft is still in the list
    // afterwards.
    connect(clear_, &QAbstractButton::clicked, this, [this] {
        model_.clearInstalledRules();
        select(std::nullopt);
    });
    connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) { selectRow(index.row()); });
    return column;
}

QWidget* CorvaGateRulesView::buildEditor() {
    editorStack_ = new QStackedWidget(this);
    editorStack_->setMinimumWidth(kEditorMinimumWidth);
    placeholder_ = centredStack(10, 0, editorStack_,
                                {new cg::SymbolBox("sidebar.right", 32, Color::cgText3()),
                                 cg::label("Select a rule to edit", Font::cgBody(), Color::cgText2())});
    editorStack_->addWidget(placeholder_);
    // One form serves whichever draft is selected. Its delete request comes back here so that the
    // selection can be dropped along with the draft.
    form_ = new RuleDraftForm(
        model_, [this](const Uuid& id) { deleteDraft(id); }, editorStack_);
    editorStack_->addWidget(form_);
    return editorStack_;
}

// A row without a draft gives null, and the click then leaves the selection as it was.
void CorvaGateRulesView::selectRow(int row) {
    if (const EditableRuleDraft* draft = listModel_->draft(row)) select(draft->id);
}

// Selecting the returned ID opens the new draft in the editor at the next redraw.
void CorvaGateRulesView::add() { select(model_.addRuleDraftReturningID()); }

// The selection is cleared before the draft goes, so the editor never shows a draft being deleted.
void CorvaGateRulesView::deleteDraft(const Uuid& id) {
    select(std::nullopt);
    model_.deleteRuleDraft(id);
}

// The rows need an explicit repaint, since a new selection changes no draft data that the list
// model could announce. The editor follows with the scheduled refresh.
void CorvaGateRulesView::select(std::optional<Uuid> id) {
    selectedDraftID_ = id;
    list_->viewport()->update();
    refresh_.schedule();
}

// Answers for the page now on screen: after select() it keeps its old answer until the refresh has
// run.
bool CorvaGateRulesView::isEditing() const { return editorStack_->currentWidget() == form_; }

// Safe to repeat at any time, as it depends on current state and not on which change caused it.
// Texts are set only when they differ, which spares needless layout work.
void CorvaGateRulesView::redraw() {
    const std::vector<EditableRuleDraft>& drafts = model_.ruleEditorDrafts().value();
    listStack_->setCurrentWidget(drafts.empty() ? empty_ : static_cast<QWidget*>(list_));
    const QString emptyTitle = qt(model_.emptyRuleEditorTitle());
    if (emptyTitle_->text() != emptyTitle) emptyTitle_->setText(emptyTitle);
    const QString emptyText = qt(model_.emptyRuleEditorText());
    if (emptyText_->wholeText() != emptyText) emptyText_->setText(emptyText);
    save_->setEnabled(model_.canSaveRuleEditorChanges());
    clear_->setEnabled(model_.canClearInstalledRules());
    const QString status = QString::fromStdString(model_.ruleEditorStatus().value());
    if (status_->text() != status) status_->setText(status);
    status_->setVisible(!status.isEmpty());
    // The dim caption colour is for what was done; a failure must read in either appearance.
    const AdaptiveColor& statusColour = model_.hasRuleEditorError() ? Color::cgRed() : Color::cgText3();
    if (status_->textColor() != statusColour) status_->setTextColor(statusColour);

    // The draft the view model just changed is the one being edited, as a rule: look there first.
    const EditableRuleDraft* shown = nullptr;
    if (selectedDraftID_) {
        const RuleEditorDraftChange& change = model_.lastRuleEditorDraftChange();
        // The recorded index may be out of date, so it is bounds-checked first and then confirmed
        // by ID. With two drafts left and a recorded index of 2, 2 < 2 fails and the scan below
        // decides.
        if (change.index < drafts.size() && drafts[change.index].id == *selectedDraftID_) {
            shown = &drafts[change.index];
        } else {
            for (const EditableRuleDraft& draft : drafts) {
                if (draft.id == *selectedDraftID_) {
                    shown = &draft;
                    break;
                }
            }
        }
    }
    // The pointer reaches into the view model's vector, so it is used at once and never stored.
    // The form is filled before its page is raised, so it doesn't appear with the previous draft.
    // If the ID matches nothing, the placeholder shows but the ID is kept, and a draft with that
    // ID appearing later opens again.
    if (shown != nullptr) {
        form_->showDraft(*shown);
        editorStack_->setCurrentWidget(form_);
    } else {
        editorStack_->setCurrentWidget(placeholder_);
    }
}

void CorvaGateRulesView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), cg::color(Color::cgBg(), this));
}

}  // namespace corvagate
