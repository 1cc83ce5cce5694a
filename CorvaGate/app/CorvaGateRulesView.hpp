#pragma once

// The Rules section: the draft list beside the editor for one draft, in a movable split. The page
// keeps no copy of the rules and owns only which draft is selected; every button calls one view
// model operation, and the form writes through the selected draft's id. The list is a QListView
// over an adaptor of the view model's drafts whose delegate paints the rows, so only the rows on
// screen are drawn; the rest redraws once per event-loop turn.

#include <optional>
#include <vector>

#include <QWidget>

#include "CorvaGate/app/CoalescedRefresh.hpp"
#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "foundation/Published.hpp"

class QListView;
class QSplitter;
class QStackedWidget;

namespace corvagate {

class CGAccentButton;
class CGGhostButton;
class CGLabel;
class RuleDraftForm;
class RuleDraftListModel;

namespace cg {
class WrappingLabel;
}

class CorvaGateRulesView : public QWidget {
public:
    explicit CorvaGateRulesView(AppShellViewModel& model, QWidget* parent = nullptr);

    const std::optional<Uuid>& selectedDraftID() const { return selectedDraftID_; }
    // A tap on the row at that position.
    void selectRow(int row);
    // Draws a refresh that waits for the event loop now.
    void refreshNow() { refresh_.runPending(); }

    // The parts, for tests and the benchmark.
    QSplitter* splitter() const { return splitter_; }
    CGAccentButton* addButton() const { return add_; }
    CGGhostButton* saveButton() const { return save_; }
    CGGhostButton* refreshButton() const { return refreshButton_; }
    CGGhostButton* clearButton() const { return clear_; }
    cg::WrappingLabel* statusLine() const { return status_; }
    QWidget* emptyState() const { return empty_; }
    CGLabel* emptyTitle() const { return emptyTitle_; }
    cg::WrappingLabel* emptyText() const { return emptyText_; }
    CGAccentButton* createRuleButton() const { return createRule_; }
    QListView* list() const { return list_; }
    RuleDraftListModel* listModel() const { return listModel_; }
    QWidget* placeholder() const { return placeholder_; }
    RuleDraftForm* form() const { return form_; }
    // Whether the form (not the placeholder) is shown.
    bool isEditing() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* buildList();
    QWidget* buildEditor();
    void add();
    void deleteDraft(const Uuid& id);
    void select(std::optional<Uuid> id);
    void redraw();

    AppShellViewModel& model_;
    std::optional<Uuid> selectedDraftID_;
    QSplitter* splitter_ = nullptr;
    CGAccentButton* add_ = nullptr;
    CGGhostButton* save_ = nullptr;
    CGGhostButton* refreshButton_ = nullptr;
    CGGhostButton* clear_ = nullptr;
    cg::WrappingLabel* status_ = nullptr;
    QStackedWidget* listStack_ = nullptr;
    QWidget* empty_ = nullptr;
    CGLabel* emptyTitle_ = nullptr;
    cg::WrappingLabel* emptyText_ = nullptr;
    CGAccentButton* createRule_ = nullptr;
    QListView* list_ = nullptr;
    RuleDraftListModel* listModel_ = nullptr;
    QStackedWidget* editorStack_ = nullptr;
    QWidget* placeholder_ = nullptr;
    RuleDraftForm* form_ = nullptr;
    CoalescedRefresh refresh_;
    std::vector<SubscriptionToken> subscriptions_;
};

}  // namespace corvagate
