// Session messages: name tables, attribute extraction, the request-line
// reader and the builders of every client message.
#include "session/sessionmsg.h"

#include <errno.h>
#include <netinet/in.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/inet.h"
#include "base/log.h"
#include "client/client.h"
#include "session/sessionhooks.h"
#include "session/session.h"
#include "session/sessionauth.h"
#include "session/sessionchannel.h"
#include "session/sessionlog.h"

extern "C" {

// Indexed by the KIV_MSG_ codes, so both lists must keep the same order. The names take indexes 0
// to 22; the closing null sits at 23, the value of KIV_MSG_UNKNOWN.
const char* kivSessionCommandStrings[] = {
    "infoReq",   "discReq",          "keepAliveReq", "protocolErrorReq", "connRsp",
    "discRsp",   "keepAliveRsp",     "controlRsp",   "infoSmartCard",    "serverQ",
    "connInf",   "discInf",          "keepAliveInf", "controlInf",       "redirectInf",
    "protocolErrorInf", "keepAliveCnf", "controlSmartCard", "serverR",   "callme",
    "sessionReq", "keyInf",          "keyRsp",       nullptr,
};

// Indexed by the KIV_ATTR_ codes, with the closing null at KIV_ATTR_END (51). Codes without a case
// in kivSessionAddAttribute also use the name to look up the session property, so renaming an
// entry changes both the wire and the lookup.
const char* kivSessionAttributeStrings[] = {
    "cause",       "type",         "id",          "namespace",   "tn",          "hw",
    "fw",          "sn",           "latency",     "startRes",    "initState",   "state",
    "tokenSeq",    "pn",           "byteCount",   "connTime",    "idleTime",    "lossCount",
    "pktCount",    "realIP",       "clientRand",  "clientDH",    "MTU",         "realType",
    "realId",      "redirectProps", "firstServer", "event",      "access",      "useReal",
    "encUpType",   "encDownType",  "serverRand",  "serverDH",    "authipa",     "authport",
    "sw",          "encrypted",    "authenticated", "keyTypes",  "keyType",     "clientKey",
    "clientSignature", "atr",      "atr.hist_len", "atr.hs",     "forceInsert", "roamInitiated",
    "APDUtx",      "APDUrx",       "SCHD",        nullptr,
};

// The position is the command code, 0 to 8. process_control_smartcard compares with 0 and 1 as
// plain numbers, and 9 means no match, so a longer table needs a new value for that.
const char* kivSmartCardCommandStrings[] = {
    "apduInf", "cardReset", "load", "dispsha1", "kivdisp", "catc_uht", "cardProto", "cardPTS", "cardBaud", nullptr,
};

static const char* const kErrorCauses[] = {
    "connError", "discError", "keepAliveError", "controlError", "redirectError", "protocolErrorError",
    "controlSmartCardError",
};

// Compares the start of the line with each name. A space or newline must follow the name, so
// "keyInf tokenSeq=3" gives 21 while "keyInfo x" gives KIV_MSG_UNKNOWN.
int kivSessionGetCommand(const char* line) {
  if (!line) return KIV_MSG_UNKNOWN;
  size_t len = strlen(line);
  for (int i = 0; kivSessionCommandStrings[i]; i++) {
    const char* name = kivSessionCommandStrings[i];
    size_t n = strlen(name);
    if (n < len && strncmp(line, name, n) == 0 && (line[n] == ' ' || line[n] == '\n')) return i;
  }
  return KIV_MSG_UNKNOWN;
}

// Returns a malloc'd copy of the value, which the caller frees, or null when the key is not found.
// m counts the key characters matched so far; once all have matched, the next character must be
// '=' or the count starts again. In "connInf pn=7009" the key "pn" brings m to 2, '=' follows, and
// "7009" is copied.
char* kivSessionGetAttribute(const char* line, const char* key) {
  if (!line || !*line || !key) return nullptr;
  size_t klen = strlen(key), m = 0;
  for (const char* p = line; *p; ++p) {
    if (m < klen) {
      m = (*p == key[m]) ? m + 1 : 0;
      continue;
    }
    if (*p != '=') {
      m = 0;
      continue;
    }
    const char* v = p + 1;
    // The value ends at a space or newline, so it can hold neither. A key with nothing after '='
    // gives an empty string, not null.
    size_t n = strcspn(v, " \n");
    char* out = static_cast<char*>(malloc(n + 1));
    memcpy(out, v, n);
    out[n] = 0;
    return out;
  }
  return nullptr;
}

// Goes on after a missing attribute, so that further gaps are logged too. The argument list must
// end with KIV_ATTR_END, which stops the reading of arguments. An empty value counts as present.
int kivSessionProtocolCheck(const char* line, int code, ...) {
  int ok = 1;
  va_list ap;
  va_start(ap, code);
  for (int c = code; c != KIV_ATTR_END; c = va_arg(ap, int)) {
    if (c < 0 || c > KIV_ATTR_END) break;
    char* v = kivSessionGetAttribute(line, kivSessionAttributeStrings[c]);
    if (!v) {
      ok = 0;
      std::string shown = zel::session_log_text(line ? line : "");
      kivLog(KIV_LOG_SESSION, KIV_LOG_CRITICAL,
             "Protocol error: Command \"%s\" should contain the attribute \"%s\" and doesn't.", shown.c_str(),
             kivSessionAttributeStrings[c]);
    }
    free(v);
  }
  va_end(ap);
  return ok;
}

int kivSessionGetSmartCardCommand(const char* name) {
  if (!name) return 9;
  for (int i = 0; kivSmartCardCommandStrings[i]; i++)
    if (strcmp(name, kivSmartCardCommandStrings[i]) == 0) return i;
  return 9;
}

// A null value still writes the name and '=', so the attribute is present but empty.
static void append_group(KivString* line, const char* name, const char* value) {
  kivStringAppend(line, " ");
  kivStringAppend(line, name);
  kivStringAppend(line, "=");
  kivStringAppend(line, value ? value : "");
}

// Appends one attribute with its current value. Cases that break have put a number into num for
// the last line to append; the others append for themselves and return. Codes without a case take
// the property of the same name, empty if unset.
void kivSessionAddAttribute(KivCtx* ctx, KivString* line, int code) {
  KivSession* s = kivClientGetSession(ctx);
  if (code < 0 || code >= KIV_ATTR_END) return;
  const char* name = kivSessionAttributeStrings[code];
  char num[64];
  switch (code) {
    case KIV_ATTR_ID:
    case KIV_ATTR_SN: {
      const char* prop = kivSessionGetProperty(s, name);
      if (prop) {
        append_group(line, name, prop);
      } else {
        // Without a stored property, id and sn both fall back to the MD5 id.
        char* id = kivSessionGetMD5Id(s, 0);
        append_group(line, name, id);
        free(id);
      }
      return;
    }
    case KIV_ATTR_LATENCY: snprintf(num, sizeof num, "%d", s->latency); break;
    case KIV_ATTR_STARTRES: append_group(line, name, kivSessionGetStartRes(s)); return;
    case KIV_ATTR_STATE: append_group(line, name, kivSessionGetStateString(s)); return;
    case KIV_ATTR_TOKENSEQ: snprintf(num, sizeof num, "%d", s->tokenSeq); break;
    case KIV_ATTR_PN: snprintf(num, sizeof num, "%d", kivSessionGetRenderPort(s)); break;
    case KIV_ATTR_BYTECOUNT:
    case KIV_ATTR_PKTCOUNT:
    case KIV_ATTR_LOSSCOUNT: {
      zel::SessionNetCounts n = zel::session_net_counts(ctx);
      if (code == KIV_ATTR_BYTECOUNT)
        snprintf(num, sizeof num, "%u", n.bytes);
      else
        snprintf(num, sizeof num, "%d", code == KIV_ATTR_PKTCOUNT ? n.packets : n.losses);
      break;
    }
    case KIV_ATTR_CONNTIME: {
      KivTime now;
      kivTimeNow(&now);
      // Zero until the session first connects.
      const bool connected = s->connectionTime.seconds || s->connectionTime.milliseconds;
      int32_t ms = connected ? kivTimeDiff(&now, &s->connectionTime) : 0;
      if (ms < 0) ms = 0;
      snprintf(num, sizeof num, "%d.%d", ms / 1000, ms % 1000);
      break;
    }
    case KIV_ATTR_REALIP: {
      if (s->fd == -1) return;  // no session socket: no group at all
      char text[64] = "";
      if (s->localAddr.ss_family == AF_INET6)
        kw_inet_ntox(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&s->localAddr)->sin6_addr, text, sizeof text);
      else
        kw_inet_ntox(AF_INET, &reinterpret_cast<sockaddr_in*>(&s->localAddr)->sin_addr, text, sizeof text);
      append_group(line, name, text);
      return;
    }
    case KIV_ATTR_CLIENTRAND: append_group(line, name, kivSessionGetClientRand()); return;
    case KIV_ATTR_CLIENTDH: append_group(line, name, kivSessionGetClientDH()); return;
    case KIV_ATTR_MTU: append_group(line, name, kivSessionGetMtu(s)); return;
    case KIV_ATTR_FIRSTSERVER: append_group(line, name, s->firstServer); return;
    case KIV_ATTR_KEYTYPES: append_group(line, name, kivSessionGetKeyTypes(s)); return;
    case KIV_ATTR_KEYTYPE: append_group(line, name, s->keyType); return;
    case KIV_ATTR_CLIENTKEY: {
      char* key = kivSessionGetPublicKey(s);
      append_group(line, name, key);
      free(key);
      return;
    }
    default: append_group(line, name, kivSessionGetProperty(s, name)); return;
  }
  append_group(line, name, num);
}

}  // extern "C"

namespace {

KivSession* session_of(KivCtx* ctx) { return kivClientGetSession(ctx); }

// A line under construction: "name _=1" followed by groups.
struct Line {
  // Groups reach the wire in the order of the chained calls, and the destructor frees s when the
  // message function returns. Apart from send_signed, nothing here ends the line, so a message
  // adds its own newline through text.
  KivCtx* ctx;
  KivString* s;
  Line(KivCtx* c, const char* name) : ctx(c), s(kivStringNew(name)) { kivStringAppend(s, " _=1"); }
  ~Line() { kivStringDelete(s); }
  Line& add(std::initializer_list<int> codes) {
    for (int c : codes) kivSessionAddAttribute(ctx, s, c);
    return *this;
  }
  // The group only when the property of that name holds a value.
  Line& add_if_set(std::initializer_list<int> codes) {
    for (int c : codes)
      if (kivSessionGetProperty(session_of(ctx), kivSessionAttributeStrings[c])) kivSessionAddAttribute(ctx, s, c);
    return *this;
  }
  Line& group(const char* name, const char* value) {
    append_group(s, name, value);
    return *this;
  }
  Line& text(const char* t) {
    kivStringAppend(s, t);
    return *this;
  }
  // Feeds the line into the transcript.
  Line& collect() {
    // Callers other than send_signed add the newline first, so that the transcript holds the same
    // bytes as the wire.
    kivSessionClientAuthCollect(session_of(ctx), kivStringGetStr(s), kivStringGetLength(s));
    return *this;
  }
  int send() {
    int n = kivSessionChannelWriteString(session_of(ctx)->channel, kivStringGetStr(s));
    return n > 0 ? 1 : 0;
  }
  // The two signed messages: the line so far (ending in the space before the
  // signature) enters the transcript, then the signature group is appended
  // (and collected) or, without a key, the line is just ended.
  int send_signed() {
    collect();
    if (!kivSessionClientAuthAddClientSignature(session_of(ctx), s)) kivStringAppend(s, "\n");
    return send();
  }
};

void cause_group(KivCtx* ctx, Line& l, const char* cause) {
  // An explicit cause wins over the stored property; with neither, the group is left out instead
  // of being written empty.
  const char* c = cause ? cause : kivSessionGetProperty(session_of(ctx), "cause");
  if (c) l.group("cause", c);
}

}  // namespace

extern "C" {

// Kind 0 is an insert, which starts a new authentication: transcript and encryption state are
// reset before the line is filled, so this line is the first one collected. Other kinds skip the
// reset and the attributes in that block and extend the current transcript.
int kivSessionSessionReq(KivCtx* ctx, int kind, const char* cause) {
  KivSession* s = session_of(ctx);
  Line l(ctx, "sessionReq");
  if (kind == 0) {
    kivSessionClientAuthReset(s);
    kivSessionResetAuthEncState(s);
    l.add({KIV_ATTR_REALIP, KIV_ATTR_TOKENSEQ, KIV_ATTR_MTU, KIV_ATTR_STARTRES, KIV_ATTR_CLIENTRAND,
           KIV_ATTR_FIRSTSERVER});
    l.add_if_set({KIV_ATTR_INITSTATE, KIV_ATTR_REALTYPE, KIV_ATTR_REALID, KIV_ATTR_REDIRECTPROPS,
                  KIV_ATTR_FORCEINSERT, KIV_ATTR_ROAMINITIATED});
    if (s->clientAuth) l.add({KIV_ATTR_KEYTYPES});
    cause_group(ctx, l, cause);
    l.add_if_set({KIV_ATTR_ATR, KIV_ATTR_ATR_HIST_LEN, KIV_ATTR_ATR_HS});
  }
  l.group("event", kind == 0 ? "insert" : kind == 1 ? "remove" : "unknown");
  l.add({KIV_ATTR_ID, KIV_ATTR_SW, KIV_ATTR_HW, KIV_ATTR_TYPE, KIV_ATTR_NAMESPACE, KIV_ATTR_PN, KIV_ATTR_SN,
         KIV_ATTR_SCHD, KIV_ATTR_STATE});
  l.text("\n").collect();
  return l.send();
}

// The cause is read from the "cause" property, so a caller stores it first, as process_redirect
// does. When unset it is written empty, unlike in cause_group.
int kivSessionDiscReq(KivCtx* ctx) {
  Line l(ctx, "discReq");
  l.add({KIV_ATTR_CAUSE, KIV_ATTR_SW, KIV_ATTR_HW, KIV_ATTR_PN, KIV_ATTR_SN, KIV_ATTR_SCHD, KIV_ATTR_NAMESPACE,
         KIV_ATTR_STATE, KIV_ATTR_TYPE})
      .text("\n");
  return l.send();
}

int kivSessionKeepAliveReq(KivCtx* ctx) {
  Line l(ctx, "keepAliveReq");
  l.add({KIV_ATTR_SW, KIV_ATTR_NAMESPACE, KIV_ATTR_HW, KIV_ATTR_PN, KIV_ATTR_SN, KIV_ATTR_SCHD, KIV_ATTR_STATE});
  if (session_of(ctx)->state == CONNECTED)
    l.add({KIV_ATTR_LATENCY, KIV_ATTR_BYTECOUNT, KIV_ATTR_PKTCOUNT, KIV_ATTR_LOSSCOUNT, KIV_ATTR_CONNTIME});
  l.text("\n");
  return l.send();
}

int kivSessionErrorReq(KivCtx* ctx, int index) {
  Line l(ctx, "protocolErrorReq");
  l.add({KIV_ATTR_SW, KIV_ATTR_HW, KIV_ATTR_PN, KIV_ATTR_SN, KIV_ATTR_SCHD, KIV_ATTR_NAMESPACE});
  // Index 6 gives "controlSmartCardError"; a number outside the table gives "unknown" instead of
  // reading past it.
  l.group("cause", index >= 0 && index <= 6 ? kErrorCauses[index] : "unknown").text("\n");
  return l.send();
}

// The pn group takes the render port, so a circuit the server is to use must be open before this
// call. The final space separates the last group from the signature.
int kivSessionConnRsp(KivCtx* ctx, const char* access) {
  Line l(ctx, "connRsp");
  l.group("access", access);
  l.add({KIV_ATTR_HW, KIV_ATTR_SN, KIV_ATTR_SCHD, KIV_ATTR_NAMESPACE, KIV_ATTR_PN, KIV_ATTR_TOKENSEQ,
         KIV_ATTR_STATE, KIV_ATTR_CLIENTDH, KIV_ATTR_KEYTYPE})
      .text(" ");
  return l.send_signed();
}

int kivSessionDiscRsp(KivCtx* ctx, const char*) {
  Line l(ctx, "discRsp");
  l.add({KIV_ATTR_STATE, KIV_ATTR_NAMESPACE, KIV_ATTR_SN, KIV_ATTR_SCHD, KIV_ATTR_PN, KIV_ATTR_HW}).text("\n");
  return l.send();
}

int kivSessionKeepAliveRsp(KivCtx* ctx) {
  Line l(ctx, "keepAliveRsp");
  l.add({KIV_ATTR_STATE, KIV_ATTR_SW, KIV_ATTR_HW, KIV_ATTR_PN, KIV_ATTR_SN, KIV_ATTR_SCHD, KIV_ATTR_NAMESPACE})
      .text("\n");
  return l.send();
}

int kivSessionControlRsp(KivCtx* ctx, const char* text) {
  Line l(ctx, "controlRsp");
  l.add({KIV_ATTR_SW, KIV_ATTR_HW, KIV_ATTR_PN, KIV_ATTR_SN, KIV_ATTR_SCHD, KIV_ATTR_NAMESPACE});
  // The text goes in as it stands, so it must hold no newline, which would end the line early.
  l.text(" ").text(text ? text : "").text("\n");
  return l.send();
}

// The result is written as upper-case hexadecimal without a prefix: 0x80100001 becomes
// APDUres=80100001, and success becomes APDUres=0. Response and tag are left out when null or
// empty.
int kivSessionInfoSmartCardApdu(KivCtx* ctx, unsigned long result, const char* rx, const char* tag) {
  Line l(ctx, "infoSmartCard");
  l.add({KIV_ATTR_SW, KIV_ATTR_HW, KIV_ATTR_PN, KIV_ATTR_SN, KIV_ATTR_SCHD, KIV_ATTR_NAMESPACE});
  if (rx && *rx) l.group("APDUrx", rx);
  char res[32];
  snprintf(res, sizeof res, "%lX", result);
  l.group("APDUres", res);
  if (tag && *tag) l.group("tag", tag);
  l.text("\n").collect();
  return l.send();
}

int kivSessionInfoSmartCardCardReset(KivCtx* ctx, int ok) {
  Line l(ctx, "infoSmartCard");
  l.group("reset_result", ok ? "1" : "0");
  l.add({KIV_ATTR_SW, KIV_ATTR_HW, KIV_ATTR_PN, KIV_ATTR_SN, KIV_ATTR_SCHD, KIV_ATTR_NAMESPACE});
  // Read from the properties, so the caller stores the new card's values before asking for this
  // message.
  l.add_if_set({KIV_ATTR_ATR, KIV_ATTR_ATR_HIST_LEN, KIV_ATTR_ATR_HS}).text("\n").collect();
  return l.send();
}

int kivSessionInfoSmartCardCardProto(KivCtx* ctx, int ok) {
  Line l(ctx, "infoSmartCard");
  l.group("cardProto_result", ok ? "1" : "0");
  l.add({KIV_ATTR_SW, KIV_ATTR_HW, KIV_ATTR_PN, KIV_ATTR_SN, KIV_ATTR_SCHD, KIV_ATTR_NAMESPACE})
      .text("\n")
      .collect();
  return l.send();
}

// extra is added before send_signed, which makes it part of the signed text.
int kivSessionKeyRsp(KivCtx* ctx, const char* extra) {
  Line l(ctx, "keyRsp");
  l.add({KIV_ATTR_TOKENSEQ, KIV_ATTR_CLIENTKEY, KIV_ATTR_KEYTYPE, KIV_ATTR_SN, KIV_ATTR_SCHD, KIV_ATTR_NAMESPACE,
         KIV_ATTR_CLIENTDH});
  if (extra) l.text(" ").text(extra);
  l.text(" ");
  return l.send_signed();
}

int kivSessionInfoReq(KivCtx* ctx, const char* event, const char* cause) {
  KivSession* s = session_of(ctx);
  // Must come before the line is collected below, or the reset would drop it from the new
  // transcript.
  if (event && strcmp(event, "insert") == 0) kivSessionClientAuthReset(s);
  Line l(ctx, "infoReq");
  l.group("event", event);
  cause_group(ctx, l, cause);
  l.add({KIV_ATTR_NAMESPACE, KIV_ATTR_TYPE, KIV_ATTR_ID, KIV_ATTR_STATE, KIV_ATTR_REALIP, KIV_ATTR_TOKENSEQ,
         KIV_ATTR_HW, KIV_ATTR_FW, KIV_ATTR_SN, KIV_ATTR_MTU, KIV_ATTR_STARTRES, KIV_ATTR_CLIENTRAND,
         KIV_ATTR_REALTYPE, KIV_ATTR_REALID, KIV_ATTR_REDIRECTPROPS, KIV_ATTR_FIRSTSERVER});
  l.add_if_set({KIV_ATTR_INITSTATE, KIV_ATTR_ATR, KIV_ATTR_ATR_HIST_LEN, KIV_ATTR_ATR_HS});
  l.add({KIV_ATTR_KEYTYPES}).text("\n").collect();
  return l.send();
}

}  // extern "C"

namespace zel {

namespace {
// Keeps a partial line between calls of session_read_line, and a complete one until it is cleared.
// Being process-wide, it serves one session at a time.
KivString* g_request_line;
}

KivString* session_request_line() {
  if (!g_request_line) g_request_line = kivStringNew(nullptr);
  return g_request_line;
}

void session_request_line_clear() {
  if (g_request_line) {
    // Length and first byte are both reset, so the line is empty for readers of either.
    kivStringTruncate(g_request_line, 0);
    kivStringGetStr(g_request_line)[0] = 0;
  }
}

// Gathers characters until the line ends in a newline. If a receive brings 5 bytes without one,
// they are moved into the line, the next pass returns -1 with EAGAIN, and the following call goes
// on from there. A complete line still in the buffer is returned at once, so the caller clears it
// before asking for the next.
int session_read_line(KivSession* session) {
  KivString* line = session_request_line();
  KivSessionChannel* c = session->channel;
  bool received = false;
  for (;;) {
    int len = kivStringGetLength(line);
    if (len > 0 && kivStringGetStr(line)[len - 1] == '\n') return 1;
    if (len >= kMaxRequestLine) {
      kivLog(KIV_LOG_SESSION, KIV_LOG_ERROR, "Request line longer than %d bytes refused", kMaxRequestLine);
      session_request_line_clear();
      kivSessionSetLastError(session, EMSGSIZE);
      return -1;
    }
    // One receive per call: a server that streams bytes without a newline
    // must not keep the session thread from its stop and keep-alive checks.
    if (c && c->readPos >= kivStringGetLength(c->buffer)) {
      if (received) {
        kivSessionSetLastError(session, EAGAIN);
        return -1;
      }
      received = true;
    }
    int r = kivSessionChannelReadChar(session, line);
    // A negative result keeps the partial line, so a time-out in mid-line loses nothing.
    if (r != 1) {
      if (r == 0) session_request_line_clear();  // the channel closed: the partial line is gone
      return r;
    }
  }
}

}  // namespace zel
