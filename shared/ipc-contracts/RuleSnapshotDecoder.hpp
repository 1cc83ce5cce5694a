#pragma once

#include <optional>
#include <string_view>

#include "ipc-contracts/RuleSnapshotEnvelope.hpp"

namespace corvagate::RuleSnapshotDecoder {

// The envelope read straight from the parser's events, without the generic document; nothing when
// the text is anything but a document the generic reading accepts as it stands (a refusal, a
// repeated key, a number written with a fraction, ...), which decodeJson<RuleSnapshotEnvelope> then
// hands to decodeJsonDocument so that it decides and names the failing key path.
std::optional<RuleSnapshotEnvelope> readDirectly(std::string_view text);

}  // namespace corvagate::RuleSnapshotDecoder
