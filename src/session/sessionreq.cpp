// The server's requests on the session channel: one line read and handled
// per call.
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/inet.h"
#include "base/log.h"
#include "client/client.h"
#include "crypto/random.h"
#include "session/keyexchange.h"
#include "session/net.h"
#include "session/session.h"
#include "session/sessionauth.h"
#include "session/sessionhooks.h"
#include "session/sessionlog.h"
#include "session/sessionmsg.h"
#include "session/sessionthread.h"
#include "session/sessionutil.h"

namespace {

// kivSessionGetAttribute returns malloc'd text, so Attr releases it with free on whichever path a
// handler returns.
struct FreeDeleter {
  void operator()(char* p) const { free(p); }
};
using Attr = std::unique_ptr<char, FreeDeleter>;

Attr attr(const char* line, const char* key) { return Attr(kivSessionGetAttribute(line, key)); }

// A missing attribute equals no text, so callers need no null test.
bool eq(const Attr& a, const char* text) { return a && strcmp(a.get(), text) == 0; }

// A compact hexadecimal address of size bytes: hexadecimal digits only, not
// more than the address holds.
bool hex_address(const char* text, int size) {
  // Null is refused, so a missing attribute can be passed straight in. With size 4, up to 8 digits
  // pass and 9 do not; shorter texts are accepted.
  if (!text || !*text) return false;
  size_t n = strlen(text);
  if (n > size_t(2 * size)) return false;
  for (size_t i = 0; i < n; i++)
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// A key type the client can use: "dsa-sha1", or "dsa-sha1-x1" with a table
// index, and only when a key seed is stored.
bool key_type_usable(KivSession* s, const char* type) {
  if (!type || !s->dsaKey) return false;
  if (strcmp(type, "dsa-sha1") == 0) return true;
  return strcmp(type, "dsa-sha1-x1") == 0 && s->dsaIndex >= 0;
}

// The server's signature. The client always holds the server's key and
// offers server authentication, so a line without a signature is refused
// like one whose signature does not verify: otherwise leaving the signature
// out would skip the check, with Diffie-Hellman values anyone could choose.
// Returns false when the signature is missing or does not verify.
bool check_server_signature(KivSession* s, const char* line) {
  Attr sig = attr(line, "signature");
  if (!sig) {
    kivLog(KIV_LOG_SESSION, KIV_LOG_ERROR, "Server line without a signature");
    s->serverAuth = 2;
    return false;
  }
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "kivSessionUpdateAuthenticationState: received signature %s", sig.get());
  // The check uses values held in the session and the cipher names, so what the line says about
  // them must be taken in before this is called. Without a server random the Diffie-Hellman text
  // is withheld too.
  int ok = kivSessionVerifyServerSignature(sig.get(), s->serverRand, s->serverRand ? zel::session_server_dh_text() : nullptr,
                                           encUpType, encDownType, s->keyType);
  s->serverAuth = ok ? 1 : 2;
  return ok;
}

void server_auth_failed(KivSession* s) {
  s->serverAuth = 2;
  kivSessionSetStatusCode(s, 5, 18);
  kivLog(KIV_LOG_SESSION, KIV_LOG_ERROR, "Server signature did not verify");
}

// Takes encState from 1, key material waiting, to 2, keys ready. In other states there is nothing
// to do and the result is true, so a connInf that brings nothing new after a keyInf does not
// derive again. On failure encState stays at 1.
bool derive_if_ready(KivSession* s) {
  if (s->encState != 1) return true;
  if (!zel::session_derive_keys()) return false;
  kivSessionComputeMasterKey();
  s->encState = 2;
  return true;
}

// Binds a UDP socket to a free local port and starts the render threads on it. Nothing is
// returned; when no port can be bound, renderFd and renderPort are left at -1.
void open_render_circuit(KivCtx* ctx, KivSession* s) {
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "kivSessionCreateRenderCircuit");
  if (s->renderFd >= 0) {
    kivSessionStopRender(ctx);
    zel::session_stop_queue_thread(ctx);
  }
  int fd = socket(s->family == AF_INET6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    kivLog(KIV_LOG_SESSION, KIV_LOG_WARNING, "Failed to open render socket");
    return;
  }
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "kivSessionCreateRenderCircuit fd=%d\n", fd);
  sockaddr_storage addr{};
  socklen_t len;
  if (s->family == AF_INET6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof(sockaddr_in);
  }
  unsigned char rb[4] = {};
  truerand(rb, 4);
  uint32_t r = uint32_t(rb[0]) << 24 | uint32_t(rb[1]) << 16 | uint32_t(rb[2]) << 8 | rb[3];
  // Puts the first try anywhere from 32768 to 65534.
  uint32_t port = r % 32767 + 32768;
  bool bound = false;
  for (int tries = 0; tries < 32768; tries++) {
    if (s->family == AF_INET6)
      reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(uint16_t(port));
    else
      reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(uint16_t(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      bound = true;
      break;
    }
    // Because 32768 % 32767 is 1, this moves on by two ports: 32768 is followed by 32770, and
    // 65534 by 32769. The range holds 32767 ports, an odd number, so steps of two still reach each
    // of them within the loop's 32768 tries.
    port = (port + 1) % 32767 + 32768;
  }
  if (!bound) {
    kivLog(KIV_LOG_SESSION, KIV_LOG_WARNING, "Failed to bind to any local render port");
    close(fd);
    s->renderFd = -1;
    s->renderPort = -1;
    return;
  }
  s->renderPort = int(port);
  s->renderFd = fd;
  // The session server is the circuit's first named peer. Until connRsp
  // tells it the port, nothing that reaches the port can be its own.
  if (KivNet* net = kivClientGetNet(ctx)) {
    // Peer and pending mark are set before the threads start, so both are in place when the first
    // packet is read.
    kivNetAllowPeer(net, reinterpret_cast<sockaddr*>(&s->remoteAddr));
    zel::net_port_pending(net);
  }
  zel::session_start_render_circuit(ctx, fd);
}

// The key type and encryption state are taken from the line first, because the signature check
// uses them; if either was refused, that is acted on only after the signature has been checked.
// Failures go into the error state, so each path returns 1. A line with a different tokenSeq is
// dropped without an error.
int process_key_inf(KivCtx* ctx, KivSession* s, const char* line) {
  Attr token = attr(line, "tokenSeq");
  Attr type = attr(line, "keyType");
  if (token && atoi(token.get()) != s->tokenSeq) return 1;
  bool accepted = type && key_type_usable(s, type.get());
  if (accepted) {
    free(s->keyType);
    s->keyType = strdup(type.get());
  }
  int enc = kivSessionUpdateEncryptionState(s, line);
  if (!check_server_signature(s, line)) {
    server_auth_failed(s);
    kivSessionDiscReq(ctx);
    kivSessionSetErrorState(ctx, FAILEDSESSION);
    return 1;
  }
  if (!accepted || !enc) {
    kivSessionSetErrorState(ctx, FAILEDSESSION);
    return 1;
  }
  // A keyRsp is signed once per fresh key exchange: repeating a keyInf
  // does not make the client sign again.
  const bool fresh = s->encState == 1;
  if (s->keyRspSigned && !fresh) {
    kivLog(KIV_LOG_SESSION, KIV_LOG_ERROR, "keyInf without new key material repeated: not signed again");
    kivSessionSetErrorState(ctx, FAILEDSESSION);
    return 1;
  }
  // Derivation moves encState on to 2, which is why fresh is read before this call.
  if (!derive_if_ready(s)) {
    kivSessionSetErrorState(ctx, FAILEDSESSION);
    return 1;
  }
  // Set before the send, so a reply that fails to go out still counts as signed.
  s->keyRspSigned = 1;
  if (!kivSessionKeyRsp(ctx, nullptr)) kivSessionSetErrorState(ctx, FAILEDSESSION);
  return 1;
}

// Stores what later messages carry, sends discReq to the present server and replaces the server
// list by the one address given. The properties come first because kivSessionDiscReq reads "cause"
// from them.
void process_redirect(KivCtx* ctx, KivSession* s, const char* line) {
  Attr ipa = attr(line, "authipa");
  Attr realType = attr(line, "realType");
  Attr realId = attr(line, "realId");
  Attr props = attr(line, "redirectProps");
  Attr force = attr(line, "forceInsert");
  Attr roam = attr(line, "roamInitiated");
  if (eq(force, "true")) {
    kivSessionAddProperty(s, "cause", "insert");
    kivSessionAddProperty(s, "forceInsert", "true");
    kivSessionAddProperty(s, "roamInitiated", eq(roam, "true") ? "true" : "false");
  } else {
    kivSessionAddProperty(s, "cause", "redirect");
  }
  // Redirect properties from an earlier redirect are removed when this line has none, whereas the
  // real type and id keep their old values.
  if (props)
    kivSessionAddProperty(s, "redirectProps", props.get());
  else
    kivHashTableRemove(s->properties, "redirectProps");
  if (realType) kivSessionAddProperty(s, "realType", realType.get());
  if (realId) kivSessionAddProperty(s, "realId", realId.get());
  kivSessionDiscReq(ctx);

  // The texts are freed one by one before the list itself goes. currentServer can point into the
  // list, so it is cleared along with it.
  for (KivList* n = s->serverList; n; n = kivListNext(n)) free(kivListGetData(n));
  kivListDelete(s->serverList, 0);
  s->serverList = nullptr;
  s->currentServer = nullptr;
  // The address as sent, for the log: cut to its room, what is not
  // printable as '?'.
  std::snprintf(s->redirectIpa, sizeof s->redirectIpa, "%s", ipa ? ipa.get() : "");
  for (char* c = s->redirectIpa; *c; ++c)
    if (!zel::session_log_printable(static_cast<unsigned char>(*c))) *c = '?';
  // The new server: a hexadecimal address of the session's family. Without
  // a usable one the list stays empty and the search reports no server.
  unsigned char raw[16] = {};
  int family = s->family == AF_INET ? AF_INET : AF_INET6;
  char text[64] = "";
  if (hex_address(ipa.get(), family == AF_INET ? 4 : 16)) {
    kw_inet_xton(family, raw, ipa.get(), strlen(ipa.get()));
    kw_inet_ntop(family, raw, text, sizeof text);
  }
  if (text[0]) {
    kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "Adding server %s", text);
    s->serverList = kivListAdd(nullptr, strdup(text));
    s->currentServer = s->serverList;
  } else {
    kivLog(KIV_LOG_SESSION, KIV_LOG_ERROR, "redirectInf with an address the client cannot use (authipa=\"%s\")",
           s->redirectIpa);
  }
  kivSessionChangeState(ctx, REDIRECTING);
  kivSessionStopRender(ctx);
  zel::session_stop_queue_thread(ctx);
}

void process_control_smartcard(KivCtx* ctx, KivSession* s, const char* line) {
  Attr command = attr(line, "command");
  // A missing or unknown command gives 9 and falls through to the last line, as do the names other
  // than apduInf and cardReset: the session fails.
  int code = kivSessionGetSmartCardCommand(command.get());
  if (code == 0) {
    Attr tag = attr(line, "tag");
    if (!kivSessionProtocolCheck(line, KIV_ATTR_APDUTX, KIV_ATTR_END)) {
      kivSessionErrorReq(ctx, 6);
      kivSessionSetErrorState(ctx, FAILEDSESSION);
      return;
    }
    Attr apdu = attr(line, "APDUtx");
    char* response = nullptr;
    unsigned long r = zel::session_hotdesk_apdu(ctx, apdu.get(), &response);
    // A non-zero result is sent without response data; zero sends the response. free accepts null,
    // so an unset response needs no test.
    int sent = r ? kivSessionInfoSmartCardApdu(ctx, r, nullptr, tag.get())
                 : kivSessionInfoSmartCardApdu(ctx, 0, response, tag.get());
    free(response);
    if (!sent) kivSessionSetErrorState(ctx, FAILEDSESSION);
    return;
  }
  if (code == 1) {
    std::string atr, histLen, hs;
    if (!zel::session_hotdesk_reset(ctx, atr, histLen, hs)) {
      kivSessionSetErrorState(ctx, FAILEDSESSION);
      return;
    }
    // Stored as properties because the reply reads them from there, and a later insert sends them
    // again.
    kivSessionAddProperty(s, "atr", atr.c_str());
    kivSessionAddProperty(s, "atr.hist_len", histLen.c_str());
    kivSessionAddProperty(s, "atr.hs", hs.c_str());
    if (!kivSessionInfoSmartCardCardReset(ctx, 1)) kivSessionSetErrorState(ctx, FAILEDSESSION);
    return;
  }
  kivSessionSetErrorState(ctx, FAILEDSESSION);
}

}  // namespace

extern "C" {

// Handles one line per call. The result is 1 once a line was consumed, even if its handler failed,
// since failures go into the error state. Otherwise the reader's 0 or negative result is passed on
// and no activity time is recorded.
int kivSessionProcessRequest(KivCtx* ctx) {
  KivSession* s = kivClientGetSession(ctx);
  int r = zel::session_read_line(s);
  if (r != 1) return r;
  // Points into the shared request line, which is cleared at the end of this function, so handlers
  // copy whatever they keep.
  const char* line = kivStringGetStr(zel::session_request_line());
  std::string shown = zel::session_log_text(line);
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "kivSessionProcessRequest ---%s---", shown.c_str());
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "current tokenSeq = %d", s->tokenSeq);
  kivTimeNow(&s->lastActivity);
  s->lastActivityMono = zel::session_mono_seconds();
  int len = kivStringGetLength(zel::session_request_line());
  switch (kivSessionGetCommand(line)) {
    case KIV_MSG_CONNINF:
      // Collected before it is handled, so the server's line stands ahead of the client's reply in
      // the transcript.
      kivSessionClientAuthCollect(s, line, len);
      if (!kivSessionProcessConnInf(ctx, line)) kivSessionSetErrorState(ctx, FAILEDSESSION);
      break;
    case KIV_MSG_DISCINF: {
      Attr access = attr(line, "access");
      // The state changes before discRsp is built, because the reply carries it.
      kivSessionChangeState(ctx, DISCONNECTED);
      kivSessionStopRender(ctx);
      if (!kivSessionDiscRsp(ctx, access.get())) kivSessionSetErrorState(ctx, FAILEDSESSION);
      break;
    }
    case KIV_MSG_KEEPALIVEINF:
      if (!kivSessionKeepAliveRsp(ctx)) kivSessionSetErrorState(ctx, KEEPALIVEFAILED);
      break;
    case KIV_MSG_CONTROLINF:
      if (!kivSessionProcessControlInf(ctx, line)) kivSessionSetErrorState(ctx, FAILEDSESSION);
      break;
    case KIV_MSG_REDIRECTINF:
      kivSessionClientAuthCollect(s, line, len);
      process_redirect(ctx, s, line);
      break;
    case KIV_MSG_PROTOCOLERRORINF: kivSessionSetErrorState(ctx, PROTOCOLERROR); break;
    case KIV_MSG_KEEPALIVECNF:
      s->keepAliveOutstanding = 0;
      s->latency = int(zel::session_mono_usec() - s->checkTimeMono);
      break;
    case KIV_MSG_CONTROLSMARTCARD:
      kivSessionClientAuthCollect(s, line, len);
      process_control_smartcard(ctx, s, line);
      break;
    case KIV_MSG_CALLME:
      if (!kivSessionProcessCallme(ctx, line)) kivSessionSetErrorState(ctx, FAILEDSESSION);
      break;
    case KIV_MSG_KEYINF:
      kivSessionClientAuthCollect(s, line, len);
      process_key_inf(ctx, s, line);
      break;
    default:
      kivLog(KIV_LOG_SESSION, KIV_LOG_ERROR, "Unknown request \"%s\"", shown.c_str());
      kivSessionSetErrorState(ctx, UNKNOWNREQUEST);
      break;
  }
  zel::session_request_line_clear();
  return 1;
}

// For a line that names an access, the state becomes CONNECTED only after access, tokenSeq, server
// signature and key derivation have passed in that order. A result of 0 makes the caller set
// FAILEDSESSION; a stale line returns 1 and changes no state.
int kivSessionProcessConnInf(KivCtx* ctx, const char* line) {
  KivSession* s = kivClientGetSession(ctx);
  s->useRealPort = 1;
  Attr access = attr(line, "access");
  Attr useReal = attr(line, "useReal");
  // connRsp carries the client's signature: it is given once per attempt,
  // so that repeated connInf lines do not make the client sign at will.
  if (s->connRspSigned) {
    kivLog(KIV_LOG_SESSION, KIV_LOG_ERROR, "connInf repeated: no second signed connRsp");
    return 0;
  }
  if (!access) {
    s->connRspSigned = 1;
    return kivSessionConnRsp(ctx, nullptr);
  }
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "kivSessionProcessConnInf access=%s\n", access.get());
  if (strcmp(access.get(), "allowed") != 0) return 0;
  Attr token = attr(line, "tokenSeq");
  Attr type = attr(line, "keyType");
  if (!token || atoi(token.get()) != s->tokenSeq) return 1;  // stale
  if (eq(useReal, "false")) s->useRealPort = 0;
  kivSessionUpdateEncryptionState(s, line);
  if (type && key_type_usable(s, type.get())) {
    // A key type agreed earlier, as by keyInf, is kept. A different one is only logged, and the
    // signature is checked with the stored type.
    if (!s->keyType) {
      s->keyType = strdup(type.get());
    } else if (strcmp(s->keyType, type.get()) != 0) {
      kivLog(KIV_LOG_SESSION, KIV_LOG_WARNING, "kivSessionProcessConnInf mismatched key. Got %s, expected %s",
             type.get(), s->keyType);
    }
  }
  if (!check_server_signature(s, line)) {
    server_auth_failed(s);
    kivSessionSetErrorState(ctx, SERVERAUTHFAILED);
    kivSessionDiscReq(ctx);
    zel::session_wait_for_event(s, zel::kSessionAuthFailedHoldSeconds * 1000);
    // Returning 0 here would make the caller replace SERVERAUTHFAILED with FAILEDSESSION.
    return 1;
  }
  if (!derive_if_ready(s)) {
    zel::session_set_crypt_enable(0);
    return 0;
  }
  if (s->encState == 2) {
    int bits = 0;
    // Bit 1 stands for up, bit 2 for down. Only the name "none" leaves a direction out; an unset
    // name sets its bit. "none" up with a cipher down gives 2, ciphers both ways give 3.
    if (!encUpType || strcmp(encUpType, "none") != 0) bits |= 1;
    if (!encDownType || strcmp(encDownType, "none") != 0) bits |= 2;
    zel::session_set_crypt_enable(bits);
    kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "kivSessionProcessConnInf Using crypto\n");
  } else {
    zel::session_set_crypt_enable(0);
  }
  kivSessionChangeState(ctx, CONNECTED);
  // Opened before connRsp, because that line tells the server the port chosen here.
  open_render_circuit(ctx, s);
  zel::session_wait_for_event(s, 2000);
  s->connRspSigned = 1;
  // Marked before the line is sent, so the port is no longer pending when the server learns it.
  if (KivNet* net = kivClientGetNet(ctx)) zel::net_port_announced(net);
  return kivSessionConnRsp(ctx, access.get());
}

// No command is carried out: altdisp is answered with FAIL, others with an error text. The reply
// text is cut at 255 characters.
int kivSessionProcessControlInf(KivCtx* ctx, const char* line) {
  Attr command = attr(line, "command");
  Attr tag = attr(line, "tag");
  char text[256];
  if (!command)
    snprintf(text, sizeof text, "error=no command specified");
  else if (strcmp(command.get(), "altdisp") == 0)
    snprintf(text, sizeof text, "tag=%s result=FAIL", tag ? tag.get() : "");
  else
    snprintf(text, sizeof text, "error=unknown command: %s", command.get());
  return kivSessionControlRsp(ctx, text);
}

int kivSessionProcessCallme(KivCtx* ctx, const char* line) {
  KivSession* s = kivClientGetSession(ctx);
  Attr port = attr(line, "port");
  if (!port) {
    kivLog(KIV_LOG_SESSION, KIV_LOG_ERROR, "Callme does not specify a port number");
    return 0;
  }
  char* end = nullptr;
  long pn = strtol(port.get(), &end, 10);
  // The whole value must be a number from 1 to 65535: "70x" leaves an x behind and is refused, as
  // are an empty value and 0.
  if (end == port.get() || *end || pn < 1 || pn > 65535) {
    kivLog(KIV_LOG_SESSION, KIV_LOG_ERROR, "Callme names no usable port");
    return 0;
  }
  Attr ip = attr(line, "ip");
  sockaddr_storage peer{};
  if (s->family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&peer);
    a->sin_family = AF_INET;
    a->sin_port = htons(uint16_t(pn));
    unsigned char raw[4] = {};
    if (ip && hex_address(ip.get(), 4)) kw_inet_xton(AF_INET, raw, ip.get(), strlen(ip.get()));
    // raw stays zero when ip is missing or not a usable address, and zero stands for the session
    // server. "callme port=5000" therefore names that server at port 5000. The IPv6 branch follows
    // the same rule with 16 bytes.
    if (!ip || !memcmp(raw, "\0\0\0\0", 4))
      a->sin_addr = reinterpret_cast<sockaddr_in*>(&s->remoteAddr)->sin_addr;
    else
      memcpy(&a->sin_addr, raw, 4);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&peer);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(uint16_t(pn));
    unsigned char raw[16] = {};
    if (ip && hex_address(ip.get(), 16)) kw_inet_xton(AF_INET6, raw, ip.get(), strlen(ip.get()));
    static const unsigned char zero16[16] = {};
    if (!ip || !memcmp(raw, zero16, 16))
      a->sin6_addr = reinterpret_cast<sockaddr_in6*>(&s->remoteAddr)->sin6_addr;
    else
      memcpy(&a->sin6_addr, raw, 16);
  }
  zel::session_add_peer(ctx, reinterpret_cast<sockaddr*>(&peer));
  return 1;
}

}  // extern "C"
