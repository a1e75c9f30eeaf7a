/*
 * Pairs a display with feature bits that start at zero and are added by OR.
 */
#include "client/mm.h"

#include <cstdlib>

#include "display/display.h"

extern "C" {

KivMM* kivMMNew(KivDisplay* display) {
  auto* mm = static_cast<KivMM*>(std::calloc(1, sizeof(KivMM)));
  if (!mm) return nullptr;
  mm->display = display ? display : kivDisplayNew();
  return mm;
}

void kivMMDelete(KivMM* mm) {
  if (!mm) return;
  if (mm->display) kivDisplayDelete(mm->display);
  std::free(mm);
}

void kivMMRegisterSupport(KivMM* mm, uint32_t bits) { mm->supported |= bits; }
// Yields the common bits, so a partial match is non-zero: supported 1 asked for 3 gives 1.
uint32_t kivMMIsSupported(KivMM* mm, uint32_t bits) { return mm->supported & bits; }
KivDisplay* kivMMGetDisplay(KivMM* mm) { return mm->display; }

}  // extern "C"
