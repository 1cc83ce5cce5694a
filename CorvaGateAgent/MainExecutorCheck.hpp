#pragma once

// Debug builds stop at once when code that belongs to an executor runs anywhere else; release
// builds check nothing.

#include <cassert>

#define AGENT_DCHECK_ON(executor) assert((executor).isCurrent() && "must run on its executor")
