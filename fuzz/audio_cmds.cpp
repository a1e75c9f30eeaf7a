// Drives N_PLAY_AUDIO, N_REQ_AUDIO and N_DEVICE_CTRL bodies through the
// display command parser into the audio part, as the render thread hands
// them on: playback packets into one connection's group state and the mix
// ring (several connections by byte 0), microphone requests (recording off,
// so every request is answered and none starts a thread) and device
// controls.
//
// Input: byte 0 bits 0-1 connection, then a stream of commands; each
// command's word 0 is taken as the opcode's when its first byte is 0xB1,
// 0xB2 or 0xD8, else skipped by one byte. At most kMaxCommands commands are
// parsed per input and playback groups are at most 4,096 frames long, which
// bounds the mixing work of one input; the seeds and the grown corpus reach
// the same paths.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/audio.h"
#include "audio/audio_internal.h"
#include "audio/device.h"
#include "base/thread.h"
#include "base/timeout.h"
#include "client/client.h"
#include "display/cmdparse.h"
#include "session/net.h"

namespace {

constexpr int kMaxCommands = 16;

struct World {
  KivCtx* ctx;
  KivAudio* audio;
  KivNetConn* conns[4];
  World() {
    kivThreadInit();
    kivTimeoutInit();
    ctx = kivCtxNew();
    audio = kivClientGetAudio(ctx);
    KivNet* net = kivClientGetNet(ctx);
    // Replies go to a loopback socket nobody reads.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    kivNetSetFd(net, socket(AF_INET, SOCK_DGRAM, 0));
    for (int i = 0; i < 4; ++i) {
      sockaddr_storage s{};
      a.sin_port = htons(uint16_t(ntohs(a.sin_port) + (i ? 0 : 0)));
      std::memcpy(&s, &a, sizeof a);
      reinterpret_cast<sockaddr_in*>(&s)->sin_addr.s_addr = htonl(INADDR_LOOPBACK + uint32_t(i));
      // Named peers ("callme"): all four are entitled, so microphone
      // requests from each reach the grant logic.
      kivNetNamePeer(net, reinterpret_cast<sockaddr*>(&s));
      conns[i] = kivNetConnFind(&s, net);
    }
    kivDeviceSetReadOnly(kivClientGetDevice(ctx), 0);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  if (size < 2) return 0;
  KivNetConn* conn = world.conns[data[0] & 3];
  // Playback on without a playback thread: the ring is only written.
  {
    zel::KivLock lock(world.audio->mutex);
    world.audio->enabled = 0;
    world.audio->playOpen = 1;
  }
  size_t pos = 1;
  for (int commands = 0; pos < size && commands < kMaxCommands;) {
    const uint8_t op = data[pos];
    if (op != 0xB1 && op != 0xB2 && op != 0xD8) {
      ++pos;
      continue;
    }
    ++commands;
    std::vector<uint8_t> cmd(data + pos, data + size);
    // A playback group is held to 4,096 frames (its length less one is the
    // big-endian word at byte 6): the group's buffer, concealment and
    // resampling work grow with that length, not with the input.
    if (op == 0xB1 && cmd.size() >= 8) cmd[6] &= 0x0F;
    const std::vector<uint8_t> sent = cmd;
    const int left = int(cmd.size());
    const int r = kivCmdParse(world.ctx, conn, cmd.data(), left, 1);
    if (r < 0 || r > left) {
      if (r > left && std::memcmp(cmd.data(), sent.data(), size_t(left)) != 0) __builtin_trap();
      break;
    }
    pos += size_t(r ? r : 1);
  }
  return 0;
}
