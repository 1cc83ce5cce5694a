/*
 * Imitates a window in memory: operations are appended to calls_ as text, and those that affect
 * visibility, key status, frame or activation policy also change the fields the getters read.
 * record() locks mutex_ itself, and the mutex is not recursive, so each operation records first
 * and locks for its state afterwards. Between the two steps another thread can see a call listed
 * before its effect.
 */
#include "testing/FakePromptWindow.hpp"

#include <sstream>
#include <utility>

namespace corvagate::platform {

namespace {

// Screen the fake centres on.
constexpr double kScreenWidth = 1920;
constexpr double kScreenHeight = 1080;

// Default stream formatting drops trailing zeros and keeps six significant digits: 700.0 is
// recorded as "700", 1234567 as "1.23457e+06".
std::string number(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

}  // namespace

FakePromptWindow::FakePromptWindow(std::string title) : title_(std::move(title)) {}

bool FakePromptWindow::isVisible() const {
    std::lock_guard lock(mutex_);
    return visible_;
}

bool FakePromptWindow::isKey() const {
    std::lock_guard lock(mutex_);
    return key_;
}

bool FakePromptWindow::isMain() const { return isKey(); }

WindowFrame FakePromptWindow::frame() const {
    std::lock_guard lock(mutex_);
    return frame_;
}

// Needs no lock, as the title is not changed after construction.
std::string FakePromptWindow::title() const { return title_; }

unsigned long FakePromptWindow::occlusionState() const { return isVisible() ? 2 : 0; }

void FakePromptWindow::setFrame(const WindowFrame& frame) {
    record("setFrame " + number(frame.x) + " " + number(frame.y) + " " + number(frame.width) + " " +
           number(frame.height));
    std::lock_guard lock(mutex_);
    frame_ = frame;
}

// The default 700 by 780 frame lands at x = (1920 - 700) / 2 = 610 and y = (1080 - 780) / 2 = 150.
// The call is recorded without these numbers; frame() gives them.
void FakePromptWindow::center() {
    record("center");
    std::lock_guard lock(mutex_);
    frame_.x = (kScreenWidth - frame_.width) / 2;
    frame_.y = (kScreenHeight - frame_.height) / 2;
}

void FakePromptWindow::setFloatingLevel() { record("setFloatingLevel"); }

// Recorded in hexadecimal, so a behavior of 257 reads "setCollectionBehavior 0x101".
void FakePromptWindow::setCollectionBehavior(unsigned behavior) {
    std::ostringstream text;
    text << "setCollectionBehavior 0x" << std::hex << behavior;
    record(text.str());
}

void FakePromptWindow::setExcludedFromWindowsMenu(bool excluded) {
    record(excluded ? "setExcludedFromWindowsMenu true" : "setExcludedFromWindowsMenu false");
}

void FakePromptWindow::showWindow() {
    record("showWindow");
    std::lock_guard lock(mutex_);
    visible_ = true;
}

void FakePromptWindow::makeKeyAndOrderFront() {
    record("makeKeyAndOrderFront");
    std::lock_guard lock(mutex_);
    visible_ = true;
    key_ = true;
}

// Leaves key_ as it was: a window hidden before becomes visible without becoming key, unlike with
// makeKeyAndOrderFront().
void FakePromptWindow::orderFrontRegardless() {
    record("orderFrontRegardless");
    std::lock_guard lock(mutex_);
    visible_ = true;
}

// A hidden window gives up key status too, but keeps its frame for the next time it is shown.
void FakePromptWindow::orderOut() {
    record("orderOut");
    std::lock_guard lock(mutex_);
    visible_ = false;
    key_ = false;
}

std::size_t FakePromptWindow::applicationWindowCount() const { return 1; }

void FakePromptWindow::setActivationPolicy(ActivationPolicy policy) {
    record(policy == ActivationPolicy::regular ? "setActivationPolicy regular" : "setActivationPolicy accessory");
    std::lock_guard lock(mutex_);
    policy_ = policy;
}

void FakePromptWindow::activateIgnoringOtherApps() { record("activateIgnoringOtherApps"); }

bool FakePromptWindow::activateRunningApplication() {
    record("activateRunningApplication");
    return true;
}

void FakePromptWindow::unhide() { record("unhide"); }

std::vector<std::string> FakePromptWindow::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void FakePromptWindow::clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

ActivationPolicy FakePromptWindow::activationPolicy() const {
    std::lock_guard lock(mutex_);
    return policy_;
}

// Not recorded, since it stands for the user's action and not for an operation of the code under
// test. The size is kept.
void FakePromptWindow::moveTo(double x, double y) {
    std::lock_guard lock(mutex_);
    frame_.x = x;
    frame_.y = y;
}

void FakePromptWindow::record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

}  // namespace corvagate::platform
