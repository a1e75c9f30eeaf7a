// Names the front end and other callers look up in libzel.so by their plain
// (C) names.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(Exports, NamedFunctionsHaveCLinkage) {
  void* lib = dlopen(ZEL_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name :
       {"sessionStateToJava", "sessionErrorToJava", "createKeyEvent", "kivSessionGetAttributeString", "bufGetTable",
        "bufPutTable", "bufGetBoolean", "bufPutBitString", "bufGetString", "bufPutBigInt", "bufGetDSASignatureBI",
        "bufPutEGSignature", "bufGetEGPrivateKey", "bufPutEGPublicKey", "bufGetEGParams", "vidplay_release",
        "vidplay_ref", "vidplay_unref"})
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  dlclose(lib);
}

// vidplay_release through its name: an MPEG-2 instance set up by the
// library's manager and kept by a reference of ours past its shutdown is
// released, when that reference is the last, with its decoder's state (the
// adapter's destroy), its ring and its record; the sanitizer tree's leak
// check sees them freed.
TEST(Exports, VidplayReleaseFreesTheInstanceAndItsDecoder) {
  void* lib = dlopen(ZEL_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Fn = void (*)();
  using Inst = void (*)(void*);
  auto intr = reinterpret_cast<Fn>(dlsym(lib, "intr_init"));
  auto threads = reinterpret_cast<Fn>(dlsym(lib, "kivThreadInit"));
  auto mgr_new = reinterpret_cast<void* (*)()>(dlsym(lib, "vidmgr_new"));
  auto setup = reinterpret_cast<void* (*)(void*, int, uint32_t)>(dlsym(lib, "vidmgr_setup"));
  auto get = reinterpret_cast<void* (*)(void*, int, uint32_t)>(dlsym(lib, "vidmgr_get"));
  auto destroy_instance = reinterpret_cast<void (*)(void*, int)>(dlsym(lib, "vidmgr_destroy_instance"));
  auto mgr_destroy = reinterpret_cast<Inst>(dlsym(lib, "vidmgr_destroy"));
  auto ref = reinterpret_cast<Inst>(dlsym(lib, "vidplay_ref"));
  auto release = reinterpret_cast<Inst>(dlsym(lib, "vidplay_release"));
  ASSERT_TRUE(intr && threads && mgr_new && setup && get && destroy_instance && mgr_destroy && ref && release);
  intr();
  threads();
  void* mgr = mgr_new();
  ASSERT_NE(mgr, nullptr);
  void* vp = setup(mgr, 0, 3);  // MPEG-2: the adapter's state is made
  ASSERT_NE(vp, nullptr);
  ref(vp);
  destroy_instance(mgr, 0);  // shut down; the manager's reference goes
  EXPECT_EQ(get(mgr, 0, 0), nullptr);
  release(vp);
  mgr_destroy(mgr);
  dlclose(lib);
}

}  // namespace
