#pragma once

#include <QAbstractButton>
#include <QString>
#include <QWidget>

class QVBoxLayout;
class QVariantAnimation;

namespace corvagate {

class CGSectionHeader;

// A raised panel whose title row shows or hides its content. Only the header's click changes the
// open flag after construction; the chevron turns and the content fades in with a soft spring.
class CGSection : public QWidget {
public:
    explicit CGSection(const QString& title, bool defaultExpanded = false, QWidget* parent = nullptr);

    bool isExpanded() const { return expanded_; }
    void toggle();
    void addContent(QWidget* child);
    QVBoxLayout* contentLayout() const { return contentLayout_; }
    QAbstractButton* header() const;
    QWidget* contentArea() const { return content_; }

    // The chevron's angle now, clockwise degrees: 0 points right, 90 down.
    double chevronRotation() const { return rotation_; }
    // Jumps a running animation to its end, e.g. before taking a picture.
    void finishAnimation();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool expanded_;
    double rotation_;
    CGSectionHeader* header_;
    QWidget* content_;
    QVBoxLayout* contentLayout_;
    QVariantAnimation* animation_;
    friend class CGSectionHeader;
};

}  // namespace corvagate
