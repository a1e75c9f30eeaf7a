// Names the front end and other callers look up in libzel.so by their plain
// (C) names.
#include <dlfcn.h>
#include <gtest/gtest.h>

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

}  // namespace
