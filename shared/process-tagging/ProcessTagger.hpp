#pragma once

#include "core-models/ProcessNode.hpp"
#include "process-tagging/TaggedProcess.hpp"

namespace corvagate {

// Finds what kind of program a process is from fixed name rules over its executable name, bundle
// and signing identifiers, arguments, script and working directory. Pure: no state, no failure.
struct ProcessTagger {
    // Confidences of the tags the rules can find.
    static constexpr double warpConfidence = 1.0;
    static constexpr double terminalConfidence = 0.95;
    static constexpr double shellConfidence = 1.0;
    static constexpr double gradleWrapperConfidence = 0.95;
    static constexpr double gradleDaemonConfidence = 0.6;
    static constexpr double javaGradleConfidence = 0.9;

    // The node with every tag found added to its tag set; `confidenceByTag` holds exactly the tags
    // found in this call (tags the node already had and no rule finds get no entry).
    TaggedProcess tag(const ProcessNode& node) const;
};

}  // namespace corvagate
