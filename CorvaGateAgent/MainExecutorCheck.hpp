#pragma once

// Debug builds stop at once when code that belongs to an executor runs anywhere else; release
// builds check nothing. The platform's sequence check, under the name the agent already uses.

#include "platform/base/SequenceChecker.hpp"

#define AGENT_DCHECK_ON(executor) CG_DCHECK_ON(executor)
