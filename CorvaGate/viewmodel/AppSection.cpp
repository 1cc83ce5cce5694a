/*
 * Gives each page its title and symbol name, one switch per text.
 */
#include "CorvaGate/viewmodel/AppSection.hpp"

namespace corvagate {

std::string_view title(AppSection section) {
    switch (section) {
        case AppSection::overview:
            return "Overview";
        case AppSection::rules:
            return "Rules";
        case AppSection::diagnostics:
            return "Diagnostics";
        case AppSection::settings:
            return "Settings";
    }
    // Reached just for a value outside the enumerators. With no default label, compilers can warn
    // when a new page lacks its case.
    return {};
}

std::string_view systemImage(AppSection section) {
    switch (section) {
        case AppSection::overview:
            return "shield.lefthalf.filled";
        case AppSection::rules:
            return "slider.horizontal.3";
        case AppSection::diagnostics:
            return "waveform.path.ecg";
        case AppSection::settings:
            return "gearshape.fill";
    }
    return {};
}

}  // namespace corvagate
