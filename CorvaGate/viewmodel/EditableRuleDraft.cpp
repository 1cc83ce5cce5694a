/*
 * Supplies the picker titles of the rule editor and converts its protocol choice to and from the
 * stored protocol.
 */
#include "CorvaGate/viewmodel/EditableRuleDraft.hpp"

namespace corvagate {

std::string_view title(EditableRuleHostMatchKind kind) {
    switch (kind) {
        case EditableRuleHostMatchKind::any:
            return "Any Host";
        case EditableRuleHostMatchKind::exact:
            return "Exact Host";
        case EditableRuleHostMatchKind::suffix:
            return "Domain";
        case EditableRuleHostMatchKind::glob:
            return "Host Glob";
    }
    return {};
}

std::string_view title(EditableRuleTransportKind kind) {
    switch (kind) {
        case EditableRuleTransportKind::any:
            return "Any Protocol";
        case EditableRuleTransportKind::tcp:
            return "TCP";
        case EditableRuleTransportKind::udp:
            return "UDP";
    }
    return {};
}

// An empty result means no protocol restriction was picked, not a failure.
std::optional<TransportProtocol> transportProtocol(EditableRuleTransportKind kind) {
    switch (kind) {
        case EditableRuleTransportKind::any:
            return std::nullopt;
        case EditableRuleTransportKind::tcp:
            return TransportProtocol::tcp;
        case EditableRuleTransportKind::udp:
            return TransportProtocol::udp;
    }
    return std::nullopt;
}

EditableRuleTransportKind editableRuleTransportKind(std::optional<TransportProtocol> protocol) {
    // An empty optional never equals a value, so no separate check is needed and it falls through
    // to any. An unknown protocol does too, so converting back yields nothing instead of unknown;
    // the caller must keep it elsewhere.
    if (protocol == TransportProtocol::tcp) return EditableRuleTransportKind::tcp;
    if (protocol == TransportProtocol::udp) return EditableRuleTransportKind::udp;
    return EditableRuleTransportKind::any;
}

}  // namespace corvagate
