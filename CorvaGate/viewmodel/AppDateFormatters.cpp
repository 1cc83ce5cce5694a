/*
 * Fills the two formatters in member order: time of day first, then date.
 */
#include "CorvaGate/viewmodel/AppDateFormatters.hpp"

#include "foundation/ShortDateStyles.hpp"

namespace corvagate {

AppDateFormatters AppDateFormatters::localized() { return {&localizedShortTimeOfDay, &localizedShortDateMediumTime}; }

}  // namespace corvagate
