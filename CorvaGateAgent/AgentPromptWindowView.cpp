/*
 * Draws the two faces of the decision window, an idle page and a page for the prompt at the front
 * of the queue, and turns clicks into calls on the coordinator. A publication of the queue, the
 * recent answers, the listener status or the endpoint path runs refresh(), which reads the values
 * anew, has a view model build a state and hands it to apply() on the page to show. Edits go the
 * other way: a click fetches the session from the queue by its id, changes a copy and writes it
 * back. The controls are built once and then refilled from the state; the recent answers are the
 * exception, as their rows are rebuilt.
 */
#include "CorvaGateAgent/AgentPromptWindowView.hpp"

#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStackedLayout>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "design-system/CGButtons.hpp"
#include "design-system/CGCard.hpp"
#include "design-system/CGSection.hpp"
#include "design-system/CGSelectionChip.hpp"
#include "design-system/CGShapes.hpp"
#include "design-system/CGStatusPill.hpp"
#include "design-system/CGSymbols.hpp"
#include "design-system/CGTheme.hpp"
#include "design-system/CGViewParts.hpp"

namespace corvagate {

using cg::FilledBox;
using cg::hairline;
using cg::hostLabel;
using cg::keepHostOnOneLine;
using cg::label;
using cg::selectableLabel;

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// The idle view's shield: a faint accent disc with the symbol breathing between 1.0 and 1.12.
class BreathingShield final : public QWidget {
public:
    // The animation is a child of the widget, so Qt deletes it with the view. One leg lasts two
    // seconds, so a whole breath out and back takes four.
    explicit BreathingShield(QWidget* parent) : QWidget(parent), animation_(new QVariantAnimation(this)) {
        setFixedSize(100, 100);
        animation_->setStartValue(1.0);
        animation_->setEndValue(1.12);
        animation_->setDuration(2000);
        animation_->setEasingCurve(QEasingCurve::InOutQuad);
        // update() just schedules a repaint; the new size takes effect when paintEvent() reads
        // scale_.
        connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            scale_ = value.toDouble();
            update();
        });
        // Forward, then back, for as long as the view is on screen.
        connect(animation_, &QVariantAnimation::finished, this, [this] {
            // A backward run starts from the end value, so the symbol shrinks from 1.12 to 1.0
            // without a jump. Merely looping the forward run would snap it back to 1.0 every two
            // seconds.
            animation_->setDirection(animation_->direction() == QAbstractAnimation::Forward
                                         ? QAbstractAnimation::Backward
                                         : QAbstractAnimation::Forward);
            animation_->start();
        });
    }

protected:
    // The last hide may have stopped the animation at any size and in either direction, so both
    // are reset before it starts again.
    void showEvent(QShowEvent*) override {
        scale_ = 1.0;
        animation_->setDirection(QAbstractAnimation::Forward);
        animation_->start();
    }
    // Stopping in the middle of a leg does not emit finished, so the handler above does not set
    // the animation going again behind a hidden view.
    void hideEvent(QHideEvent*) override { animation_->stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(Qt::NoPen);
        painter.setBrush(cg::color(Color::cgAccent().withOpacity(0.07), this));
        painter.drawEllipse(rect());
        // The side runs from 44 to 44 * 1.12 = 49.28, well inside the disc of 100. The box is laid
        // out from the centre, so the symbol grows evenly on all sides.
        const double side = 44 * scale_;
        const QPointF centre = QRectF(rect()).center();
        cg::paintSymbol(painter, "shield.checkered", QRectF(centre.x() - side / 2, centre.y() - side / 2, side, side),
                        cg::color(Color::cgAccent(), this));
    }

private:
    QVariantAnimation* animation_;
    double scale_ = 1.0;
};

// Builds a row of a fixed name and an empty value. The value label is handed back through the
// reference so that the caller can fill it later; the row's layout makes the row its parent, so
// the caller must not delete it.
QWidget* bridgeLabel(const std::string& name, CGLabel*& value, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(label(name + ":", Font::cgMicro(), Color::cgText3()));
    value = label("", Font::cgCaptionMono(), Color::cgText3());
    value->setWordWrap(false);
    layout->addWidget(value);
    return row;
}

// A caption in capitals over a menu.
QWidget* scopePicker(const std::string& title, QComboBox* picker, QWidget* parent) {
    // The picker may come in without a parent: adding it to this layout makes the column its
    // parent and so its owner.
    auto* column = new QWidget(parent);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* caption = label("", Font::cgMicro(), Color::cgText3());
    caption->setFontSpec(Font::cgMicro(), 0.8);
    caption->setText(qt(title).toUpper());
    layout->addWidget(caption);
    // The accessible name keeps the title as given, so a screen reader gets "Host" while the
    // caption shows "HOST".
    picker->setAccessibleName(qt(title));
    layout->addWidget(picker);
    return column;
}

// Rebuilds a menu from the state. The title is what the user sees; the tag is stored as the item's
// data, and it is what the activated handler reads back and what the selection is matched against.
// findData() gives -1 for an unknown tag, which clears the selection.
void fillPicker(QComboBox* picker, const std::vector<PromptPickerOption>& options, const std::string& selected) {
    // Clearing and refilling would otherwise announce index changes that no user made. The blocker
    // lifts when the function returns.
    const QSignalBlocker quiet(picker);
    picker->clear();
    for (const auto& option : options) picker->addItem(qt(option.title), qt(option.tag));
    // A selection that names no option (a remembered suffix the host does not have) shows none.
    picker->setCurrentIndex(picker->findData(qt(selected)));
}

// The host menu takes the width its row gives it, whatever the host's length, and shows the chosen
// host elided in the middle. Its list holds each host whole where the screen has room for it, else
// elided alike; each item's tooltip and the menu's own hold the whole host.
class HostPicker final : public QComboBox {
public:
    // The size hint comes from 16 characters instead of the longest item, so a long host cannot
    // push the row wider. The expanding policy then lets the menu grow into whatever room the row
    // has left.
    HostPicker() {
        setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        setMinimumContentsLength(16);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    // Works like fillPicker(), but an item's visible text may be shortened here, so the whole host
    // is stored beside it for painting and for the tooltip.
    void fill(const std::vector<PromptPickerOption>& options, const std::string& selected) {
        const QSignalBlocker quiet(this);
        clear();
        // Beside the list's own margins and its mark for the chosen item.
        const int listRoom = (screen() != nullptr ? screen()->availableGeometry().width() : 1024) - 80;
        for (const auto& option : options) {
            const QString title = qt(option.title);
            // On a screen 1920 wide the list may use 1840 before a host is elided; with no screen
            // known the limit is 1024 - 80 = 944.
            addItem(cg::elidedHost(title, fontMetrics(), listRoom), qt(option.tag));
            setItemData(count() - 1, title, kWholeTitle);
            setItemData(count() - 1, cg::hostToolTip(title), Qt::ToolTipRole);
        }
        setCurrentIndex(findData(qt(selected)));
        // With nothing selected the data is empty and so is the tooltip. It is set just here, so a
        // choice made by hand gets its tooltip from the next fill.
        setToolTip(currentData(Qt::ToolTipRole).toString());
    }

protected:
    // Paints the frame and the text in two steps so that the text can be swapped in between. The
    // stock painting would use the item's text, which was cut to the width of the list and not to
    // that of the closed menu.
    void paintEvent(QPaintEvent*) override {
        QStylePainter painter(this);
        painter.setPen(palette().color(QPalette::Text));
        QStyleOptionComboBox option;
        initStyleOption(&option);
        painter.drawComplexControl(QStyle::CC_ComboBox, option);
        // The style decides how much of the frame is left for text beside the arrow, so the width
        // is asked for at each paint and follows a resize.
        const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
        // Elides from the whole host, since cutting an already elided text again could leave two
        // gaps. The change touches the style option alone; the item stays as it was.
        option.currentText = cg::elidedHost(currentData(kWholeTitle).toString(), fontMetrics(), field.width() - 2);
        painter.drawControl(QStyle::CE_ComboBoxLabel, option);
    }

private:
    // addItem() stores the tag under Qt::UserRole itself, so the whole host needs a role of its
    // own; sharing one would overwrite the tag and break findData().
    static constexpr int kWholeTitle = Qt::UserRole + 1;
};

}  // namespace

// The page for an empty queue: the shield, a heading and the two bridge lines in the middle, with
// a strip of recent answers below. The constructor lays out the fixed parts, and apply() fills in
// the texts and rebuilds the strip, so it can run any number of times.
class IdleView final : public FilledBox {
public:
    explicit IdleView(QWidget* parent) : FilledBox(Color::cgBg(), parent) {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);

        auto* centre = new QWidget(this);
        auto* centreLayout = new QVBoxLayout(centre);
        centreLayout->setSpacing(20);
        // This stretch and its twin below the bridge lines share the spare height and keep the
        // block centred.
        centreLayout->addStretch(1);
        centreLayout->addWidget(new BreathingShield(centre), 0, Qt::AlignHCenter);
        centreLayout->addWidget(label("Waiting for traffic decisions", Font::cgHeading2(), Color::cgText1()), 0,
                                Qt::AlignHCenter);
        auto* bridge = new QWidget(centre);
        auto* bridgeLayout = new QVBoxLayout(bridge);
        bridgeLayout->setContentsMargins(0, 0, 0, 0);
        bridgeLayout->setSpacing(4);
        bridgeLayout->addWidget(bridgeLabel("Bridge", listener_, bridge), 0, Qt::AlignHCenter);
        bridgeLayout->addWidget(bridgeLabel("Manifest", manifest_, bridge), 0, Qt::AlignHCenter);
        centreLayout->addWidget(bridge, 0, Qt::AlignHCenter);
        centreLayout->addStretch(1);
        column->addWidget(centre, 1);

        recentRule_ = hairline(this);
        column->addWidget(recentRule_);
        recentBox_ = new FilledBox(Color::cgElevated(), this);
        recentRows_ = new QVBoxLayout(recentBox_);
        recentRows_->setContentsMargins(14, 14, 14, 14);
        recentRows_->setSpacing(6);
        column->addWidget(recentBox_);
    }

    void apply(const AgentIdleViewState& state) {
        listener_->setText(qt(state.listenerStatus));
        manifest_->setText(qt(state.endpointPath));
        // takeAt() gives up the layout item but leaves its widget alive, so both are deleted, the
        // widget first because its pointer is read from the item. Clearing comes before the early
        // return so that no old rows linger in the hidden box.
        while (QLayoutItem* item = recentRows_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        // The box has margins of 14 and would show as an empty band with no answers in it, so it
        // is hidden together with its rule.
        recentRule_->setVisible(!state.recent.empty());
        recentBox_->setVisible(!state.recent.empty());
        if (state.recent.empty()) return;
        auto* heading = label("RECENT", Font::cgMicro(), Color::cgText3());
        heading->setFontSpec(Font::cgMicro(), 0.8);
        recentRows_->addWidget(heading);
        for (const auto& answer : state.recent) {
            recentRows_->addWidget(cg::splitRow(hostLabel(answer.title, Font::cgCaption(), Color::cgText1()),
                                                {hostLabel(answer.detail, Font::cgCaptionMono(), Color::cgText3())},
                                                recentBox_));
        }
    }

private:
    // Both labels are set through bridgeLabel()'s reference parameter while the page is built, so
    // apply() can rely on them.
    CGLabel* listener_ = nullptr;
    CGLabel* manifest_ = nullptr;
    QWidget* recentRule_;
    FilledBox* recentBox_;
    QVBoxLayout* recentRows_;
};

// Pointers to the widgets that apply() refills, gathered while the constructor builds the page.
// Qt's parent tree owns the widgets; destroying this struct deletes none of them.
struct TrafficPromptView::Parts {
    CGLabel* destination = nullptr;
    CGStatusPill* pending = nullptr;
    CGLabel* proto = nullptr;
    CGLabel* direction = nullptr;
    CGLabel* process = nullptr;
    CGLabel* remembered = nullptr;
    CGLabel* time = nullptr;
    // Indexed as Once, Session, Always; apply() pairs the chips with the state's durations by
    // position, so both must keep that order.
    std::array<CGSelectionChip*, 3> durations{};
    // Indexed as Path, Signer, Tags, Ancestors, and paired by position with the state's process
    // details.
    std::array<cg::WrappingLabel*, 4> detailValues{};
    HostPicker* host = nullptr;
    QComboBox* port = nullptr;
    QComboBox* protocol = nullptr;
    QCheckBox* exactProcess = nullptr;
    QCheckBox* ancestorApp = nullptr;
    QCheckBox* processTag = nullptr;
    CGCard* signerCard = nullptr;
    CGLabel* signerSummary = nullptr;
    QWidget* signerChips = nullptr;
    CGSelectionChip* reuse = nullptr;
    CGSelectionChip* separate = nullptr;
    cg::WrappingLabel* preview = nullptr;
    CGGhostButton* cancelAll = nullptr;
    CGAccentButton* block = nullptr;
    CGAccentButton* allow = nullptr;
};

// Builds every control once, with blank texts where the prompt supplies them, and wires the
// handlers. The handlers look up the session id in state_ at the time of the click, so the same
// controls serve one prompt after another; apply() must have run before a click can mean anything.
TrafficPromptView::TrafficPromptView(Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)), parts_(std::make_unique<Parts>()) {
    Parts& p = *parts_;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Header.
    auto* header = new FilledBox(Color::cgElevated(), this);
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(16, 16, 16, 16);
    headerLayout->setSpacing(6);
    auto* firstRow = new QHBoxLayout;
    p.destination = label("", {22, CGFontWeight::bold, CGFontDesign::monospaced}, Color::cgText1());
    p.destination->setObjectName("destination");
    keepHostOnOneLine(p.destination);
    firstRow->addWidget(p.destination, 1);
    p.pending = new CGStatusPill("", Color::cgAmber(), header);
    firstRow->addWidget(p.pending);
    headerLayout->addLayout(firstRow);
    auto* secondRow = new QHBoxLayout;
    secondRow->setSpacing(6);
    p.proto = label("", Font::cgCaption(), Color::cgText2());
    p.direction = label("", Font::cgCaption(), Color::cgText2());
    p.process = label("", Font::cgCaption(), Color::cgText2());
    secondRow->addWidget(p.proto);
    secondRow->addWidget(label("\u00b7", Font::cgCaption(), Color::cgText3()));
    secondRow->addWidget(p.direction);
    secondRow->addWidget(label("\u00b7", Font::cgCaption(), Color::cgText3()));
    secondRow->addWidget(p.process);
    secondRow->addStretch(1);
    p.remembered = label("", Font::cgCaptionMono(), Color::cgText3());
    p.time = label("", Font::cgCaptionMono(), Color::cgText3());
    secondRow->addWidget(p.remembered);
    secondRow->addWidget(p.time);
    headerLayout->addLayout(secondRow);
    column->addWidget(header);
    column->addWidget(hairline(this));

    // Options.
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // The page takes the width of the viewport, so its content has to wrap or elide to fit: with
    // both bars off there is nothing to show that something lies out of sight to the side.
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Not a Tab stop of its own, which would show nothing: Tab scrolls to the control it reaches.
    scroll->setFocusPolicy(Qt::NoFocus);
    // Made without a parent on purpose: setWidget() at the end of this section hands it to the
    // scroll area.
    auto* options = new FilledBox(Color::cgBg());
    auto* optionsLayout = new QVBoxLayout(options);
    optionsLayout->setContentsMargins(16, 16, 16, 16);
    optionsLayout->setSpacing(16);

    auto* duration = new CGCard(options);
    duration->addContent(label("Duration", Font::cgHeading3(), Color::cgText1()));
    auto* chips = new QWidget(duration);
    chips->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* chipsLayout = new QHBoxLayout(chips);
    chipsLayout->setContentsMargins(0, 0, 0, 0);
    chipsLayout->setSpacing(8);
    // The scopes and the words are matched by index, so a change to one list needs the same change
    // to the other, and to the order of the state's durations.
    const std::array<RuleScope, 3> scopes{RuleScope::temporary, RuleScope::session, RuleScope::persistent};
    const std::array<const char*, 3> words{"Once", "Session", "Always"};
    for (std::size_t i = 0; i < scopes.size(); ++i) {
        // Captured by value, because the chip's handler runs long after this loop has ended.
        const RuleScope chosen = scopes[i];
        p.durations[i] = new CGSelectionChip(words[i], false, [this, chosen] {
            edit([chosen](AgentPromptSession session) {
                return TrafficPromptViewModel::choosingDuration(std::move(session), chosen);
            });
        });
        p.durations[i]->setObjectName(QStringLiteral("duration-") + words[i]);
        chipsLayout->addWidget(p.durations[i]);
    }
    duration->addContent(chips);
    optionsLayout->addWidget(duration);

    auto* details = new CGSection("Process Details", false, options);
    // These captions are fixed here and apply() fills in the values alone, so the order must match
    // that of the state's process details.
    const std::array<const char*, 4> keys{"Path", "Signer", "Tags", "Ancestors"};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto* row = new QWidget(details);
        row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        auto* key = label(keys[i], Font::cgCaption(), Color::cgText3());
        key->setFixedWidth(65);
        rowLayout->addWidget(key, 0, Qt::AlignTop);
        p.detailValues[i] = new cg::WrappingLabel("", Font::cgCaptionMono(), Color::cgText2(), 8);
        // Lets a path or signer be selected and copied by mouse or keyboard.
        p.detailValues[i]->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        rowLayout->addWidget(p.detailValues[i], 1, Qt::AlignTop);
        details->addContent(row);
    }
    optionsLayout->addWidget(details);

    auto* scope = new CGSection("Scope Options", false, options);
    auto* pickers = new QWidget(scope);
    pickers->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* pickersLayout = new QHBoxLayout(pickers);
    pickersLayout->setContentsMargins(0, 0, 0, 0);
    pickersLayout->setSpacing(12);
    p.host = new HostPicker;
    p.host->setObjectName("host-picker");
    p.port = new QComboBox;
    p.port->setObjectName("port-picker");
    p.protocol = new QComboBox;
    p.protocol->setObjectName("protocol-picker");
    // The stretch goes to the host alone: it takes the width that the port and protocol menus
    // leave over.
    pickersLayout->addWidget(scopePicker("Host", p.host, pickers), 1);
    pickersLayout->addWidget(scopePicker("Port", p.port, pickers));
    pickersLayout->addWidget(scopePicker("Protocol", p.protocol, pickers));
    scope->addContent(pickers);
    // Wires a menu to a view model function that takes a session and a tag and returns the changed
    // session. It listens to activated, which Qt emits for a choice by the user and not for
    // changes made in code, so refilling a menu in apply() never writes back to the queue.
    auto pickerEdit = [this](QComboBox* picker, AgentPromptSession (*change)(AgentPromptSession, std::string_view)) {
        connect(picker, &QComboBox::activated, this, [this, picker, change](int index) {
            // Read out before the edit, since a refresh brought on by the write rebuilds the items
            // and the index may then point elsewhere.
            const std::string tag = picker->itemData(index).toString().toStdString();
            // Capturing by reference works because edit() runs the change before it returns.
            edit([&](AgentPromptSession session) { return change(std::move(session), tag); });
        });
    };
    pickerEdit(p.host, &TrafficPromptViewModel::choosingHostScope);
    pickerEdit(p.port, &TrafficPromptViewModel::choosingPort);
    pickerEdit(p.protocol, &TrafficPromptViewModel::choosingProtocol);

    auto* switches = new QWidget(scope);
    auto* switchesLayout = new QHBoxLayout(switches);
    switchesLayout->setContentsMargins(0, 0, 0, 0);
    switchesLayout->setSpacing(12);
    // Makes a checkbox for one flag of the rule selection, named by a member pointer. It listens
    // to clicked and not to toggled: setChecked() in apply() emits toggled, and each refill would
    // then come back as an edit.
    auto makeSwitch = [&](const char* text, const char* name, bool FlowPromptRuleSelection::*field) {
        auto* box = new QCheckBox(text, switches);
        box->setObjectName(name);
        box->setFont(cg::font(Font::cgCaption()));
        // Captures the view and the member pointer by value, since the locals of the constructor
        // are gone by the time the box is clicked.
        connect(box, &QCheckBox::clicked, this, [this, field](bool on) {
            edit([&](AgentPromptSession session) {
                session.ruleSelection.*field = on;
                return session;
            });
        });
        switchesLayout->addWidget(box);
        return box;
    };
    p.exactProcess = makeSwitch("Exact process", "switch-exactProcess", &FlowPromptRuleSelection::includeExactProcess);
    p.ancestorApp = makeSwitch("Ancestor app", "switch-ancestorApp", &FlowPromptRuleSelection::includeAncestorApp);
    p.processTag = makeSwitch("Process tag", "switch-processTag", &FlowPromptRuleSelection::includeProcessTag);
    switchesLayout->addStretch(1);
    scope->addContent(switches);
    optionsLayout->addWidget(scope);

    p.signerCard = new CGCard(options);
    auto* warning = new QWidget(p.signerCard);
    auto* warningLayout = new QHBoxLayout(warning);
    warningLayout->setContentsMargins(0, 0, 0, 0);
    warningLayout->setSpacing(6);
    // Left without a picture here; apply() draws it, when the colour and the pixel ratio are
    // known.
    auto* symbol = new QLabel(warning);
    symbol->setObjectName("signer-symbol");
    warningLayout->addWidget(symbol);
    warningLayout->addWidget(label("Signer Changed", Font::cgCaption(), Color::cgAmber()));
    p.signerCard->addContent(warning);
    p.signerSummary = label("", Font::cgCaption(), Color::cgText2());
    p.signerSummary->setWordWrap(true);
    p.signerCard->addContent(p.signerSummary);
    p.signerChips = new QWidget(p.signerCard);
    p.signerChips->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* signerLayout = new QHBoxLayout(p.signerChips);
    signerLayout->setContentsMargins(0, 0, 0, 0);
    signerLayout->setSpacing(8);
    // Both chips write the same flag, one true and one false, so choosing one drops the other
    // without any code to keep them apart.
    auto signerChoice = [this](bool reuse) {
        edit([reuse](AgentPromptSession session) {
            session.reuseExistingSignerRule = reuse;
            return session;
        });
    };
    p.reuse = new CGSelectionChip("Reuse Existing", false, [signerChoice] { signerChoice(true); });
    p.reuse->setObjectName("signer-reuse");
    p.separate = new CGSelectionChip("Separate Rule", false, [signerChoice] { signerChoice(false); });
    p.separate->setObjectName("signer-separate");
    signerLayout->addWidget(p.reuse);
    signerLayout->addWidget(p.separate);
    p.signerCard->addContent(p.signerChips);
    optionsLayout->addWidget(p.signerCard);

    auto* preview = new QWidget(options);
    auto* previewLayout = new QVBoxLayout(preview);
    previewLayout->setContentsMargins(0, 0, 0, 0);
    previewLayout->setSpacing(6);
    auto* previewHeading = label("RULE PREVIEW", Font::cgMicro(), Color::cgText3());
    previewHeading->setFontSpec(Font::cgMicro(), 0.8);
    previewLayout->addWidget(previewHeading);
    auto* previewBox = new FilledBox(Color::cgSunken(), preview, 8);
    auto* previewBoxLayout = new QVBoxLayout(previewBox);
    previewBoxLayout->setContentsMargins(10, 10, 10, 10);
    p.preview = new cg::WrappingLabel("", Font::cgCaptionMono(), Color::cgText3(), 3);
    p.preview->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    p.preview->setObjectName("rule-preview");
    p.preview->setElidesLongWords(true);
    previewBoxLayout->addWidget(p.preview);
    previewLayout->addWidget(previewBox);
    optionsLayout->addWidget(preview);
    optionsLayout->addStretch(1);
    scroll->setWidget(options);
    column->addWidget(scroll, 1);
    column->addWidget(hairline(this));

    // Footer.
    auto* footer = new FilledBox(Color::cgElevated(), this);
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(14, 14, 14, 14);
    footerLayout->setSpacing(10);
    auto* cancel = new CGGhostButton("Cancel", {}, footer);
    cancel->setObjectName("cancel");
    // Sends the id of the prompt on show without looking the session up first, unlike an edit or
    // an answer.
    connect(cancel, &QAbstractButton::clicked, this, [this] {
        if (actions_.cancel) actions_.cancel(state_.sessionID);
    });
    footerLayout->addWidget(cancel);
    p.cancelAll = new CGGhostButton("Cancel All", {}, footer);
    p.cancelAll->setObjectName("cancel-all");
    connect(p.cancelAll, &QAbstractButton::clicked, this, [this] {
        if (actions_.cancelAll) actions_.cancelAll();
    });
    footerLayout->addWidget(p.cancelAll);
    footerLayout->addStretch(1);
    p.block = new CGAccentButton("", "xmark.circle.fill", true, footer);
    p.block->setObjectName("block");
    p.allow = new CGAccentButton("", "checkmark.circle.fill", false, footer);
    p.allow->setObjectName("allow");
    // Fetches the session from the queue at the moment of the click, so the preset is worked out
    // from the latest written edits and not from the state last painted. If the prompt has left
    // the queue in the meantime, nothing is sent.
    auto answer = [this](RuleAction chosen) {
        const auto session = actions_.session ? actions_.session(state_.sessionID) : std::nullopt;
        if (!session || !actions_.resolve) return;
        actions_.resolve(session->id(), TrafficPromptViewModel::answerPreset(*session, chosen));
    };
    connect(p.block, &QAbstractButton::clicked, this, [answer] { answer(RuleAction::drop); });
    connect(p.allow, &QAbstractButton::clicked, this, [answer] { answer(RuleAction::allow); });
    footerLayout->addWidget(p.block);
    footerLayout->addWidget(p.allow);
    column->addWidget(footer);
}

// Defined here because the unique_ptr needs the full type of Parts to delete it, and that type is
// complete in this file alone.
TrafficPromptView::~TrafficPromptView() = default;

// The one way in which a control changes a prompt: fetch a copy of the session, pass it through
// the change, write back the result. A click on "Session", for example, hands over a change that
// calls choosingDuration() with RuleScope::session. No widget is touched here; the new values come
// back through apply() when the queue publishes the edit.
void TrafficPromptView::edit(const std::function<AgentPromptSession(AgentPromptSession)>& change) {
    if (!actions_.session || !actions_.write) return;
    auto session = actions_.session(state_.sessionID);
    if (!session) return;  // answered or gone meanwhile
    actions_.write(change(std::move(*session)));
}

// Copies a state into the controls. None of the setters below starts an edit, as the handlers hang
// on clicks and on choices by the user.
void TrafficPromptView::apply(const TrafficPromptViewState& state) {
    // Kept because the handlers take the session id from it and promptState() hands it out.
    state_ = state;
    Parts& p = *parts_;
    p.destination->setText(qt(state.destination));
    // A missing value hides the pill, and the text is blanked as well so that nothing of the
    // previous prompt stays behind in it.
    p.pending->setVisible(state.pendingText.has_value());
    p.pending->setText(qt(state.pendingText.value_or("")));
    p.proto->setText(qt(state.proto));
    p.direction->setText(qt(state.direction));
    p.process->setText(qt(state.processTitle));
    p.remembered->setVisible(state.rememberedText.has_value());
    p.remembered->setText(qt(state.rememberedText.value_or("")));
    p.time->setText(qt(state.receivedAtText));
    // Needs an entry in the state for each of the three chips; the loop is bounded by the chips
    // and not by the state.
    for (std::size_t i = 0; i < p.durations.size(); ++i) {
        p.durations[i]->setSelected(state.durations[i].selected);
        p.durations[i]->setEnabled(state.durations[i].enabled);
    }
    for (std::size_t i = 0; i < p.detailValues.size(); ++i)
        p.detailValues[i]->setText(qt(state.processDetails[i].second));
    p.host->fill(state.hostOptions, state.selectedHostOption);
    fillPicker(p.port, state.portOptions, state.selectedPortOption);
    fillPicker(p.protocol, state.protocolOptions, state.selectedProtocolOption);
    p.exactProcess->setChecked(state.includeExactProcess);
    p.ancestorApp->setChecked(state.includeAncestorApp);
    p.processTag->setChecked(state.includeProcessTag);
    p.signerCard->setVisible(state.signerChangeSummary.has_value());
    p.signerSummary->setText(qt(state.signerChangeSummary.value_or("")));
    // The two chips are set from one flag and its opposite, so exactly one of them is marked.
    p.reuse->setSelected(state.reuseExistingSignerRule);
    p.separate->setSelected(!state.reuseExistingSignerRule);
    // Disabling the container disables both chips in it, while the warning and the summary above
    // stay as they are.
    p.signerChips->setEnabled(state.signerChoiceEnabled);
    // Drawn anew at each apply, so the picture follows the current colour and the pixel ratio of
    // the screen the window is on. The label is found by its object name, so renaming it in the
    // constructor would leave the warning without its symbol.
    if (auto* symbol = findChild<QLabel*>("signer-symbol")) {
        symbol->setPixmap(cg::symbolPixmap("exclamationmark.triangle.fill", Font::cgCaption().size,
                                           cg::color(Color::cgAmber(), this), devicePixelRatioF()));
    }
    p.preview->setText(qt(state.previewText));
    p.cancelAll->setVisible(state.showsCancelAll);
    p.block->setText(qt(state.blockTitle));
    // The title's length may have changed, so the layout is told to ask for the button's size
    // again.
    p.block->updateGeometry();
    p.allow->setText(qt(state.allowTitle));
    p.allow->updateGeometry();
}

// Joins the pages to the coordinator: the prompt page gets its actions as callbacks and knows
// nothing of the coordinator itself. The closing refresh() fills the first page without waiting
// for a publication.
AgentPromptWindowView::AgentPromptWindowView(AgentPromptCoordinator& coordinator, TimeFormatter time, QWidget* parent)
    : QWidget(parent),
      coordinator_(coordinator),
      time_(std::move(time)),
      stack_(new QStackedLayout(this)),
      idleView_(new IdleView(this)) {
    TrafficPromptView::Actions actions;
    // Returns a copy, so a change to it reaches the queue through write alone. An empty result
    // means that the prompt is no longer waiting, and the callers then do nothing.
    actions.session = [this](const Uuid& id) -> std::optional<AgentPromptSession> {
        for (const auto& session : coordinator_.activePrompts().value()) {
            if (session.id() == id) return session;
        }
        return std::nullopt;
    };
    actions.write = [this](const AgentPromptSession& session) { coordinator_.updatePromptSession(session); };
    actions.resolve = [this](const Uuid& id, AgentPromptDecisionPreset preset) {
        coordinator_.resolvePrompt(id, preset);
    };
    actions.cancel = [this](const Uuid& id) { coordinator_.cancelPrompt(id); };
    actions.cancelAll = [this] { coordinator_.cancelAllPrompts(); };
    prompt_ = new TrafficPromptView(std::move(actions), this);
    stack_->addWidget(idleView_);
    stack_->addWidget(prompt_);

    // The published value is ignored and everything is read anew, which lets one generic handler
    // serve four values of different types.
    auto onChange = [this](const auto&) { refresh(); };
    subscriptions_.push_back(coordinator_.activePrompts().subscribe(onChange));
    subscriptions_.push_back(coordinator_.recentResponses().subscribe(onChange));
    subscriptions_.push_back(coordinator_.listenerStatus().subscribe(onChange));
    subscriptions_.push_back(coordinator_.endpointPath().subscribe(onChange));
    refresh();
}

AgentPromptWindowView::~AgentPromptWindowView() = default;

// Asks the stack itself, so there is no separate flag that could drift from the page on show.
bool AgentPromptWindowView::showsPrompt() const { return stack_->currentWidget() == prompt_; }

// Null while the idle page is up. Otherwise it points at the prompt page's own state, which the
// next apply() overwrites, so a caller that needs the values later must copy them.
const TrafficPromptViewState* AgentPromptWindowView::promptState() const {
    return showsPrompt() ? &prompt_->state() : nullptr;
}

// Chooses the page and fills it before bringing it to the front, so that old content does not
// flash up. Only the front of the queue is shown: with three prompts waiting, the first is drawn
// and the count of 3 goes into its state.
void AgentPromptWindowView::refresh() {
    const auto& queue = coordinator_.activePrompts().value();
    if (queue.empty()) {
        // Forgotten here so that the next prompt to arrive counts as new and takes the focus.
        shownSession_.reset();
        idle_ =
            AgentStatusViewModel::idleState(coordinator_.listenerStatus().value(), coordinator_.endpointPath().value(),
                                            coordinator_.recentResponses().value());
        idleView_->apply(idle_);
        stack_->setCurrentWidget(idleView_);
        // The idle page needs less room, so the lower limit lets the window be made smaller than
        // the 560 by 560 a prompt requires.
        setMinimumSize(400, 280);
        return;
    }
    prompt_->apply(TrafficPromptViewModel::state(queue.front(), queue.size(), time_));
    stack_->setCurrentWidget(prompt_);
    setMinimumSize(560, 560);
    // A refresh also follows each edit of the same prompt, and taking the focus then would pull it
    // away from the control in use. When another prompt comes to the front, the focus leaves
    // whatever button held it, so a key pressed for the last prompt does not answer this one.
    if (shownSession_ != queue.front().id()) {
        shownSession_ = queue.front().id();
        setFocus();
    }
}

// Sees a key when this view has the focus or when the focused control has passed the key on.
void AgentPromptWindowView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && showsPrompt()) {
        // Clicks the real button, so Escape takes the same path as the mouse. With a modifier
        // held, or on the idle page, the key goes to the base class instead.
        prompt_->control<QAbstractButton>("cancel")->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Translucent hairlines and gaps lie over the page colour, never over what is behind the window.
void AgentPromptWindowView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), cg::color(Color::cgBg(), this));
}

}  // namespace corvagate
