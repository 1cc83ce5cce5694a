#pragma once

// The Rules page's editor for one draft. The form is bound to the id of the draft it shows, never
// to its position: every field write, chip tap and Delete goes through the view model with that
// id, so a list that changed under the form cannot send an edit to another draft, and a draft that
// left the list receives nothing. Showing a newer copy of the draft changes a widget only where
// its value differs, so the field being typed in keeps its focus and cursor.

#include <functional>
#include <optional>
#include <vector>

#include <QWidget>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"

class QComboBox;
class QLineEdit;
class QPlainTextEdit;

namespace corvagate {

class CGAccentButton;
class CGLabel;
class CGSelectionChip;
class CGSwitch;
namespace cg {
class WrappingLabel;
}

class RuleDraftForm final : public QWidget {
public:
    // `onDelete` runs the page's delete flow for the form's draft.
    RuleDraftForm(AppShellViewModel& model, std::function<void(const Uuid&)> onDelete, QWidget* parent = nullptr);

    void showDraft(const EditableRuleDraft& draft);
    const std::optional<Uuid>& draftID() const { return draftID_; }

    // The controls, for tests.
    QLineEdit* nameField() const { return name_; }
    CGSwitch* enabledSwitch() const { return enabled_; }
    CGAccentButton* deleteButton() const { return delete_; }
    const std::vector<CGSelectionChip*>& actionChips() const { return actionChips_; }
    CGSelectionChip* sessionChip() const { return session_; }
    CGSelectionChip* alwaysChip() const { return always_; }
    QComboBox* hostScopePicker() const { return hostKind_; }
    QLineEdit* hostField() const { return host_; }
    QLineEdit* portField() const { return port_; }
    QComboBox* protocolPicker() const { return protocol_; }
    cg::WrappingLabel* processSummary() const { return subject_; }
    QPlainTextEdit* notesField() const { return notes_; }
    QLineEdit* priorityField() const { return priority_; }
    QWidget* metadataCard() const { return metadata_; }
    CGLabel* originValue() const { return origin_; }
    QWidget* advancedMatchersRow() const { return advanced_; }

    static QString hostPlaceholder(EditableRuleHostMatchKind kind);

private:
    void write(const std::function<void(EditableRuleDraft&)>& change);
    void fitNotesHeight();

    AppShellViewModel& model_;
    std::function<void(const Uuid&)> onDelete_;
    std::optional<Uuid> draftID_;
    bool showing_ = false;
    QLineEdit* name_;
    CGSwitch* enabled_;
    CGAccentButton* delete_;
    std::vector<CGSelectionChip*> actionChips_;
    CGSelectionChip* session_;
    CGSelectionChip* always_;
    QComboBox* hostKind_;
    QLineEdit* host_;
    QLineEdit* port_;
    QComboBox* protocol_;
    cg::WrappingLabel* subject_;
    QPlainTextEdit* notes_;
    QLineEdit* priority_;
    QWidget* metadata_;
    CGLabel* origin_;
    QWidget* advanced_;
};

}  // namespace corvagate
