#pragma once

// The node the process observer makes of a process record, so that a program that reads a process
// itself (the network filter, for one the graph does not hold yet) makes the same one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core-models/ProcessNode.hpp"
#include "foundation/Dates.hpp"
#include "foundation/Text.hpp"
#include "platform/process/EndpointSecurity.hpp"
#include "process-tagging/ProcessTagger.hpp"

namespace corvagate::ObservedProcessNode {

// What a node keeps of its arguments, in bytes of the exec's argument area (each argument counted
// with the NUL that ends it, so that many empty ones count too): beyond it they are cut, and a last
// element says so, so that one process cannot swell the snapshot document towards its readers' cap,
// nor make a reader of /proc take more of it than this.
inline constexpr std::size_t argumentByteLimit = platform::execArgumentByteLimit;

// The running node of the record with these arguments, working directory and script, untagged:
// signing and team identifiers are the record's texts (empty stays empty), the code-directory hash
// its lower-case hex digits; the terminal from version 2, the parent and responsible tokens from
// version 4 (the node's parent is the record's), the launch time the record's start from version 3,
// else `observedAt`.
ProcessNode untagged(const platform::EndpointSecurityProcess& process, Timestamp observedAt,
                     std::uint32_t messageVersion, std::vector<Text> argv, std::optional<Text> cwd,
                     std::optional<Text> scriptPath);

// The code-directory hash as a node carries it: 40 lower-case hexadecimal digits, in byte order.
Text codeDirectoryHash(const platform::EndpointSecurityCodeDirectoryHash& hash);

// The node with the tags the tagger finds in what it keeps.
ProcessNode tagged(const ProcessNode& node, const ProcessTagger& tagger);

// The arguments of the exec a node keeps, each by `string`, so that the list keeps its positions:
// those within argumentByteLimit, an argument that crosses it cut at a character boundary, and then,
// when any were cut, "[arguments cut after <kept> of <whole> bytes]" (`argumentAreaBytes` the whole,
// when set). Only the arguments kept are turned into text.
std::vector<Text> execArguments(const platform::EndpointSecurityExecEvent& event);
// The node with only the arguments within `byteLimit` that execArguments would keep of them, then
// that element; nothing when they fit. A list that was cut already keeps the whole its element
// names. Every other member is the node's.
std::optional<ProcessNode> withArgumentsWithin(const ProcessNode& node, std::size_t byteLimit);
// What an argument takes in the snapshot document as an element of its node's list: its text as a
// JSON string, quotes and escapes included, with the indentation and separator around it.
std::size_t argumentDocumentBytes(std::string_view argument) noexcept;
// What a text takes in the document as a JSON string, escapes included, without its quotes.
std::size_t textDocumentBytes(std::string_view text) noexcept;
// At least what the node takes in the snapshot document, as an element of the list of nodes and as
// an event's process alike, but for its list of children: every member written, texts escaped (a
// control byte takes six), with the indentation, keys and separators around them. Numbers count at
// their longest, so the count may exceed the node's text by a few dozen bytes, never fall short of
// it.
std::size_t documentBytes(const ProcessNode& node);
// What a list of arguments adds to its node's document bytes, its brackets included.
std::size_t argumentsDocumentBytes(const std::vector<Text>& argv);
// At least what one token in a node's list of children adds to the node's text.
std::size_t childDocumentBytes();
// The node with its identity alone, for a process whose texts are not kept: its pid, tokens, launch
// time, user, state and links, arguments that it had replaced by the element that says they were
// all cut ("[arguments cut after 0 of <whole> bytes]"), and no executable path, code-directory hash,
// identifiers, terminal, working directory, script or tags. Without the hash, a reader that needs
// the process's image (the network filter) reads it from the process itself. Its document bytes are
// a few hundred, however long the texts it had.
ProcessNode identityOnly(const ProcessNode& node);
// The node with only its first arguments whose document bytes together fit `limit`, then the
// element that says the rest was cut (as withArgumentsWithin words it); nothing when they fit.
std::optional<ProcessNode> withArgumentsInDocumentBytes(const ProcessNode& node, std::size_t limit);
// Empty text without data, for no bytes, or for bytes that are not UTF-8.
Text string(const platform::EndpointSecurityStringToken& token);
// The text of a file record's path when the record is there and the text is not empty.
std::optional<Text> nonEmptyPath(const std::optional<platform::EndpointSecurityFile>& file);

}  // namespace corvagate::ObservedProcessNode
