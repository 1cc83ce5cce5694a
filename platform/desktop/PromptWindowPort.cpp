/*
 * Formats window frames as text for logs.
 */
#include "platform/desktop/PromptWindowPort.hpp"

#include <sstream>
#include <utility>

namespace corvagate::platform {

namespace {

// Default stream format: 10.0 gives "10" and 0.5 gives "0.5", with at most six significant digits.
std::string number(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

}  // namespace

std::string describeFrame(const WindowFrame& frame) {
    return "{{" + number(frame.x) + ", " + number(frame.y) + "}, {" + number(frame.width) + ", " +
           number(frame.height) + "}}";
}

}  // namespace corvagate::platform
