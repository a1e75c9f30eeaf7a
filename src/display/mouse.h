// The mouse record and the input-state packets (opcode 0xC7); the functions
// are declared with the rest of the input record in display/input.h.
#pragma once

#include "display/input.h"
