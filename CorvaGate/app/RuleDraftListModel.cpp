/*
 * Turns the view model's published drafts into list rows and paints them. The model keeps no
 * drafts, only a row count; lookups go to the live vector, and a subscription hands each new set
 * of drafts to follow(), which sends the narrowest Qt signal that fits the numbers, else a reset.
 * The delegate fetches its draft through the same lookup and lays the row out from both edges: bar
 * on the left, action on the right, title and details in the width between.
 */
#include "CorvaGate/app/RuleDraftListModel.hpp"
#include "CorvaGate/app/QtText.hpp"

#include <QFontMetrics>
#include <QPainter>

#include "design-system/CGShapes.hpp"
#include "design-system/CGTheme.hpp"
#include "design-system/StatusStyle.hpp"

namespace corvagate {

namespace {

constexpr int kBarWidth = 4;
constexpr int kBarInset = 6;
// On the left this counts from the bar's right edge, so text starts 4 + 12 = 16 pixels in; on the
// right it counts from the row's edge.
constexpr int kHorizontalPadding = 12;
constexpr int kVerticalPadding = 10;
constexpr int kLineSpacing = 3;
constexpr int kDetailSpacing = 4;

}  // namespace

// Lower-cases the whole text, then raises the first character after each white space. Nothing else
// starts a word, so "prompt-resolved" gives "Prompt-resolved".
QString capitalizedWords(std::string_view text) {
    QString result = qt(text).toLower();
    bool wordStart = true;
    for (QChar& c : result) {
        if (c.isSpace()) {
            wordStart = true;
        } else if (wordStart) {
            c = c.toUpper();
            wordStart = false;
        }
    }
    return result;
}

// The count starts from the drafts already there, because follow() measures each change against
// it.
RuleDraftListModel::RuleDraftListModel(AppShellViewModel& model, QObject* parent)
    : QAbstractListModel(parent), model_(model), rows_(static_cast<int>(model.ruleEditorDrafts().value().size())) {
    subscription_ = model_.ruleEditorDrafts().subscribe([this](const auto& drafts) { follow(drafts); });
}

int RuleDraftListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

// Between a change of the drafts and the end of follow(), the count and the vector differ: with
// one of three drafts removed, row 2 still passes the first check and only the size check keeps it
// from reading past the end. The pointer leads into the published vector, so use it at once and do
// not keep it across a change.
const EditableRuleDraft* RuleDraftListModel::draft(int row) const {
    const auto& drafts = model_.ruleEditorDrafts().value();
    if (row < 0 || row >= rows_ || static_cast<std::size_t>(row) >= drafts.size()) return nullptr;
    return &drafts[static_cast<std::size_t>(row)];
}

// An invalid index has row -1, for which draft() gives nullptr, so it yields an empty value too.
QVariant RuleDraftListModel::data(const QModelIndex& index, int role) const {
    const EditableRuleDraft* shown = draft(index.row());
    if (shown == nullptr || role != Qt::DisplayRole) return {};
    return RuleDraftRowDelegate::titleText(*shown);
}

// The drafts have already changed when the view model tells: the row count this adaptor reports
// moves between the begin and end calls, as the views expect.
void RuleDraftListModel::follow(const std::vector<EditableRuleDraft>& drafts) {
    // The change record is only trusted for a narrow signal where it agrees with both the old
    // count and the new size; a wrong row range would leave the views out of step with the drafts.
    const RuleEditorDraftChange& change = model_.lastRuleEditorDraftChange();
    const int size = static_cast<int>(drafts.size());
    const int index = static_cast<int>(change.index);
    const int count = static_cast<int>(change.count);
    switch (change.kind) {
        case RuleEditorDraftChange::Kind::updated:
            if (size == rows_ && index < rows_) {
                emit dataChanged(this->index(index), this->index(index));
                return;
            }
            break;
        case RuleEditorDraftChange::Kind::appended:
            // With 3 rows and 2 more, index is 3 and size 5, so rows 3 to 4 are inserted. A count
            // of 0 would make the last row come before the first.
            if (count > 0 && index == rows_ && size == rows_ + count) {
                beginInsertRows({}, index, index + count - 1);
                rows_ = size;
                endInsertRows();
                return;
            }
            break;
        case RuleEditorDraftChange::Kind::removed:
            if (index < rows_ && size == rows_ - 1) {
                beginRemoveRows({}, index, index);
                rows_ = size;
                endRemoveRows();
                return;
            }
            break;
        case RuleEditorDraftChange::Kind::replaced:
            break;
    }
    // Reached by a replaced list and by each change whose numbers did not fit. A reset costs the
    // views their current index and selection, hence the narrower paths above.
    beginResetModel();
    rows_ = size;
    ++resets_;
    endResetModel();
}

RuleDraftRowDelegate::RuleDraftRowDelegate(std::function<bool(const Uuid&)> selected, QObject* parent)
    : QStyledItemDelegate(parent),
      selected_(std::move(selected)),
      title_(cg::font(Font::cgBodyMed())),
      mono_(cg::font(Font::cgCaptionMono())),
      micro_(cg::font(Font::cgMicro())) {
    // Measured once, so all rows are equally high whatever they show: a title of 17 and details of
    // 13 pixels give 10 + 17 + 3 + 13 + 10 = 53.
    height_ = kVerticalPadding + QFontMetrics(title_).height() + kLineSpacing +
              std::max(QFontMetrics(mono_).height(), QFontMetrics(micro_).height()) + kVerticalPadding;
}

QString RuleDraftRowDelegate::titleText(const EditableRuleDraft& draft) {
    return draft.name.view().empty() ? QString("(Unnamed)") : qt(draft.name.view());
}

// A draft that matches any host shows no host even if its pattern still holds text; paint() skips
// the empty string and the port moves left.
QString RuleDraftRowDelegate::hostText(const EditableRuleDraft& draft) {
    if (draft.hostMatchKind == EditableRuleHostMatchKind::any || draft.hostPattern.view().empty()) return {};
    return qt(draft.hostPattern.view());
}

QString RuleDraftRowDelegate::portText(const EditableRuleDraft& draft) {
    return draft.portText.view().empty() ? QString("any") : ":" + qt(draft.portText.view());
}

QSize RuleDraftRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {option.rect.width(), height_};
}

void RuleDraftRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    // The cast is unchecked: the delegate needs a view that sits directly on a RuleDraftListModel,
    // with no proxy model between.
    const auto* list = static_cast<const RuleDraftListModel*>(index.model());
    const EditableRuleDraft* draft = list->draft(index.row());
    // Leaves before save(), so that save() and restore() stay paired.
    if (draft == nullptr) return;
    const QWidget* widget = option.widget;
    const QRect row = option.rect;
    painter->save();
    // The highlight follows the page's selection by draft id, not the view's own selection state;
    // without a callback no row is selected.
    const bool selected = selected_ && selected_(draft->id);
    if (selected) painter->fillRect(row, cg::color(Color::cgAccentMuted(), widget));
    // QRect::bottom() is the last pixel row inside the rectangle, so the separator stays within
    // this row.
    painter->fillRect(QRect(row.left(), row.bottom(), row.width(), 1), cg::color(Color::cgBorder(), widget));

    const QColor actionColour = cg::color(statusColor(draft->action), widget);
    painter->setRenderHint(QPainter::Antialiasing, true);
    const QRectF bar(row.left(), row.top() + kBarInset, kBarWidth, row.height() - 2 * kBarInset);
    painter->fillPath(cg::continuousRoundedRect(bar, 2), actionColour);
    painter->setRenderHint(QPainter::Antialiasing, false);

    const int left = row.left() + kBarWidth + kHorizontalPadding;
    const int right = row.right() - kHorizontalPadding;
    const QString action = capitalizedWords(rawValue(draft->action));
    const QFontMetrics microMetrics(micro_);
    const int actionWidth = microMetrics.horizontalAdvance(action);
    painter->setFont(micro_);
    painter->setPen(actionColour);
    painter->drawText(QRect(right - actionWidth, row.top(), actionWidth, row.height()),
                      Qt::AlignVCenter | Qt::AlignLeft, action);
    // In a row 300 wide starting at 0 with an action 40 wide, right is 299 - 12 = 287 and
    // textRight 287 - 40 - 8 = 239, which leaves the title 223 pixels from 16.
    const int textRight = right - actionWidth - 8;

    const QFontMetrics titleMetrics(title_);
    const int titleTop = row.top() + kVerticalPadding;
    painter->setFont(title_);
    painter->setPen(cg::color(Color::cgText1(), widget));
    painter->drawText(QRect(left, titleTop, textRight - left, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      titleMetrics.elidedText(titleText(*draft), Qt::ElideRight, textRight - left));

    const QFontMetrics monoMetrics(mono_);
    const int detailTop = titleTop + titleMetrics.height() + kLineSpacing;
    const int detailHeight = std::max(monoMetrics.height(), microMetrics.height());
    int x = left;
    // The tertiary text nearly vanishes on the dark selection; the secondary one reads there.
    painter->setPen(cg::color(selected ? Color::cgText2() : Color::cgText3(), widget));
    painter->setFont(mono_);
    // x moves on by the width of the shortened text, so a long host that fills the line pushes x
    // past textRight, and the port and "OFF" are then left out. An empty text adds no gap.
    for (const QString& text : {hostText(*draft), portText(*draft)}) {
        if (text.isEmpty() || x >= textRight) continue;
        const QString shown = monoMetrics.elidedText(text, Qt::ElideRight, textRight - x);
        painter->drawText(QRect(x, detailTop, textRight - x, detailHeight), Qt::AlignLeft | Qt::AlignVCenter, shown);
        x += monoMetrics.horizontalAdvance(shown) + kDetailSpacing;
    }
    if (!draft->enabled && x < textRight) {
        painter->setFont(micro_);
        painter->setPen(cg::color(Color::cgAmber(), widget));
        painter->drawText(QRect(x, detailTop, textRight - x, detailHeight), Qt::AlignLeft | Qt::AlignVCenter, "OFF");
    }
    painter->restore();
}

}  // namespace corvagate
