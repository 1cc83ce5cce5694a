#pragma once

// The Rules page's draft list for a QListView: a list-model adaptor over the view model's published
// drafts that passes each change on as narrowly as the view model reports it (one row changed,
// rows appended, one row removed, or a reset), and the delegate that paints one row: the action's
// bar, the title or "(Unnamed)", the host, ":port" or "any", "OFF", the action and the selection.

#include <functional>
#include <optional>

#include <QAbstractListModel>
#include <QFont>
#include <QStyledItemDelegate>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "foundation/Published.hpp"

namespace corvagate {

class RuleDraftListModel final : public QAbstractListModel {
public:
    explicit RuleDraftListModel(AppShellViewModel& model, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    // Qt::DisplayRole: the row's title.
    QVariant data(const QModelIndex& index, int role) const override;
    // The draft of a row still in the list, else nullptr.
    const EditableRuleDraft* draft(int row) const;
    // How often the whole list was reset, for those who check that an edit does not.
    int resetCount() const { return resets_; }

private:
    void follow(const std::vector<EditableRuleDraft>& drafts);

    AppShellViewModel& model_;
    int rows_ = 0;
    int resets_ = 0;
    SubscriptionToken subscription_;
};

class RuleDraftRowDelegate final : public QStyledItemDelegate {
public:
    // `selected` answers whether a draft id is the page's selection.
    explicit RuleDraftRowDelegate(std::function<bool(const Uuid&)> selected, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The row's texts as it shows them.
    static QString titleText(const EditableRuleDraft& draft);
    static QString hostText(const EditableRuleDraft& draft);
    static QString portText(const EditableRuleDraft& draft);

private:
    std::function<bool(const Uuid&)> selected_;
    QFont title_;
    QFont mono_;
    QFont micro_;
    int height_;
};

// Each word's first letter upper-case and the rest lower-case: "Allow", "Promptresolved".
QString capitalizedWords(std::string_view text);

}  // namespace corvagate
