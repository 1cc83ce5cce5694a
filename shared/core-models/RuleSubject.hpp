/*
 * Defines the process selectors a rule can use, as one tagged value whose case fixes the type of
 * its payload. Each factory builds the small struct of its case and lets the inherited constructor
 * store it in the variant of Selector; kind() is then read back from the position in that variant,
 * and the accessors look for a payload of their type. The enumeration, the list of base class
 * arguments and the name table describe the same cases, so a new case has to be added to all
 * three.
 */
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <variant>

#include "core-models/ProcessTag.hpp"
#include "core-models/Selector.hpp"
#include "foundation/RawValueEnum.hpp"
#include "foundation/Text.hpp"

namespace corvagate {

// The order matters: kind() casts the variant index to this enumeration, and a static assertion in
// Selector stops the build when the two orders differ. For example, processTag has the value 6 and
// ProcessTagCase is the alternative at index 6. Inserting a case in the middle therefore means
// inserting its struct at the same place in the base class arguments.
enum class RuleSubjectKind {
    exactExecutable,     // text: executable path, exactly
    pathGlob,            // text: executable path, by glob
    bundleID,            // text
    signingID,           // text
    teamID,              // text
    cdHash,              // text
    processTag,          // ProcessTag
    ancestorBundleID,    // text
    ancestorSigningID,   // text
    ancestorProcessTag,  // ProcessTag
    cwdPrefix,           // text
    scriptPathSuffix,    // text
    ttyPresent,          // flag
};

namespace subject_cases {
using K = RuleSubjectKind;
using ExactExecutable = SelectorCase<K::exactExecutable, Text>;
using PathGlob = SelectorCase<K::pathGlob, Text>;
using BundleID = SelectorCase<K::bundleID, Text>;
using SigningID = SelectorCase<K::signingID, Text>;
using TeamID = SelectorCase<K::teamID, Text>;
using CdHash = SelectorCase<K::cdHash, Text>;
using ProcessTagCase = SelectorCase<K::processTag, ProcessTag>;
using AncestorBundleID = SelectorCase<K::ancestorBundleID, Text>;
using AncestorSigningID = SelectorCase<K::ancestorSigningID, Text>;
using AncestorProcessTag = SelectorCase<K::ancestorProcessTag, ProcessTag>;
using CwdPrefix = SelectorCase<K::cwdPrefix, Text>;
using ScriptPathSuffix = SelectorCase<K::scriptPathSuffix, Text>;
using TtyPresent = SelectorCase<K::ttyPresent, bool>;
}  // namespace subject_cases

// One process selector of a rule: a case and its one payload (a text, a tag or a flag).
// Build it with the factory of its case; switch over kind() and read the payload with text(),
// tag() or flag() (the wrong accessor for the case throws std::bad_variant_access).
struct RuleSubject : Selector<RuleSubject, RuleSubjectKind, subject_cases::ExactExecutable, subject_cases::PathGlob,
                              subject_cases::BundleID, subject_cases::SigningID, subject_cases::TeamID,
                              subject_cases::CdHash, subject_cases::ProcessTagCase, subject_cases::AncestorBundleID,
                              subject_cases::AncestorSigningID, subject_cases::AncestorProcessTag,
                              subject_cases::CwdPrefix, subject_cases::ScriptPathSuffix, subject_cases::TtyPresent> {
    using Selector::Selector;  // the default is exactExecutable with an empty path

    // The return converts the case struct to a RuleSubject through the inherited constructor
    // template, which accepts just the structs listed as cases. The text is taken by value and
    // moved along, so a caller passing a temporary pays for no copy here.
    static RuleSubject exactExecutable(Text path) { return subject_cases::ExactExecutable{std::move(path)}; }
    static RuleSubject pathGlob(Text pattern) { return subject_cases::PathGlob{std::move(pattern)}; }
    static RuleSubject bundleID(Text identifier) { return subject_cases::BundleID{std::move(identifier)}; }
    static RuleSubject signingID(Text identifier) { return subject_cases::SigningID{std::move(identifier)}; }
    static RuleSubject teamID(Text identifier) { return subject_cases::TeamID{std::move(identifier)}; }
    static RuleSubject cdHash(Text hash) { return subject_cases::CdHash{std::move(hash)}; }
    static RuleSubject processTag(ProcessTag tag) { return subject_cases::ProcessTagCase{tag}; }
    static RuleSubject ancestorBundleID(Text identifier) {
        return subject_cases::AncestorBundleID{std::move(identifier)};
    }
    static RuleSubject ancestorSigningID(Text identifier) {
        return subject_cases::AncestorSigningID{std::move(identifier)};
    }
    static RuleSubject ancestorProcessTag(ProcessTag tag) { return subject_cases::AncestorProcessTag{tag}; }
    static RuleSubject cwdPrefix(Text prefix) { return subject_cases::CwdPrefix{std::move(prefix)}; }
    static RuleSubject scriptPathSuffix(Text suffix) { return subject_cases::ScriptPathSuffix{std::move(suffix)}; }
    // The argument is part of the selector: ttyPresent(false) is a full selector with a false
    // payload, unequal to ttyPresent(true), and not the absence of one.
    static RuleSubject ttyPresent(bool present) { return subject_cases::TtyPresent{present}; }

    // Tests the type and not the content, so an empty text still gives true. It is false for the
    // two tag cases and for ttyPresent; check it before text() when the case is not known.
    bool hasTextPayload() const noexcept { return payloadIf<Text>() != nullptr; }
    // The reference points into this subject, so it must not outlive it or be kept across an
    // assignment to it.
    const Text& text() const { return payload<Text>(); }
    ProcessTag tag() const { return payload<ProcessTag>(); }
    bool flag() const { return payload<bool>(); }

    // Compares the case as well as the payload: bundleID("a") and signingID("a") are unequal
    // though both hold the same text.
    friend bool operator==(const RuleSubject&, const RuleSubject&) = default;
};

// The case names, which are also the selector keys of the JSON form.
template <>
struct RawValueCases<RuleSubject::Kind> {
    using K = RuleSubject::Kind;
    // Reading matches keys against these texts exactly, so "bundleId" names no case and is
    // refused. Changing a text here likewise makes documents written with the former one
    // unreadable.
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

}  // namespace corvagate

template <>
struct std::hash<corvagate::RuleSubject> : corvagate::SelectorHash<corvagate::RuleSubject> {};
