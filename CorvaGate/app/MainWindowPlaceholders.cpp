/*
 * Builds simple pages of one centred card with a few labels, returned as plain widgets owned by
 * the parent they are given. A page that follows the view model first names the values it depends
 * on with watch(), then hands follow() the function that writes them into its labels. From then on
 * a change only schedules a refresh, which later runs that function.
 */
#include "CorvaGate/app/MainWindowPlaceholders.hpp"
#include "CorvaGate/app/QtText.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "CorvaGate/app/CoalescedRefresh.hpp"
#include "design-system/CGCard.hpp"
#include "design-system/CGLabel.hpp"
#include "design-system/CGStatusPill.hpp"
#include "design-system/CGTheme.hpp"
#include "design-system/CGViewParts.hpp"
#include "design-system/StatusStyle.hpp"

namespace corvagate {

namespace {

constexpr int kCardWidth = 640;

// Wrapped across the card's inner width, so that its height follows from that width.
CGLabel* wrapped(const QString& text, const FontSpec& font, const AdaptiveColor& colour, QWidget* parent) {
    auto* label = new CGLabel(text, font, colour, parent);
    label->setWordWrap(true);
    label->setFixedWidth(kCardWidth - 40);
    return label;
}

// A card on the page background that redraws from the model once per event-loop turn.
class PlaceholderPage final : public QWidget {
public:
    PlaceholderPage(const char* objectName, QWidget* parent) : QWidget(parent), refresh_(this, [this] { redraw(); }) {
        setObjectName(objectName);
        auto* page = new QVBoxLayout(this);
        page->setContentsMargins(32, 32, 32, 32);
        card_ = new CGCard(this);
        card_->setFixedWidth(kCardWidth);
        page->addWidget(card_, 0, Qt::AlignHCenter | Qt::AlignTop);
        page->addStretch(1);
    }

    CGCard* card() const { return card_; }
    void follow(std::function<void()> redraw) {
        // Runs the function once at once, so the page shows the current value without waiting for
        // a change. It must not be empty here.
        redraw_ = std::move(redraw);
        redraw_();
    }
    template <typename T>
    void watch(const Published<T>& value) {
        subscriptions_.push_back(value.subscribe([this](const T&) { refresh_.schedule(); }));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), cg::color(Color::cgBg(), this));
    }

private:
    void redraw() {
        // Until follow() has been called there is nothing to run, so an earlier refresh does
        // nothing.
        if (redraw_) redraw_();
    }

    CGCard* card_;
    CoalescedRefresh refresh_;
    std::function<void()> redraw_;
    // Declared last and so destroyed first: the tokens go before the refresh_ and redraw_ that
    // their callbacks lead to.
    std::vector<SubscriptionToken> subscriptions_;
};

}  // namespace

// The summary comes from a static function, so nothing is watched and redraw_ stays empty.
QWidget* makeDiagnosticsPlaceholder(AppShellViewModel&, QWidget* parent) {
    auto* page = new PlaceholderPage("DiagnosticsPage", parent);
    CGCard* card = page->card();
    card->addContent(new CGLabel("Diagnostics", Font::cgHeading1(), Color::cgText1(), card));
    card->addContent(wrapped(qt(AppShellViewModel::diagnosticsSummary()), Font::cgBody(), Color::cgText2(), card));
    return page;
}

QWidget* makeOnboardingPlaceholder(AppShellViewModel& model, QWidget* parent) {
    auto* page = new PlaceholderPage("CorvaGateOnboardingView", parent);
    CGCard* card = page->card();
    card->addContent(new CGLabel("Welcome to CorvaGate", Font::cgDisplay(), Color::cgText1(), card));
    card->addContent(wrapped(qt(AppShellViewModel::headline()), Font::cgHeading3(), Color::cgText2(), card));
    auto* step = new CGLabel("", Font::cgCaptionMono(), Color::cgText3(), card);
    step->setObjectName("OnboardingStepLabel");
    card->addContent(step);
    page->watch(model.onboardingStep());
    // Holds the model by reference and the label by bare pointer: the model must outlive the page,
    // while the label is a child of the card.
    page->follow([&model, step] { step->setText(qt(title(model.onboardingStep().value()))); });
    return page;
}

}  // namespace corvagate
