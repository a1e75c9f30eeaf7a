// Which decoder operation table serves each instance type. A decoder adds
// its table to the switch in vpfuncs.cpp; a type without a table makes no
// instance (its set-up commands are dropped with a log line).
#pragma once

#include <cstdint>

#include "media/vidplay.h"

extern "C" {

// The table of an instance type 1 to 9, or null.
const vp_funcs* vidplay_funcs_for_type(uint32_t type);

}  // extern "C"

namespace zel {
// Puts another table in place of a type's own (tests: scripted decoders);
// null gives the type its own table back. Returns the table it replaced.
const vp_funcs* vidplay_set_type_funcs(uint32_t type, const vp_funcs* funcs);
}  // namespace zel
