// The audio part's names that libzel.so exports with C linkage: the
// playback thread's entry among them, looked up by its plain name.
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

TEST(AudioExports, NamedFunctionsHaveCLinkage) {
  void* lib = dlopen(ZEL_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name : {"kivAudioThread", "kivAudioInThread", "kivAudioInit", "kivAudioOpen", "kivAudioClose", "kivAudioStopThread",
                           "kivAudioPlay", "kivAudioDoMix", "kivAudioShutdown", "kivAudioSetVolume"})
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  dlclose(lib);
}

// The record thread's entry takes the client context; without one it ends
// at once. (With a granted client it records: playback_pulse_test.cpp.)
TEST(AudioExports, RecordThreadEntryWithoutAClientEndsAtOnce) {
  void* lib = dlopen(ZEL_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto entry = reinterpret_cast<void* (*)(void*)>(dlsym(lib, "kivAudioInThread"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry(nullptr), nullptr);
  dlclose(lib);
}

}  // namespace
