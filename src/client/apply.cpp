#include "client/apply.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "audio/audio.h"
#include "audio/device.h"
#include "base/common.h"
#include "base/kstring.h"
#include "base/list.h"
#include "base/log.h"
#include "client/client.h"
#include "client/profile.h"
#include "client/settings.h"
#include "display/display.h"
#include "display/input.h"
#include "display/keytables.h"
#include "rdd/rdd.h"
#include "rdd/rdd_sc.h"
#include "session/net.h"
#include "session/session.h"

namespace {

constexpr const char* kVersion = "3.1.1.4";
constexpr const char* kFindAutomatically = "Find automatically";

const char* first_item(KivList* list) { return static_cast<const char*>(kivListGetData(list)); }

// The five lines that head every log. Both times come from one reading of
// the clock; each is formatted from its own conversion.
void log_start_lines() {
  KivString* os = kivStringNew(nullptr);
  KivString* version = kivStringNew(nullptr);
  KivString* hw = kivStringNew(nullptr);
  KivString* mem = kivStringNew(nullptr);
  kivCommonGetClientOS(os, version);
  kivCommonGetClientHW(hw, mem);
  time_t now = std::time(nullptr);
  char text[64];
  struct tm parts {};
  if (gmtime_r(&now, &parts) && asctime_r(&parts, text))
    kivLog(KIV_LOG_ALL, KIV_LOG_INFO, "Start time: %s(GMT)\n", text);
  if (localtime_r(&now, &parts) && asctime_r(&parts, text))
    kivLog(KIV_LOG_ALL, KIV_LOG_INFO, "Start time: %s(localtime)\n", text);
  kivLog(KIV_LOG_ALL, KIV_LOG_INFO, "Version: %s\n", kVersion);
  kivLog(KIV_LOG_ALL, KIV_LOG_INFO, "Client OS: %s %s\n", kivStringGetStr(os), kivStringGetStr(version));
  kivLog(KIV_LOG_ALL, KIV_LOG_INFO, "Client HW: %s %s\n", kivStringGetStr(hw), kivStringGetStr(mem));
  kivStringDelete(os);
  kivStringDelete(version);
  kivStringDelete(hw);
  kivStringDelete(mem);
}

}  // namespace

extern "C" {

void kivSettingsApply(KivCtx* ctx) {
  if (!ctx) return;
  KivSettings* s = kivClientGetSettings(ctx);
  // The whole apply reads one consistent record: the front end's threads
  // wait to change it until the apply is done.
  zel::SettingsLock settingsLock(s);
  KivSession* session = kivClientGetSession(ctx);
  KivNet* net = kivClientGetNet(ctx);
  KivInput* input = kivClientGetInput(ctx);
  KivAudio* audio = kivClientGetAudio(ctx);

  // MTU to the session, then to the audio side.
  int mtu = kivSettingsGetMTU(s);
  kivSessionSetMtu(session, mtu);
  kivAudioSetMtu(audio, mtu);

  kivNetSetBWLimit(net, kivSettingsGetBW(s));
  kivNetSetCompression(net, kivSettingsGetCompression(s));
  kivNetSetLossless(net, kivSettingsGetLossless(s));

  switch (kivSettingsGetNetworkProtocol(s)) {
    case 1:
      kivNetSetNetworkAuto(net, 0);
      kivNetSetNetworkIPv4(net, 1);
      kivNetSetNetworkIPv6(net, 0);
      break;
    case 2:
      kivNetSetNetworkAuto(net, 0);
      kivNetSetNetworkIPv4(net, 0);
      kivNetSetNetworkIPv6(net, 1);
      break;
    default:
      kivSettingsSetNetworkProtocol(s, 0);
      kivNetSetNetworkAuto(net, 1);
      kivNetSetNetworkIPv4(net, 0);
      kivNetSetNetworkIPv6(net, 0);
      break;
  }

  // Playback and recording switches.
  kivAudioEnable(audio, kivSettingsGetAudio(s));
  kivAudioEnableRecord(audio, kivSettingsGetAudioRecord(s));

  const char* server = first_item(kivSettingsGetServer(s));
  if (server && std::strcmp(server, kFindAutomatically) != 0) kivSessionSetServer(session, server);

  kivLoggingInit(0, kivSettingsLogFileGetName(s));
  int level = 0;
  if (kivSettingsGetLogInfo(s)) level |= KIV_LOG_INFO;
  if (kivSettingsGetLogWarning(s)) level |= KIV_LOG_WARNING;
  if (kivSettingsGetLogCritical(s)) level |= KIV_LOG_CRITICAL;
  kivLoggingSetLevel(level);
  kivLoggingSetDomains(kivSettingsGetLogging(s));

  log_start_lines();

  KivRDD* rdd = kivClientGetRDD(ctx);
  kivRDDSerialEnable(rdd, kivSettingsGetSerial(s));
  kivRDDClipboardEnable(rdd, kivSettingsGetClipboard(s));
  kivSmartCardEnable(kivRDDGetSmartCard(rdd), kivSettingsGetSmartcard(s));

  const char* country = kivSettingsGetKeyboardCountryCode(s);
  if (country && *country)
    kivInputSetCountryCode(input, zel::settings_parse_int(country));
  else
    kivInputCountryCode(input);

  kivInputSetKeyboardCaptureState(input, kivSettingsGetKeyboardCaptured(s));

  if (const char* size = first_item(kivSettingsGetSessionSize(s))) {
    int width = 0, height = 0;
    kivSettingsParseSessionSize(size, &width, &height);
    // The size decides the frame buffer's: a side the profile gives outside
    // 0 to the largest session size offered is held to that range.
    auto bound = [](int v) { return v < 0 ? 0 : v > kivSettingsGetSessionMax() ? kivSettingsGetSessionMax() : v; };
    width = bound(width);
    height = bound(height);
    kivSessionSetWidth(session, width);
    kivSessionSetHeight(session, height);
  }

  // The device controls become writable again.
  kivDeviceSetReadOnly(kivClientGetDevice(ctx), 0);

  settings_make_identity(s);
  settings_apply_identity(ctx);

  // Playback and record devices (an empty text changes nothing).
  kivAudioSetPlaybackDevice(audio, kivSettingsGetAudioPlaybackDevice(s));
  kivAudioSetRecordDevice(audio, kivSettingsGetAudioRecordDevice(s));

  kivDisplaySetFrameBuffer(kivClientGetDisplay(ctx), kivSessionGetWidth(session), kivSessionGetHeight(session), 0);

  // Readers named in the disable list, then the hot-desk reader.
  if (KivSmartCardReaders* readers = kivSmartCardGetReaders(kivRDDGetSmartCard(rdd))) {
    kivSmartCardReadersLock(readers);
    kivSmartCardReadersSetDisabled(readers, kivSettingsGetSmartCardDisableList(s));
    kivSmartCardReadersSetHotdeskReader(readers, kivSettingsGetSmartCardHotdeskReader(s));
    kivSmartCardReadersUnlock(readers);
  }
}

}  // extern "C"
