#pragma once

#include <string>
#include <string_view>

namespace corvagate {

// The form a typed host is stored in, in an exact-host rule (`domain` false) or as the domain of a
// domain rule (`domain` true): the form the filter compares flows' hosts in. A name is lower case
// and international names are in their "xn--" form (IDNA, UTS #46), as names are learned from DNS
// answers; an address is in the form the filter writes addresses in. Throws RuleEditorError, with
// what is wrong with it, for a text no flow's host can ever equal: a web address, a network, a
// name with spaces, empty parts or other characters a host name never holds.
std::string ruleHostName(std::string_view typed, bool domain = false);

}  // namespace corvagate
