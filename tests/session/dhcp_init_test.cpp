// The DHCP header state made when a session is made: the entry callers look
// up in libzel.so by its C name, and what it stores.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "session/dhcp.h"
#include "session/session.h"

namespace {

TEST(DhcpInit, ExportedWithCLinkageAndCallable) {
  void* lib = dlopen(ZEL_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto* init = reinterpret_cast<void (*)(void)>(dlsym(lib, "kivDHCPInit"));
  ASSERT_NE(init, nullptr) << "kivDHCPInit";
  init();
  init();
  dlclose(lib);
}

TEST(DhcpInit, ASessionStoresTheCookieAndANewTransactionIdEachTime) {
  KivSession* s = kivSessionNew();
  ASSERT_NE(s, nullptr);
  zel::DhcpHeaderState st = zel::dhcp_header_state();
  EXPECT_TRUE(st.set) << "kivSessionNew runs kivDHCPInit";
  const uint8_t cookie[4] = {99, 130, 83, 99};
  EXPECT_EQ(std::memcmp(st.cookie, cookie, 4), 0);
  // The transaction id is drawn afresh: three draws are not all the same.
  std::set<uint32_t> ids{st.xid};
  for (int i = 0; i < 2; i++) {
    kivDHCPInit();
    ids.insert(zel::dhcp_header_state().xid);
  }
  EXPECT_GT(ids.size(), 1u);
  kivSessionDelete(s);
}

}  // namespace
