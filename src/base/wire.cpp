// The wire reader and writer are header-only; this unit keeps the base
// folder's object list non-empty until the rest of the foundation lands.
#include "base/wire.h"
