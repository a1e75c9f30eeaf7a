// kivCmdParse and the exported audio and stream handlers: the parser run on
// the client context's display, render record and connection, its hand-offs
// going to the parts that own them.
#include <cstdint>

#include "audio/audio.h"
#include "audio/device.h"
#include "base/log.h"
#include "base/wire.h"
#include "client/client.h"
#include "display/cmdparse.h"
#include "display/handlers.h"
#include "display/input.h"
#include "display/keyhook.h"
#include "media/video.h"
#include "session/cmdcache.h"
#include "session/mtu.h"
#include "session/keyexchange.h"
#include "session/net.h"
#include "session/packet.h"

namespace zel {
namespace {

// Parts not linked into the library yet are logged and skipped here; each
// call below names the part that takes over once it is.
class ClientOutside final : public ParseOutside {
 public:
  ClientOutside(KivCtx* client, KivNetConn* conn) : client_(client), conn_(conn) {}

  int request_flags() override { return conn_ ? kivNetConnGetRequestFlags(conn_) : 0; }
  void set_request_flags(int flags) override {
    if (conn_) kivNetConnSetRequestFlags(conn_, flags);
  }
  uint32_t time_stamp() override { return conn_ ? kivTimeEvent(kivNetConnGetZeroTime(conn_)) : 0; }
  void write(const uint8_t* data, int len) override {
    KivNet* net = client_ ? kivClientGetNet(client_) : nullptr;
    if (net && conn_) kivNetWrite(net, conn_, data, len);
  }
  // The command cache and its replay.
  int cache_size() override { return conn_ ? kivNetGetReplay(conn_) : 0; }
  void cache_command(const uint8_t* cmd, int len) override {
    if (conn_) kivNetDoCacheCommand(conn_, cmd, len);
  }
  void replay(uint32_t own_seq, uint32_t first_seq, int count, uint8_t* position) override {
    if (conn_) kivNetDoReplayCommands(client_, conn_, own_seq, first_seq, count, position);
  }
  // The input side.
  void send_input_state(int all) override {
    if (client_) kivInputSendState(client_, all);
  }
  void set_locks(int bits) override {
    if (client_) kivInputSetLocks(client_, bits);
  }
  void key_ack(uint32_t last_seq, uint32_t new_seq) override {
    if (!client_) return;
    zel::mtu_key_ack(client_, conn_, last_seq);
    kivInputKeyAck(client_, conn_, last_seq, new_seq);
  }
  // Audio and device controls.
  // Audio and device controls. kivAudioPlay takes the audio mutex itself.
  void audio_play(uint8_t* cmd) override {
    if (client_ && conn_) kivAudioPlay(kivClientGetAudio(client_), conn_, cmd, cmd + 12, 1);
  }
  void audio_req(uint8_t* cmd) override {
    if (client_ && conn_) kivAudioReq(client_, conn_, cmd, cmd + 12);
  }
  int device_ctrl(uint8_t* cmd, int bytes_left) override {
    // Consumed by its own length rule, 12 + 8n with n in bytes 6-7.
    const int len = kivDeviceDEVICE_CTRL(client_, conn_, cmd, bytes_left, cmd + 4);
    if (bytes_left < len) return restore_word0(cmd, len);
    return len;
  }
  void enc_stream(uint8_t* header, int x, int y, int width, int height) override {
    do_enc_stream(client_, conn_, header, x, y, width, height);
  }
  void icon_event(int icon, int value) override { kivIconEvent(client_, icon, value); }
  bool may_reshape() override { return !conn_ || !zel::session_down_enciphered() || zel::net_conn_trusted(conn_); }

 private:
  KivCtx* client_;
  KivNetConn* conn_;
};

ParseEnv client_env(KivCtx* client, KivNetConn* conn, ParseOutside* outside) {
  ParseEnv env;
  env.client = client;
  env.conn = conn;
  if (client) {
    env.display = kivClientGetDisplay(client);
    env.render = kivClientGetRender(client);
    env.multimedia = kivClientGetMultimedia(client);
  }
  env.outside = outside;
  return env;
}

}  // namespace

int cmd_parse_held(KivCtx* client, KivNetConn* conn, uint8_t* cmd, int bytes_left, int fresh, FrameHold* hold) {
  if (!cmd || bytes_left < 4) return 4;
  ClientOutside outside(client, conn);
  ParseEnv env = client_env(client, conn, &outside);
  env.hold = hold;
  return cmd_parse(env, cmd, bytes_left, fresh);
}

}  // namespace zel

extern "C" {

int kivCmdParse(KivCtx* client, KivNetConn* conn, uint8_t* cmd, int bytesLeft, int fresh) {
  return zel::cmd_parse_held(client, conn, cmd, bytesLeft, fresh, nullptr);
}

int kivRenderREQ_AUDIO(KivCtx* client, KivNetConn* conn, uint8_t* cmd, int bytesLeft, uint8_t*) {
  zel::ClientOutside outside(client, conn);
  zel::ParseEnv env = zel::client_env(client, conn, &outside);
  return zel::req_audio(env, cmd, bytesLeft);
}

int kivRenderENC_STREAM(KivCtx* client, KivNetConn* conn, uint8_t* cmd, int bytesLeft, uint8_t*) {
  zel::ClientOutside outside(client, conn);
  zel::ParseEnv env = zel::client_env(client, conn, &outside);
  return zel::enc_stream(env, cmd, bytesLeft);
}

}  // extern "C"
