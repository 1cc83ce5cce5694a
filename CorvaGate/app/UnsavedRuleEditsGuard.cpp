/*
 * Holds a window's close back while rule edits are unsaved and carries out the user's answer. The
 * event filter refuses the close and gives ask() a closure that closes again; whenClosable() does
 * the same for a caller's own action. asking_ limits this to one open question, and allowed_ lets
 * the repeated close pass the filter. After a save the path leads through whenClosable() again,
 * which asks anew if edits remain.
 */
#include "CorvaGate/app/UnsavedRuleEditsGuard.hpp"

#include <utility>

#include <QCloseEvent>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include "CorvaGate/app/AlertTitle.hpp"
#include "CorvaGate/viewmodel/AppShellViewModel.hpp"

namespace corvagate {

UnsavedRuleEditsGuard::Question UnsavedRuleEditsGuard::messageBox() {
    return [](QWidget& window, std::function<void(Answer)> answer) {
        auto* box = new QMessageBox(&window);
        box->setObjectName("UnsavedRuleEditsAlert");
        box->setWindowModality(Qt::WindowModal);
        box->setIcon(QMessageBox::Warning);
        box->setWindowTitle("Save the rule changes?");
        box->setText("Save the rule changes?");
        box->setInformativeText("Some rule edits are not saved yet. Closing CorvaGate without saving them loses them.");
        QPushButton* save = box->addButton("Save", QMessageBox::AcceptRole);
        QPushButton* discard = box->addButton("Discard", QMessageBox::DestructiveRole);
        QPushButton* cancel = box->addButton("Cancel", QMessageBox::RejectRole);
        box->setDefaultButton(save);
        box->setEscapeButton(cancel);
        keepAlertTitleWhole(*box);
        // Closed by its own close button, the box finishes with no button or with Cancel clicked.
        QObject::connect(box, &QDialog::finished, box, [box, save, discard, answer = std::move(answer)] {
            const QAbstractButton* clicked = box->clickedButton();
            // Deletion is deferred because the box is still emitting its signal, so the pointers
            // compared below remain valid.
            box->deleteLater();
            answer(clicked == save ? Answer::save : clicked == discard ? Answer::discard : Answer::cancel);
        });
        // Returns at once; the answer arrives later through the finished signal.
        box->open();
    };
}

UnsavedRuleEditsGuard::UnsavedRuleEditsGuard(AppShellViewModel& model, QWidget& window, Question question)
    : QObject(&window), model_(model), window_(window), question_(std::move(question)) {
    window_.installEventFilter(this);
}

void UnsavedRuleEditsGuard::whenClosable(std::function<void()> proceed) {
    if (allowed_ || !model_.hasUnsavedRuleEdits()) {
        // Set before proceed(), which may close the window and so come straight back to the event
        // filter.
        allowed_ = true;
        proceed();
        return;
    }
    ask(std::move(proceed));
}

bool UnsavedRuleEditsGuard::eventFilter(QObject* watched, QEvent* event) {
    if (watched != &window_) return false;
    if (event->type() == QEvent::Show) allowed_ = false;
    if (event->type() != QEvent::Close || allowed_ || !model_.hasUnsavedRuleEdits()) return false;
    // Taken, and refused: the window stays until the answer.
    event->ignore();
    ask([this] { window_.close(); });
    return true;
}

void UnsavedRuleEditsGuard::ask(std::function<void()> proceed) {
    // A request made while the question is open is dropped together with its proceed; the first
    // one stays in force.
    if (asking_) return;
    asking_ = true;
    // The answer may come after the guard is gone, hence the guarded pointer here and again in the
    // save's callback.
    question_(window_, [guard = QPointer<UnsavedRuleEditsGuard>(this), proceed = std::move(proceed)](Answer answer) {
        if (!guard) return;
        // Cleared before the answer is acted on, so that the path after a save can ask again.
        guard->asking_ = false;
        switch (answer) {
            case Answer::cancel:
                return;
            case Answer::discard:
                guard->allowed_ = true;
                proceed();
                return;
            case Answer::save:
                guard->model_.saveRuleEditorChanges([guard, proceed](bool written) {
                    if (!guard) return;
                    if (!written) {
                        guard->model_.setSelectedSection(AppSection::rules);
                        return;
                    }
                    // Edits typed while the save ran are asked about again.
                    guard->whenClosable(proceed);
                });
                return;
        }
    });
}

}  // namespace corvagate
