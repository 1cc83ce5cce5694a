#pragma once

// The two button looks: CGAccentButton (filled with the accent, or the error colour when
// destructive, white label; grey with a dim label while disabled) and CGGhostButton (outlined,
// secondary label; faded to half while disabled). Both shrink to 97 % while pressed, easing out over
// 0.12 s. A label is a text with an optional symbol before it.

#include <string>

#include <QAbstractButton>

#include "design-system/Palette.hpp"

class QVariantAnimation;

namespace corvagate {

class CGStyledButton : public QAbstractButton {
public:
    void setSymbol(std::string symbol);
    const std::string& symbol() const { return symbol_; }
    // The symbol's square; the caption's size unless set.
    void setSymbolSide(double side);
    double symbolSide() const { return symbolSide_; }

    double scale() const { return scale_; }
    double targetScale() const { return isDown() ? kPressedScale : 1.0; }
    void finishAnimation();

    QSize sizeHint() const override;

    static constexpr double kPressedScale = 0.97;

protected:
    CGStyledButton(const QString& text, std::string symbol, int horizontalPadding, int verticalPadding,
                   QWidget* parent);
    void paintEvent(QPaintEvent* event) override;

    virtual void paintBackground(QPainter& painter, const QRectF& rect) = 0;
    virtual QColor labelColor() const = 0;

private:
    void animateTo(double scale);

    std::string symbol_;
    double symbolSide_;
    int horizontalPadding_;
    int verticalPadding_;
    double scale_ = 1.0;
    QVariantAnimation* animation_;
};

class CGAccentButton final : public CGStyledButton {
public:
    explicit CGAccentButton(const QString& text, std::string symbol = {}, bool destructive = false,
                            QWidget* parent = nullptr);
    bool isDestructive() const { return destructive_; }
    void setDestructive(bool destructive);

protected:
    void paintBackground(QPainter& painter, const QRectF& rect) override;
    QColor labelColor() const override;

private:
    bool destructive_;
};

class CGGhostButton final : public CGStyledButton {
public:
    explicit CGGhostButton(const QString& text, std::string symbol = {}, QWidget* parent = nullptr);

protected:
    void paintBackground(QPainter& painter, const QRectF& rect) override;
    QColor labelColor() const override;
};

}  // namespace corvagate
