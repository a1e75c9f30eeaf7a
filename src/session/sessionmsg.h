// The session text protocol: message and attribute names, reading a request
// line, taking attributes out of it, and building every client message.
#pragma once

#include "base/kstring.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KivCtx;
struct KivSession;

// Message codes (index into kivSessionCommandStrings).
enum {
  KIV_MSG_INFOREQ = 0, KIV_MSG_DISCREQ, KIV_MSG_KEEPALIVEREQ, KIV_MSG_PROTOCOLERRORREQ, KIV_MSG_CONNRSP,
  KIV_MSG_DISCRSP, KIV_MSG_KEEPALIVERSP, KIV_MSG_CONTROLRSP, KIV_MSG_INFOSMARTCARD, KIV_MSG_SERVERQ,
  KIV_MSG_CONNINF, KIV_MSG_DISCINF, KIV_MSG_KEEPALIVEINF, KIV_MSG_CONTROLINF, KIV_MSG_REDIRECTINF,
  KIV_MSG_PROTOCOLERRORINF, KIV_MSG_KEEPALIVECNF, KIV_MSG_CONTROLSMARTCARD, KIV_MSG_SERVERR, KIV_MSG_CALLME,
  KIV_MSG_SESSIONREQ, KIV_MSG_KEYINF, KIV_MSG_KEYRSP, KIV_MSG_UNKNOWN
};

// Attribute codes (index into kivSessionAttributeStrings); 51 ends a list.
enum {
  KIV_ATTR_CAUSE = 0, KIV_ATTR_TYPE, KIV_ATTR_ID, KIV_ATTR_NAMESPACE, KIV_ATTR_TN, KIV_ATTR_HW, KIV_ATTR_FW,
  KIV_ATTR_SN, KIV_ATTR_LATENCY, KIV_ATTR_STARTRES, KIV_ATTR_INITSTATE, KIV_ATTR_STATE, KIV_ATTR_TOKENSEQ,
  KIV_ATTR_PN, KIV_ATTR_BYTECOUNT, KIV_ATTR_CONNTIME, KIV_ATTR_IDLETIME, KIV_ATTR_LOSSCOUNT,
  KIV_ATTR_PKTCOUNT, KIV_ATTR_REALIP, KIV_ATTR_CLIENTRAND, KIV_ATTR_CLIENTDH, KIV_ATTR_MTU,
  KIV_ATTR_REALTYPE, KIV_ATTR_REALID, KIV_ATTR_REDIRECTPROPS, KIV_ATTR_FIRSTSERVER, KIV_ATTR_EVENT,
  KIV_ATTR_ACCESS, KIV_ATTR_USEREAL, KIV_ATTR_ENCUPTYPE, KIV_ATTR_ENCDOWNTYPE, KIV_ATTR_SERVERRAND,
  KIV_ATTR_SERVERDH, KIV_ATTR_AUTHIPA, KIV_ATTR_AUTHPORT, KIV_ATTR_SW, KIV_ATTR_ENCRYPTED,
  KIV_ATTR_AUTHENTICATED, KIV_ATTR_KEYTYPES, KIV_ATTR_KEYTYPE, KIV_ATTR_CLIENTKEY,
  KIV_ATTR_CLIENTSIGNATURE, KIV_ATTR_ATR, KIV_ATTR_ATR_HIST_LEN, KIV_ATTR_ATR_HS, KIV_ATTR_FORCEINSERT,
  KIV_ATTR_ROAMINITIATED, KIV_ATTR_APDUTX, KIV_ATTR_APDURX, KIV_ATTR_SCHD, KIV_ATTR_END
};

extern const char* kivSessionCommandStrings[];
extern const char* kivSessionAttributeStrings[];
extern const char* kivSmartCardCommandStrings[];

int kivSessionGetCommand(const char* line);
char* kivSessionGetAttribute(const char* line, const char* key);
int kivSessionProtocolCheck(const char* line, int code, ...);
int kivSessionGetSmartCardCommand(const char* name);
void kivSessionAddAttribute(struct KivCtx* ctx, KivString* line, int code);

int kivSessionSessionReq(struct KivCtx* ctx, int kind, const char* cause);
int kivSessionDiscReq(struct KivCtx* ctx);
int kivSessionKeepAliveReq(struct KivCtx* ctx);
int kivSessionErrorReq(struct KivCtx* ctx, int index);
int kivSessionConnRsp(struct KivCtx* ctx, const char* access);
int kivSessionDiscRsp(struct KivCtx* ctx, const char* access);
int kivSessionKeepAliveRsp(struct KivCtx* ctx);
int kivSessionControlRsp(struct KivCtx* ctx, const char* text);
int kivSessionInfoSmartCardApdu(struct KivCtx* ctx, unsigned long result, const char* rx, const char* tag);
int kivSessionInfoSmartCardCardReset(struct KivCtx* ctx, int ok);
int kivSessionInfoSmartCardCardProto(struct KivCtx* ctx, int ok);
int kivSessionKeyRsp(struct KivCtx* ctx, const char* extra);
int kivSessionInfoReq(struct KivCtx* ctx, const char* event, const char* cause);

#ifdef __cplusplus
}  // extern "C"

namespace zel {
// Reads one request line into the process-wide request line. Returns 1 with a
// complete line (ending in '\n'), else the channel read's result (0 closed,
// negative error or time-out). A line longer than the limit is refused with
// EMSGSIZE; after one receive the call returns EAGAIN rather than spin on a
// server that sends bytes without a newline.
int session_read_line(struct KivSession* session);
KivString* session_request_line();
void session_request_line_clear();
}  // namespace zel
#endif
