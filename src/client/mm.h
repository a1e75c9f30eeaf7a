// The multimedia registry: the display that media pictures are drawn into and
// the optional display features the front end declared.
#pragma once

#include <cstdint>

struct KivDisplay;

extern "C" {

struct KivMM {
  uint32_t supported;   // feature bits; 1: the front end scales updates itself
  KivDisplay* display;  // owned: deleted with the registry
};

// With a null display the registry makes one of its own; either way it
// deletes its display when it is deleted.
KivMM* kivMMNew(KivDisplay* display);
void kivMMDelete(KivMM* mm);
void kivMMRegisterSupport(KivMM* mm, uint32_t bits);
uint32_t kivMMIsSupported(KivMM* mm, uint32_t bits);
KivDisplay* kivMMGetDisplay(KivMM* mm);

}  // extern "C"
