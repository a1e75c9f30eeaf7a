// The library's kernel-style mailboxes are named mq_send and mq_receive, like
// the C library's POSIX message-queue calls that the host process has loaded
// before it. This program, not linked with the library, uses the C library's
// queues, loads libzel.so as the host does, and checks that each name reaches
// its own owner.
#include <dlfcn.h>
#include <fcntl.h>
#include <mqueue.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#ifndef ZEL_LIB_PATH
#error ZEL_LIB_PATH must name the built libzel.so
#endif

namespace {

// The library's mailbox, as its header lays it out; only the node is touched.
struct zel_node {
  void* msg;
  intptr_t aux;
  zel_node* next;
  intptr_t spare;
};
using create_fn = void* (*)(int, void (*)(zel_node*), ...);
using get_fn = zel_node* (*)(void*);
using send_fn = void (*)(void*, zel_node*, int);
using receive_fn = zel_node* (*)(void*);
using destroy_fn = void (*)(void*);

std::string object_of(void* address) {
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname) return "?";
  return info.dli_fname;
}

bool is_libzel(const std::string& path) { return path.find("libzel.so") != std::string::npos; }

struct PosixQueue {
  std::string name = "/zel-clash-" + std::to_string(getpid());
  mqd_t q;
  PosixQueue() {
    mq_attr attr{};
    attr.mq_maxmsg = 4;
    attr.mq_msgsize = 64;
    q = mq_open(name.c_str(), O_CREAT | O_RDWR | O_NONBLOCK, 0600, &attr);
  }
  ~PosixQueue() {
    if (q != mqd_t(-1)) {
      mq_close(q);
      mq_unlink(name.c_str());
    }
  }
  std::string round_trip(const char* text) {
    if (mq_send(q, text, strlen(text), 1) != 0) return "send failed";
    char buf[64];
    unsigned prio = 0;
    ssize_t n = mq_receive(q, buf, sizeof buf, &prio);
    return n < 0 ? "receive failed" : std::string(buf, size_t(n));
  }
};

}  // namespace

TEST(MqNameClash, EachCallerReachesItsOwnMqSendAndMqReceive) {
  PosixQueue pq;
  ASSERT_NE(pq.q, mqd_t(-1)) << "mq_open: " << strerror(errno);
  EXPECT_EQ(pq.round_trip("before"), "before");

  // The worst case for the host: the library's symbols made global.
  void* lib = dlopen(ZEL_LIB_PATH, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(lib, nullptr) << dlerror();

  // Other code in the process still gets the C library's calls ...
  EXPECT_EQ(pq.round_trip("after"), "after");
  EXPECT_FALSE(is_libzel(object_of(dlsym(RTLD_DEFAULT, "mq_send"))));
  EXPECT_FALSE(is_libzel(object_of(dlsym(RTLD_DEFAULT, "mq_receive"))));
  EXPECT_FALSE(is_libzel(object_of(reinterpret_cast<void*>(&mq_send))));

  // ... and the library's own names, asked of it, are its mailboxes.
  auto create = reinterpret_cast<create_fn>(dlsym(lib, "mq_create"));
  auto get = reinterpret_cast<get_fn>(dlsym(lib, "mq_get"));
  auto send = reinterpret_cast<send_fn>(dlsym(lib, "mq_send"));
  auto receive = reinterpret_cast<receive_fn>(dlsym(lib, "mq_receive"));
  auto destroy = reinterpret_cast<destroy_fn>(dlsym(lib, "mq_destroy"));
  ASSERT_TRUE(create && get && send && receive && destroy);
  EXPECT_TRUE(is_libzel(object_of(reinterpret_cast<void*>(send))));
  EXPECT_TRUE(is_libzel(object_of(reinterpret_cast<void*>(receive))));
  void* box = create(2, nullptr);
  ASSERT_NE(box, nullptr);
  zel_node* n = get(box);
  n->aux = 1234;
  send(box, n, 0);
  zel_node* r = receive(box);
  EXPECT_EQ(r, n);
  EXPECT_EQ(r->aux, 1234);
  destroy(box);
  EXPECT_EQ(pq.round_trip("still"), "still");
  dlclose(lib);
}

// The library's references to names it defines itself are bound when it is
// linked, so none of them is left for the dynamic linker to resolve against a
// definition loaded earlier (the C library's mq_send, for one).
TEST(MqNameClash, NoDynamicRelocationNamesASymbolTheLibraryDefines) {
  auto lines = [](const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    return out;
  };
  std::string syms = lines(std::string("readelf -W --dyn-syms ") + ZEL_LIB_PATH);
  ASSERT_NE(syms.find("mq_send"), std::string::npos) << "readelf (package binutils) is needed";
  std::set<std::string> defined;
  std::istringstream in(syms);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (!(f >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
    // (GNU unique objects, such as the C++ library's inline constants, are
    // shared process-wide by design and always bound at load time.)
    if (ndx != "UND" && bind != "UNIQUE" && (type == "FUNC" || type == "OBJECT"))
      defined.insert(name.substr(0, name.find('@')));
  }
  ASSERT_TRUE(defined.count("mq_send") && defined.count("mq_receive"));

  std::string relocs = lines(std::string("readelf -W --relocs ") + ZEL_LIB_PATH);
  std::istringstream rin(relocs);
  std::string bound_late;
  for (std::string line; std::getline(rin, line);) {
    std::istringstream f(line);
    std::string offset, info, type, value, name;
    if (!(f >> offset >> info >> type >> value >> name)) continue;
    if (type.rfind("R_", 0) != 0) continue;
    name = name.substr(0, name.find('@'));
    if (defined.count(name)) bound_late += line + "\n";
  }
  EXPECT_EQ(bound_late, "");
}
