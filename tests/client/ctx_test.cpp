// The client context, the thread-name registry, the multimedia registry and
// the player's record.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <cstring>
#include <string>
#include <thread>

#include "client/client.h"
#include "client/mm.h"
#include "client/settings.h"
#include "media/video.h"
#include "session/net.h"

namespace {

TEST(Ctx, AccessorsReadTheirSlots) {
  KivCtx* ctx = kivCtxNew();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(kivClientGetSession(ctx), ctx->session);
  EXPECT_EQ(kivClientGetDisplay(ctx), ctx->display);
  EXPECT_EQ(kivClientGetVideo(ctx), ctx->video);
  EXPECT_EQ(kivClientGetNet(ctx), ctx->net);
  EXPECT_EQ(kivClientGetAudio(ctx), ctx->audio);
  EXPECT_EQ(kivClientGetInput(ctx), ctx->input);
  EXPECT_EQ(kivClientGetRender(ctx), ctx->render);
  EXPECT_EQ(kivClientGetDevice(ctx), ctx->device);
  EXPECT_EQ(kivClientGetMTU(ctx), ctx->mtu);
  EXPECT_EQ(kivClientGetSettings(ctx), ctx->settings);
  EXPECT_EQ(kivClientGetRDD(ctx), ctx->rdd);
  EXPECT_EQ(kivClientGetMultimedia(ctx), ctx->mm);

  ASSERT_NE(ctx->session, nullptr);
  ASSERT_NE(ctx->display, nullptr);
  ASSERT_NE(ctx->net, nullptr);
  ASSERT_NE(ctx->render, nullptr);
  ASSERT_NE(ctx->video, nullptr);
  ASSERT_NE(ctx->settings, nullptr);
  ASSERT_NE(ctx->mm, nullptr);
  // The registry draws into the context's own display.
  EXPECT_EQ(kivMMGetDisplay(ctx->mm), kivClientGetDisplay(ctx));
  EXPECT_EQ(kivSettingsGetMTU(ctx->settings), 1500);
  // Under LeakSanitizer this also shows every part is released once.
  kivCtxDelete(ctx);
}

TEST(Ctx, VideoResetForgetsTheConnection) {
  KivCtx* ctx = kivCtxNew();
  KivVideo* video = kivClientGetVideo(ctx);
  ASSERT_NE(video->mutex, nullptr);
  EXPECT_EQ(video->vidmgr, nullptr);
  EXPECT_EQ(video->audio, nullptr);
  // The stream's connection, held as the player holds it.
  KivNet* net = kivClientGetNet(ctx);
  sockaddr_storage peer{};
  auto* in = reinterpret_cast<sockaddr_in*>(&peer);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in->sin_port = htons(4000);
  ASSERT_EQ(kivNetAllowPeer(net, reinterpret_cast<sockaddr*>(&peer)), 0);
  KivNetConn* conn = kivNetConnFind(&peer, net);
  ASSERT_NE(conn, nullptr);
  zel::net_conn_hold(net, conn);
  video->connection = conn;
  kivVideoReset(ctx);
  EXPECT_EQ(video->connection, nullptr);
  EXPECT_EQ(conn->holds, 0);  // let go, so the record may be reaped
  kivCtxDelete(ctx);
}

TEST(Ctx, EncStreamReadsAShortHeaderSafely) {
  // 24 header bytes in host order, as the parser hands them over.
  uint32_t words[3] = {0x05000000u, 16, 0x1234};
  uint16_t fields[6] = {24, 1, 2, 0, 9, 0};
  uint8_t header[24];
  std::memcpy(header, words, sizeof words);
  std::memcpy(header + 12, fields, sizeof fields);
  KivCtx* ctx = kivCtxNew();
  do_enc_stream(ctx, nullptr, header, 0, 0, 16, 16);
  do_enc_stream(ctx, nullptr, nullptr, 0, 0, 0, 0);
  kivCtxDelete(ctx);
}

TEST(MM, FeaturesAndDisplay) {
  KivMM* mm = kivMMNew(nullptr);
  ASSERT_NE(mm, nullptr);
  EXPECT_NE(kivMMGetDisplay(mm), nullptr);  // one of its own, deleted with it
  EXPECT_EQ(kivMMIsSupported(mm, 1), 0u);
  kivMMRegisterSupport(mm, 1);
  EXPECT_EQ(kivMMIsSupported(mm, 1), 1u);
  EXPECT_EQ(kivMMIsSupported(mm, 2), 0u);
  kivMMRegisterSupport(mm, 4);
  EXPECT_EQ(kivMMIsSupported(mm, 5), 5u);
  kivMMDelete(mm);
}

TEST(ThreadNames, RegistryFollowsTheNewestRegistration) {
  ASSERT_NE(kivClientThreadCheckInit(), nullptr);
  EXPECT_STREQ(kivClientThisThreadName(), "Unamed");
  EXPECT_EQ(kivClientInThread("x"), 0);

  static const char kName[] = "x";
  kivClientSetThread(kName);
  EXPECT_STREQ(kivClientThisThreadName(), "x");
  EXPECT_STREQ(kivClientThisThreadName(), "x");  // still registered
  EXPECT_EQ(kivClientInThread("x"), 1);  // looked up by text, not pointer

  // Another thread takes the name over: only it is "in" the name now.
  int otherIn = -1;
  std::string otherName;
  std::thread([&] {
    kivClientSetThread(kName);
    otherIn = kivClientInThread("x");
    otherName = kivClientThisThreadName();
  }).join();
  EXPECT_EQ(otherIn, 1);
  EXPECT_EQ(otherName, "x");
  EXPECT_EQ(kivClientInThread("x"), 0);

  // A second init starts with an empty table.
  kivClientThreadCheckInit();
  EXPECT_STREQ(kivClientThisThreadName(), "Unamed");
}

}  // namespace
