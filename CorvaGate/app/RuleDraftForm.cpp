/*
 * Shows one rule draft and sends the user's edits to the view model. The constructor builds the
 * cards once and connects them; showDraft() then fills them and remembers the draft's identifier,
 * and write() uses that identifier to address each change. Text lines and pickers listen to
 * signals that Qt sends for user input only, so showing a draft does not write it back. The notes
 * editor has no such signal, so a flag held during showDraft() tells the form's own updates from
 * typing.
 */
#include "CorvaGate/app/RuleDraftForm.hpp"
#include "CorvaGate/app/QtText.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>

#include <QAbstractTextDocumentLayout>
#include <QComboBox>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTextDocument>
#include <QVBoxLayout>

#include "CorvaGate/app/RuleDraftListModel.hpp"
#include "design-system/CGButtons.hpp"
#include "design-system/CGCard.hpp"
#include "design-system/CGLabel.hpp"
#include "design-system/CGSelectionChip.hpp"
#include "design-system/CGSwitch.hpp"
#include "design-system/CGTheme.hpp"
#include "design-system/CGViewParts.hpp"

namespace corvagate {

namespace {

// Text colours follow the appearance when painting, as every component of the design system does.
template <typename Field>
class PlainField final : public Field {
public:
    // `showsStart`: the text reads from its start whenever nobody types in it.
    PlainField(const FontSpec& font, const AdaptiveColor& colour, QWidget* parent, bool showsStart = false)
        : Field(parent), colour_(colour), showsStart_(showsStart) {
        this->setFont(cg::font(font));
        // QPlainTextEdit is a QFrame and QLineEdit is not, and each drops its border through a
        // function the other lacks; the compile-time branch keeps the unfitting call from being
        // compiled.
        if constexpr (std::is_base_of_v<QFrame, Field>) {
            this->setFrameShape(QFrame::NoFrame);
        } else {
            this->setFrame(false);
        }
        QPalette clear = this->palette();
        // A transparent base lets the box behind the field show through instead of the style's own
        // field background.
        clear.setColor(QPalette::Base, Qt::transparent);
        this->setPalette(clear);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        const QColor text = cg::color(colour_, this);
        const QColor placeholder = cg::color(Color::cgText3(), this);
        // Setting a palette asks for another paint, so it happens only when a colour really
        // differs; otherwise painting would keep triggering itself. setColor() without a colour
        // group covers them all, so a disabled field also compares equal at the next paint.
        if (this->palette().color(QPalette::Text) != text ||
            this->palette().color(QPalette::PlaceholderText) != placeholder) {
            QPalette changed = this->palette();
            changed.setColor(QPalette::Text, text);
            changed.setColor(QPalette::PlaceholderText, placeholder);
            this->setPalette(changed);
        }
        Field::paintEvent(event);
    }

    // A name no longer being edited shows its start, which says what the rule is; a look at
    // another window or a menu keeps the place of the edit.
    void focusOutEvent(QFocusEvent* event) override {
        Field::focusOutEvent(event);
        if constexpr (std::is_base_of_v<QLineEdit, Field>) {
            if (showsStart_ && event->reason() != Qt::ActiveWindowFocusReason &&
                event->reason() != Qt::PopupFocusReason)
                this->setCursorPosition(0);
        }
    }

private:
    AdaptiveColor colour_;
    bool showsStart_;
};

QLineEdit* lineField(const FontSpec& font, const QString& placeholder, QWidget* parent, bool showsStart = false) {
    auto* field = new PlainField<QLineEdit>(font, Color::cgText1(), parent, showsStart);
    field->setPlaceholderText(placeholder);
    return field;
}

// A field on a sunken rounded box, padded 10.
QWidget* sunken(QWidget* field, QWidget* parent) {
    auto* box = new cg::FilledBox(Color::cgSunken(), parent, 8);
    box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(10, 10, 10, 10);
    // Adding the field to the layout makes the box its parent and owner, which is why callers may
    // pass a field made without a parent.
    layout->addWidget(field);
    return box;
}

CGLabel* caps(const char* text, QWidget* parent) {
    auto* label = cg::label(text, Font::cgMicro(), Color::cgText3(), parent);
    label->setFontSpec(Font::cgMicro(), 0.8);
    return label;
}

CGCard* card(const char* title, QWidget* parent) {
    auto* made = new CGCard(parent);
    made->addContent(cg::label(title, Font::cgHeading3(), Color::cgText1(), made));
    return made;
}

// Puts the chips side by side with the same stretch, so they share the width evenly. The chips
// arrive without a parent and the row becomes their owner.
QWidget* chipRow(const std::vector<CGSelectionChip*>& chips, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    for (CGSelectionChip* chip : chips) {
        chip->setParent(row);
        layout->addWidget(chip, 1);
    }
    return row;
}

// Adds the entries in the order of the case table, so an entry's index is also its case's index.
// pickerIndex() and the handlers of the pickers depend on this; sorting the entries or putting
// another one in front would select wrong values.
template <typename Enum>
void fillPicker(QComboBox* picker) {
    for (const auto& entry : RawValueCases<Enum>::cases) picker->addItem(qt(title(entry.value)));
}

// Finds a value's place in the case table, which is its entry in a picker filled by fillPicker():
// the third case gives 2. A value not in the table gives 0, so the picker shows the first entry
// rather than none.
template <typename Enum>
int pickerIndex(Enum value) {
    const auto& cases = RawValueCases<Enum>::cases;
    for (std::size_t index = 0; index < cases.size(); ++index) {
        if (cases[index].value == value) return static_cast<int>(index);
    }
    return 0;
}

// `fromStart`: unless it is being typed in, the field shows the text from its start (QLineEdit puts
// the cursor, and with it the part shown, at the end).
void setTextIfDifferent(QLineEdit* field, std::string_view text, bool fromStart = false) {
    const QString wanted = qt(text);
    // setText() moves the cursor to the end and clears the undo history, so a draft shown again
    // with the text already in the field must leave the field alone, or typing in the middle of a
    // word would be disturbed.
    if (field->text() == wanted) return;
    field->setText(wanted);
    if (fromStart && !field->hasFocus()) field->setCursorPosition(0);
}

}  // namespace

// Gives an example pattern that fits the kind of match: with d.test as the example domain, exact
// shows api.d.test, suffix d.test and glob *.d.test. The switch has no default, so a compiler can
// warn when a new kind is not handled; a value outside the enumeration gives an empty text.
QString RuleDraftForm::hostPlaceholder(EditableRuleHostMatchKind kind) {
    const QString domain = qt(ruleEditorExampleDomain);
    switch (kind) {
        case EditableRuleHostMatchKind::any:
            return "Any host";
        case EditableRuleHostMatchKind::exact:
            return "api." + domain;
        case EditableRuleHostMatchKind::suffix:
            return domain;
        case EditableRuleHostMatchKind::glob:
            return "*." + domain;
    }
    return {};
}

// Builds the fixed header, then the scrolling cards, and connects the fields last. The handlers
// capture the form itself, which is sound because the widgets are its descendants and go with it.
RuleDraftForm::RuleDraftForm(AppShellViewModel& model, std::function<void(const Uuid&)> onDelete, QWidget* parent)
    : QWidget(parent), model_(model), onDelete_(std::move(onDelete)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new cg::FilledBox(Color::cgElevated(), this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(16, 16, 16, 16);
    name_ = lineField(Font::cgHeading1(), "Rule name", header, true);
    name_->setObjectName("RuleDraftNameField");
    headerRow->addWidget(name_, 1);
    headerRow->addWidget(cg::label("Enabled", Font::cgCaption(), Color::cgText2(), header));
    enabled_ = new CGSwitch("Enabled", header);
    headerRow->addWidget(enabled_);
    delete_ = new CGAccentButton("Delete", {}, true, header);
    headerRow->addWidget(delete_);
    column->addWidget(header);
    column->addWidget(cg::hairline(this));

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // The body takes the width of the view, so there is no need to scroll sideways. Hiding the
    // vertical bar does not stop the wheel from scrolling.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Made without a parent because setWidget() below hands it to the scroll area, which then owns
    // it.
    auto* body = new cg::FilledBox(Color::cgBg());
    auto* cards = new QVBoxLayout(body);
    cards->setContentsMargins(20, 20, 20, 20);
    cards->setSpacing(20);

    CGCard* action = card("Action & Duration", body);
    // One chip for each action, in table order; showDraft() pairs chip and action by index, so the
    // order must stay the same in both places.
    for (const auto& entry : RawValueCases<RuleAction>::cases) {
        const RuleAction value = entry.value;
        // The action is captured by value, so each chip keeps its own after the loop has moved on.
        actionChips_.push_back(new CGSelectionChip(capitalizedWords(entry.raw), false,
                                                   [this, value] { write([value](auto& d) { d.action = value; }); }));
    }
    action->addContent(chipRow(actionChips_, action));
    session_ = new CGSelectionChip("Session", false, [this] { write([](auto& d) { d.scope = RuleScope::session; }); });
    always_ = new CGSelectionChip("Always", false, [this] { write([](auto& d) { d.scope = RuleScope::persistent; }); });
    action->addContent(chipRow({session_, always_}, action));
    cards->addWidget(action);

    CGCard* destination = card("Destination", body);
    hostKind_ = new QComboBox(destination);
    hostKind_->setAccessibleName("Host Scope");
    fillPicker<EditableRuleHostMatchKind>(hostKind_);
    destination->addContent(cg::splitRow(hostKind_, {}, destination));
    // Made without a parent; sunken() gives it one. The placeholder stays empty until showDraft()
    // knows the kind of match.
    host_ = lineField(Font::cgBodyMono(), {}, nullptr);
    host_->setObjectName("RuleDraftHostField");
    destination->addContent(sunken(host_, destination));
    auto* portRow = new QWidget(destination);
    auto* portLayout = new QHBoxLayout(portRow);
    portLayout->setContentsMargins(0, 0, 0, 0);
    portLayout->setSpacing(12);
    auto* portColumn = new QVBoxLayout;
    portColumn->setSpacing(4);
    portColumn->addWidget(caps("PORT", portRow));
    port_ = lineField(Font::cgBodyMono(), "Port", nullptr);
    port_->setObjectName("RuleDraftPortField");
    portColumn->addWidget(sunken(port_, portRow));
    portLayout->addLayout(portColumn, 1);
    auto* protocolColumn = new QVBoxLayout;
    protocolColumn->setSpacing(4);
    protocolColumn->addWidget(caps("PROTOCOL", portRow));
    protocol_ = new QComboBox(portRow);
    protocol_->setAccessibleName("Protocol");
    fillPicker<EditableRuleTransportKind>(protocol_);
    protocolColumn->addWidget(protocol_);
    // Takes up the spare height, so the picker stays right under its caption when the port column
    // is taller.
    protocolColumn->addStretch(1);
    portLayout->addLayout(protocolColumn, 1);
    destination->addContent(portRow);
    cards->addWidget(destination);

    CGCard* process = card("Process", body);
    subject_ = new cg::WrappingLabel("", Font::cgCaptionMono(), Color::cgText2(), 6, process);
    subject_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    process->addContent(subject_);
    cards->addWidget(process);

    CGCard* notesCard = card("Notes", body);
    notes_ = new PlainField<QPlainTextEdit>(Font::cgBody(), Color::cgText1(), nullptr);
    notes_->setPlaceholderText("Optional note");
    notes_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Without the document's own margin the text starts at the padding of the surrounding box, as
    // in the single-line fields.
    notes_->document()->setDocumentMargin(0);
    notesCard->addContent(sunken(notes_, notesCard));
    priority_ = lineField(Font::cgBodyMono(), "Priority", nullptr);
    auto* priorityRow = new QWidget(notesCard);
    auto* priorityLayout = new QHBoxLayout(priorityRow);
    priorityLayout->setContentsMargins(0, 0, 0, 0);
    priorityLayout->addWidget(caps("PRIORITY", priorityRow));
    priorityLayout->addWidget(sunken(priority_, priorityRow), 1);
    notesCard->addContent(priorityRow);
    cards->addWidget(notesCard);

    auto* metadata = card("Metadata", body);
    metadata_ = metadata;
    origin_ = cg::label("", Font::cgCaption(), Color::cgText1(), metadata);
    metadata->addContent(
        cg::splitRow(cg::label("Origin", Font::cgCaption(), Color::cgText2(), metadata), {origin_}, metadata));
    // The value is a fixed text; only the row's visibility, set in showDraft(), tells whether the
    // draft has such matchers.
    advanced_ = cg::splitRow(cg::label("Advanced Matchers", Font::cgCaption(), Color::cgText2(), metadata),
                             {cg::label("Active", Font::cgCaption(), Color::cgAccent(), metadata)}, metadata);
    metadata->addContent(advanced_);
    cards->addWidget(metadata);
    cards->addStretch(1);
    scroll->setWidget(body);
    column->addWidget(scroll, 1);

    // textEdited, unlike textChanged, is not sent for setText(), so filling the field from a draft
    // causes no write. The other single-line fields use it for the same reason.
    connect(name_, &QLineEdit::textEdited, this,
            [this](const QString& text) { write([value = text.toStdString()](auto& d) { d.name = value; }); });
    // clicked comes from the user's action, while toggled would also come from setChecked() in
    // showDraft().
    connect(enabled_, &QAbstractButton::clicked, this, [this](bool on) { write([on](auto& d) { d.enabled = on; }); });
    connect(delete_, &QAbstractButton::clicked, this, [this] {
        // The form removes nothing itself: it passes the identifier to its owner, and does nothing
        // while no draft is shown or no callback was given.
        if (draftID_ && onDelete_) onDelete_(*draftID_);
    });
    // activated is sent only when the user picks an entry, not for setCurrentIndex(). The index
    // can go straight into the case table because fillPicker() added the entries in that order.
    connect(hostKind_, &QComboBox::activated, this, [this](int index) {
        const auto kind = RawValueCases<EditableRuleHostMatchKind>::cases[static_cast<std::size_t>(index)].value;
        write([kind](auto& d) { d.hostMatchKind = kind; });
    });
    connect(host_, &QLineEdit::textEdited, this,
            [this](const QString& text) { write([value = text.toStdString()](auto& d) { d.hostPattern = value; }); });
    connect(port_, &QLineEdit::textEdited, this,
            [this](const QString& text) { write([value = text.toStdString()](auto& d) { d.portText = value; }); });
    connect(protocol_, &QComboBox::activated, this, [this](int index) {
        const auto kind = RawValueCases<EditableRuleTransportKind>::cases[static_cast<std::size_t>(index)].value;
        write([kind](auto& d) { d.protocolKind = kind; });
    });
    connect(notes_, &QPlainTextEdit::textChanged, this, [this] {
        // The height must follow the text whoever changed it, so this comes before the check that
        // stops the form's own updates.
        fitNotesHeight();
        if (showing_) return;  // the form's own update, not the user's
        write([value = notes_->toPlainText().toStdString()](auto& d) { d.notes = value; });
    });
    connect(priority_, &QLineEdit::textEdited, this,
            [this](const QString& text) { write([value = text.toStdString()](auto& d) { d.priorityText = value; }); });
    // No text has changed yet, so the handler above has not run; this gives the empty editor its
    // two-line height.
    fitNotesHeight();
}

// Sends one change to the view model, addressed by identifier, and drops it while no draft is
// shown. It does not update the form's widgets; they follow a change made elsewhere only when
// showDraft() is called again.
void RuleDraftForm::write(const std::function<void(EditableRuleDraft&)>& change) {
    if (draftID_) model_.updateDraft(*draftID_, change);
}

// Between two and four lines, then it scrolls.
void RuleDraftForm::fitNotesHeight() {
    const int line = QFontMetrics(notes_->font()).lineSpacing();
    // The layout of a plain text document reports its height in lines, not pixels, so it can be
    // clamped directly: one line counts as 2, three stay 3, and seven become 4.
    const int lines = std::clamp(static_cast<int>(notes_->document()->size().height()), 2, 4);
    // With a line spacing of 16 and no frame, three lines give 3 * 16 + 0 + 4 = 52 pixels.
    const int height = lines * line + 2 * static_cast<int>(notes_->frameWidth()) + 4;
    if (notes_->height() != height) notes_->setFixedHeight(height);
}

// Puts a draft into the widgets, touching most of them only where the value differs, so that
// showing the same draft again keeps cursors and selections. The flag must be cleared on every way
// out: an early return that left it set would stop later notes edits from being written.
void RuleDraftForm::showDraft(const EditableRuleDraft& draft) {
    showing_ = true;
    // Set before the fields, so that a write during or after the update goes to the draft now
    // being shown.
    draftID_ = draft.id;
    setTextIfDifferent(name_, draft.name.view(), true);
    if (enabled_->isChecked() != draft.enabled) enabled_->setChecked(draft.enabled);
    for (std::size_t index = 0; index < actionChips_.size(); ++index) {
        actionChips_[index]->setSelected(RawValueCases<RuleAction>::cases[index].value == draft.action);
    }
    // The two chips are set separately from the scope, so at most one of them is selected.
    session_->setSelected(draft.scope == RuleScope::session);
    always_->setSelected(draft.scope == RuleScope::persistent);
    const int kind = pickerIndex(draft.hostMatchKind);
    if (hostKind_->currentIndex() != kind) hostKind_->setCurrentIndex(kind);
    setTextIfDifferent(host_, draft.hostPattern.view());
    // A pattern has no use when any host matches, so the field is disabled; its text is still
    // shown and is not cleared from the draft.
    host_->setEnabled(draft.hostMatchKind != EditableRuleHostMatchKind::any);
    if (host_->placeholderText() != hostPlaceholder(draft.hostMatchKind)) {
        host_->setPlaceholderText(hostPlaceholder(draft.hostMatchKind));
    }
    setTextIfDifferent(port_, draft.portText.view());
    const int protocol = pickerIndex(draft.protocolKind);
    if (protocol_->currentIndex() != protocol) protocol_->setCurrentIndex(protocol);
    if (subject_->text() != qt(draft.subjectSummary.view())) subject_->setText(qt(draft.subjectSummary.view()));
    // setPlainText() sends textChanged before it returns, which is the call the flag has to cover.
    // It also resets the cursor and the undo history, hence the comparison first.
    if (notes_->toPlainText() != qt(draft.notes.view())) notes_->setPlainText(qt(draft.notes.view()));
    setTextIfDifferent(priority_, draft.priorityText.view());
    // A manual rule without advanced matchers has nothing to tell here, so the whole card is
    // hidden. A rule of another origin without such matchers shows the card with the origin row
    // alone; a manual rule with them shows both rows.
    metadata_->setVisible(draft.hasAdvancedMatchers() || draft.origin != RuleOrigin::manual);
    origin_->setText(capitalizedWords(rawValue(draft.origin)));
    advanced_->setVisible(draft.hasAdvancedMatchers());
    showing_ = false;
}

}  // namespace corvagate
