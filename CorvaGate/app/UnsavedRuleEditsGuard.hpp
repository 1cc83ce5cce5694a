#pragma once

// Keeps the main window from dropping rule edits that are not saved: closing it (its close button,
// Alt+F4, Quit) while there are any asks first whether to save them, discard them or stay. Save
// closes once the drafts are written; a draft the save refuses, or a save that fails, keeps the
// window open on the Rules page, whose status says why.

#include <functional>

#include <QObject>

class QEvent;
class QWidget;

namespace corvagate {

class AppShellViewModel;

class UnsavedRuleEditsGuard final : public QObject {
public:
    enum class Answer { save, discard, cancel };
    // Asks about the window and calls `answer` once, at once or later.
    using Question = std::function<void(QWidget& window, std::function<void(Answer)> answer)>;

    // The application's question: a window-modal message box, "UnsavedRuleEditsAlert", with Save,
    // Discard and Cancel; closing the box is a Cancel.
    static Question messageBox();

    // Watches the window's closes; goes with the window.
    UnsavedRuleEditsGuard(AppShellViewModel& model, QWidget& window, Question question = messageBox());

    // `proceed` at once when no rule edit is unsaved, else once the question allows it.
    void whenClosable(std::function<void()> proceed);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ask(std::function<void()> proceed);

    AppShellViewModel& model_;
    QWidget& window_;
    Question question_;
    bool asking_ = false;
    // The question allowed the close that is under way; until the window shows again.
    bool allowed_ = false;
};

}  // namespace corvagate
