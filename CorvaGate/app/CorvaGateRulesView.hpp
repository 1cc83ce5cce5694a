#pragma once

#include <QWidget>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"

namespace corvagate {

class CorvaGateRulesView : public QWidget {
public:
    explicit CorvaGateRulesView(AppShellViewModel& model, QWidget* parent = nullptr);

private:
    AppShellViewModel& model_;
};

}  // namespace corvagate
