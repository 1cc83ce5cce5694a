#pragma once

#include <optional>

#include <QString>
#include <QWidget>

class QVBoxLayout;

namespace corvagate {

class CGLabel;

// An optional upper-case caption over a raised box of rows that touch (no spacing, no dividers).
class CGSettingsGroup : public QWidget {
public:
    explicit CGSettingsGroup(std::optional<QString> title, QWidget* parent = nullptr);

    void addRow(QWidget* row);
    // Absent when the group was made without a title.
    CGLabel* caption() const { return caption_; }
    QWidget* box() const { return box_; }

private:
    CGLabel* caption_ = nullptr;
    QWidget* box_;
    QVBoxLayout* rows_;
};

namespace cg {
class WrappingLabel;
}

// One label and value line of a settings box. A value too long for the row wraps at its right
// edge, and the row grows to its lines.
class CGSettingsRow : public QWidget {
public:
    CGSettingsRow(const QString& label, const QString& value, QWidget* parent = nullptr);

    CGLabel* labelText() const { return label_; }
    CGLabel* valueText() const;
    void setValue(const QString& value);

private:
    CGLabel* label_;
    cg::WrappingLabel* value_;
};

}  // namespace corvagate
