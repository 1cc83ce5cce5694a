#pragma once

// The main window's content. For now one card over the page background: the headline, the mode
// in force with its summary and status line, and the page the view model has selected; the
// sidebar and its pages take its place as they are built. Follows the view model's published state.

#include <vector>

#include <QWidget>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "foundation/Published.hpp"

namespace corvagate {

class CGLabel;
class CGStatusPill;

class ContentView : public QWidget {
public:
    static constexpr int minimumContentWidth = 980;
    static constexpr int minimumContentHeight = 680;

    explicit ContentView(AppShellViewModel& model, QWidget* parent = nullptr);

    AppShellViewModel& model() const { return model_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();

    AppShellViewModel& model_;
    CGStatusPill* section_;
    CGStatusPill* mode_;
    CGLabel* summary_;
    CGLabel* modeStatus_;
    std::vector<SubscriptionToken> subscriptions_;
};

}  // namespace corvagate
