#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "ipc-contracts/RuleSnapshotEnvelope.hpp"
#include "storage/DocumentReader.hpp"

namespace corvagate::RuleSnapshotDecoder {

// The envelope read straight from the parser's events, without the generic document; nothing when
// the text is anything but a document the generic reading accepts as it stands (a refusal, a
// repeated key, a number written with a fraction, ...), which decodeJson<RuleSnapshotEnvelope> then
// hands to decodeJsonDocument so that it decides and names the failing key path.
std::optional<RuleSnapshotEnvelope> readDirectly(std::string_view text);

// What decodeJson<RuleSnapshotEnvelope> makes of the document the reader reads, its value or its
// error, without holding the document whole: it is read once, in order, through a window of
// `windowSize` bytes kept for the next document (grown only for a value longer than that). Only a
// document the direct reading does not take as it stands is read again whole.
inline constexpr std::size_t defaultWindowSize = std::size_t{1} << 20;
RuleSnapshotEnvelope decode(DocumentReader& reader, std::size_t windowSize = defaultWindowSize);

}  // namespace corvagate::RuleSnapshotDecoder
