#pragma once

// The settings window's content. For now the settings status line and the state of automatic
// update checks; the categories take its place as they are built. Follows the view model.

#include <vector>

#include <QWidget>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "foundation/Published.hpp"

namespace corvagate {

class CGLabel;

class CorvaGateSettingsView : public QWidget {
public:
    explicit CorvaGateSettingsView(AppShellViewModel& model, QWidget* parent = nullptr);

    AppShellViewModel& model() const { return model_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();

    AppShellViewModel& model_;
    CGLabel* status_;
    CGLabel* updates_;
    std::vector<SubscriptionToken> subscriptions_;
};

}  // namespace corvagate
