#include "client/mm.h"

#include <cstdlib>

extern "C" {

KivMM* kivMMNew(KivDisplay* display) {
  auto* mm = static_cast<KivMM*>(std::calloc(1, sizeof(KivMM)));
  if (!mm) return nullptr;
  mm->display = display;
  return mm;
}

void kivMMDelete(KivMM* mm) {
  if (!mm) return;
  std::free(mm);
}

void kivMMRegisterSupport(KivMM* mm, uint32_t bits) { mm->supported |= bits; }
uint32_t kivMMIsSupported(KivMM* mm, uint32_t bits) { return mm->supported & bits; }
KivDisplay* kivMMGetDisplay(KivMM* mm) { return mm->display; }

}  // extern "C"
