#include "CorvaGate/app/CorvaGateRulesView.hpp"

namespace corvagate {

CorvaGateRulesView::CorvaGateRulesView(AppShellViewModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("CorvaGateRulesView");
}

}  // namespace corvagate
