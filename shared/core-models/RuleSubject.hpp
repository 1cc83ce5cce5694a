#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <variant>

#include "core-models/ProcessTag.hpp"
#include "foundation/Json.hpp"
#include "foundation/RawValueEnum.hpp"
#include "foundation/Text.hpp"

namespace corvagate {

// One process selector of a rule: a case and its one payload (a text, a tag or a flag).
// Build it with the factory of its case; switch over kind() and read the payload with text(),
// tag() or flag() (the wrong accessor for the case throws std::bad_variant_access).
struct RuleSubject {
    enum class Kind {
        exactExecutable,    // text: executable path, exactly
        pathGlob,           // text: executable path, by glob
        bundleID,           // text
        signingID,          // text
        teamID,             // text
        cdHash,             // text
        processTag,         // ProcessTag
        ancestorBundleID,   // text
        ancestorSigningID,  // text
        ancestorProcessTag, // ProcessTag
        cwdPrefix,          // text
        scriptPathSuffix,   // text
        ttyPresent,         // flag
    };
    using Payload = std::variant<Text, ProcessTag, bool>;

    RuleSubject() = default;  // exactExecutable with an empty path
    // Throws std::invalid_argument when the payload is not of the case's payload type.
    RuleSubject(Kind kind, Payload payload);

    static RuleSubject exactExecutable(Text path) { return {Kind::exactExecutable, std::move(path)}; }
    static RuleSubject pathGlob(Text pattern) { return {Kind::pathGlob, std::move(pattern)}; }
    static RuleSubject bundleID(Text identifier) { return {Kind::bundleID, std::move(identifier)}; }
    static RuleSubject signingID(Text identifier) { return {Kind::signingID, std::move(identifier)}; }
    static RuleSubject teamID(Text identifier) { return {Kind::teamID, std::move(identifier)}; }
    static RuleSubject cdHash(Text hash) { return {Kind::cdHash, std::move(hash)}; }
    static RuleSubject processTag(ProcessTag tag) { return {Kind::processTag, tag}; }
    static RuleSubject ancestorBundleID(Text identifier) { return {Kind::ancestorBundleID, std::move(identifier)}; }
    static RuleSubject ancestorSigningID(Text identifier) { return {Kind::ancestorSigningID, std::move(identifier)}; }
    static RuleSubject ancestorProcessTag(ProcessTag tag) { return {Kind::ancestorProcessTag, tag}; }
    static RuleSubject cwdPrefix(Text prefix) { return {Kind::cwdPrefix, std::move(prefix)}; }
    static RuleSubject scriptPathSuffix(Text suffix) { return {Kind::scriptPathSuffix, std::move(suffix)}; }
    static RuleSubject ttyPresent(bool present) { return {Kind::ttyPresent, present}; }

    Kind kind() const noexcept { return kind_; }
    const Payload& payload() const noexcept { return payload_; }
    bool hasTextPayload() const noexcept { return std::holds_alternative<Text>(payload_); }
    const Text& text() const { return std::get<Text>(payload_); }
    ProcessTag tag() const { return std::get<ProcessTag>(payload_); }
    bool flag() const { return std::get<bool>(payload_); }

    friend bool operator==(const RuleSubject&, const RuleSubject&) = default;

private:
    Kind kind_ = Kind::exactExecutable;
    Payload payload_{Text{}};
};

// The case names, which are also the selector keys of the JSON form.
template <>
struct RawValueCases<RuleSubject::Kind> {
    using K = RuleSubject::Kind;
    static constexpr std::array cases{
        RawValueCase<K>{K::exactExecutable, "exactExecutable"},
        RawValueCase<K>{K::pathGlob, "pathGlob"},
        RawValueCase<K>{K::bundleID, "bundleID"},
        RawValueCase<K>{K::signingID, "signingID"},
        RawValueCase<K>{K::teamID, "teamID"},
        RawValueCase<K>{K::cdHash, "cdHash"},
        RawValueCase<K>{K::processTag, "processTag"},
        RawValueCase<K>{K::ancestorBundleID, "ancestorBundleID"},
        RawValueCase<K>{K::ancestorSigningID, "ancestorSigningID"},
        RawValueCase<K>{K::ancestorProcessTag, "ancestorProcessTag"},
        RawValueCase<K>{K::cwdPrefix, "cwdPrefix"},
        RawValueCase<K>{K::scriptPathSuffix, "scriptPathSuffix"},
        RawValueCase<K>{K::ttyPresent, "ttyPresent"},
    };
};

template <>
struct JsonCoder<RuleSubject> {
    static Json encode(const RuleSubject& value);
    static RuleSubject decode(const JsonIn& in);
};

}  // namespace corvagate

template <>
struct std::hash<corvagate::RuleSubject> {
    std::size_t operator()(const corvagate::RuleSubject& value) const;
};
