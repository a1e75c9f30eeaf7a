// The smart-card bus, protocol version 2: requests of command 0x8200 on a
// reader's service connection are acknowledged at once and served by the
// reader's bus worker, which answers in the request packet.
//
// Payload: block 1 at offset 0, a NUL-terminated key=value text; block 2 at
// offset rfu up to the end of the payload. Every offset and length of a
// request is checked against the payload it came in.
#include "rdd/scbus_v2.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "rdd/kvlist.h"
#include "rdd/rdd_sc.h"

#define SLOG(...) kivLog(KIV_LOG_SMARTCARD, KIV_LOG_INFO, __VA_ARGS__)

namespace {

using zel::KivLock;

const char* const kCommands[] = {"control", "apdu", "get_capabilities", "set_capabilities", "cancel"};
const char* const kSubcommands[] = {"card_reset", "card_baud", "card_pps", "card_protocol", "deallocate"};

const char* command_name(int code) { return code >= 0 && code < 5 ? kCommands[code] : "unknown"; }

// Capability tags and the PC/SC attributes they stand for.
bool attribute_of(int tag, uint32_t* id) {
  switch (tag) {
    case 0x100: case 0x101: case 0x102: case 0x103: *id = 0x10000u | uint32_t(tag); return true;
    case 0x110: *id = 0x20110; return true;
    case 0x121: case 0x122: case 0x123: case 0x124: case 0x125: *id = 0x30000u | uint32_t(tag); return true;
    case 0x131: *id = 0x40131; return true;
    case 0x150: *id = 0x60150; return true;
    case 0x180: case 0x181: case 0x182: case 0x183: case 0x184: *id = uint32_t(tag); return true;
    case 0x300: case 0x301: case 0x303: case 0x304: *id = 0x90000u | uint32_t(tag); return true;
    default: break;
  }
  if (tag >= 0x201 && tag <= 0x20B) {
    *id = 0x80000u | uint32_t(tag);
    return true;
  }
  return false;
}

// The first text of a payload: its length without the NUL, or -1 when no NUL
// lies inside the payload.
int block1_length(const rdd_pkt* p) {
  if (!p || !p->payload || p->payload_len <= 0) return -1;
  const void* nul = std::memchr(p->payload, 0, size_t(p->payload_len));
  return nul ? int(static_cast<const uint8_t*>(nul) - p->payload) : -1;
}

// A decimal number of block 1 (a value of 32 characters or more is missing).
bool number(KvPairs* l, const char* key, int min, int* out) {
  char v[32];
  int len = 0;
  if (!kvGetValue(l, key, v, sizeof v, &len)) return false;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(v, &end, 10);
  if (end == v || errno || n < min) return false;
  *out = int(n & 0xFFFF);
  return true;
}

void set_payload(rdd_pkt* p, const std::string& bytes) {
  std::free(p->payload);
  p->payload = static_cast<uint8_t*>(std::malloc(bytes.size() + 1));
  std::memcpy(p->payload, bytes.data(), bytes.size());
  p->payload[bytes.size()] = 0;
  p->payload_len = int32_t(bytes.size());
}

// A response packet: its text head (with its terminating zero) and the data
// after it; the header's sizes follow.
void set_response(rdd_pkt* p, const std::string& head, const std::string& data) {
  std::string payload = head;
  payload.push_back('\0');
  payload += data;
  set_payload(p, payload);
  p->hdr->rfu = uint16_t(head.size() + 1);
  p->hdr->val = uint16_t(payload.size());
  p->hdr->packet_len = uint16_t(payload.size() + KW_HEADER_SIZE);
}

// The common form of an acknowledgement ("cmd") and a response ("resp").
std::string block_text(const char* kind, int cmd, int sub, int seq, int parts, int size, const char* iostat) {
  char b[256];
  std::string s;
  std::snprintf(b, sizeof b, "%s=%s ", kind, command_name(cmd));
  s += b;
  if (sub >= 0 && sub < 5) {
    std::snprintf(b, sizeof b, "%s=%s ", "subcmd", kSubcommands[sub]);
    s += b;
  }
  std::snprintf(b, sizeof b, "%s=%06d %s=%06d %s=%06d %s=%s ", "seqnbr", seq, "total_parts", parts, "total_size", size,
                "iostat", iostat);
  s += b;
  return s;
}

std::string ack_text(int cmd, int sub, int seq, int parts, int size, const char* iostat) {
  return block_text("cmd", cmd, sub, seq, parts, size, iostat);
}

std::string resp_text(int cmd, int sub, int seq, int parts, int size, const char* iostat, uint32_t status) {
  std::string s = block_text("resp", cmd, sub, seq, parts, size, iostat);
  if (std::strcmp(iostat, "nak") == 0) {
    char b[32];
    std::snprintf(b, sizeof b, "%s=%08x", "status", status);
    s += b;
  }
  return s;
}

KivSmartCardReaders* table_of(KivRDD* rdd) { return kivSmartCardGetReaders(rdd ? rdd->sc : nullptr); }

struct WorkerArgs {
  KivRDD* rdd;
  int slot;
  KivSmartCardReader* entry;
  mq_box* box;
};

// ----------------------------------------------------------- the handlers

// Block 2 as a text bounded by the payload (empty when rfu lies outside it
// or inside block 1).
bool block2(const rdd_pkt* p, int b1, std::string* out) {
  const int rfu = p->hdr->rfu;
  if (rfu <= b1 || rfu > p->payload_len) return false;
  out->assign(reinterpret_cast<const char*>(p->payload) + rfu, size_t(p->payload_len - rfu));
  return true;
}

uint32_t do_apdu(KivRDD* rdd, int slot, const rdd_pkt* p, int b1, std::string* data) {
  int off = 0, len = 0;
  const uint32_t where = zel::sc_v2_apdu_location(p, b1, &off, &len);
  if (where != 0) return where;
  char b[96];
  if (len == 0) {
    std::snprintf(b, sizeof b, "%s=%08x ", "status", 0xE0000006u);
    *data = b;
    return 0;
  }
  const uint8_t* base = p->payload + p->hdr->rfu + off;
  std::vector<uint8_t> apdu(base, base + len);
  KivSmartCardReaders* t = table_of(rdd);
  uint8_t answer[2048];
  int answerLen = sizeof answer;
  LONG r;
  kivSmartCardReadersLock(t);
  KivSmartCardReader* e = kivSmartCardReadersGetReaderByIndex(t, slot);
  if (!e) {
    kivSmartCardReadersUnlock(t);
    return 0xE0000009u;
  }
  // The card lock alone is held across the exchange with the card.
  zel::sc_lock_card(e);
  kivSmartCardReadersUnlock(t);
  r = kivSmartCardReadersTransmit(e, apdu.data(), int(apdu.size()), answer, &answerLen, 0);
  zel::sc_unlock_card(e);
  if (r != SCARD_S_SUCCESS) answerLen = 0;
  std::snprintf(b, sizeof b, "%s=%08lx %s=%06x %s=%06x", "status", (unsigned long)(DWORD)r, "apdu_offset", 0,
                "apdu_length", 0);
  const int textLen = int(std::strlen(b));
  std::snprintf(b, sizeof b, "%s=%08lx %s=%06x %s=%06x", "status", (unsigned long)(DWORD)r, "apdu_offset",
                textLen + 1, "apdu_length", answerLen);
  const std::string head = b;
  if (int(head.size()) + 1 + answerLen > 2112) return 0xBAD00003u;
  data->assign(head);
  data->push_back('\0');
  data->append(reinterpret_cast<const char*>(answer), size_t(answerLen));
  return 0;
}

uint32_t do_control(KivRDD* rdd, int slot, int sub, std::string* data) {
  char b[96];
  if (sub == 0) {
    KivSmartCardReaders* t = table_of(rdd);
    kivSmartCardReadersLock(t);
    KivSmartCardReader* e = kivSmartCardReadersGetReaderByIndex(t, slot);
    const LONG r = kivSmartCardReadersCardReset(e);
    std::string atr;
    if (r == SCARD_S_SUCCESS && e) atr.assign(reinterpret_cast<const char*>(e->atr), size_t(e->atrLen));
    kivSmartCardReadersUnlock(t);
    if (r != SCARD_S_SUCCESS) {
      // A failed reset is reported as failed, with its own code.
      SLOG("scbus_v2: card reset failed with 0x%lX", (unsigned long)(DWORD)r);
      return uint32_t(DWORD(r)) ? uint32_t(DWORD(r)) : 0x80100001u;
    }
    std::snprintf(b, sizeof b, "%s=%08x %s=%06x %s=%06x", "status", 0u, "atr_offset", 0, "atr_length", 0);
    const int textLen = int(std::strlen(b));
    std::snprintf(b, sizeof b, "%s=%08x %s=%06x %s=%06x", "status", 0u, "atr_offset", textLen + 1, "atr_length",
                  int(atr.size()));
    data->assign(b);
    data->push_back('\0');
    data->append(atr);
    return 0;
  }
  if (sub == 4) {
    {
      // Taking the reader back changes ownership: under the devices lock,
      // like every other deallocation.
      KivLock lock(rdd->devicesLock);
      zel::sc_deallocate(rdd, slot, true);
    }
    std::snprintf(b, sizeof b, "%s=%08x ", "status", 0u);
    data->assign(b);
    data->push_back('\0');
    return 0;
  }
  // card_baud, card_pps, card_protocol: nothing is done to the card, so
  // nothing is reported as done.
  return 0xE0000021u;
}

uint32_t do_capabilities(KivRDD* rdd, int slot, const rdd_pkt* p, int b1, std::string* data) {
  KivSmartCardReaders* t = table_of(rdd);
  kivSmartCardReadersLock(t);
  const bool present = kivSmartCardReadersGetReaderByIndex(t, slot) != nullptr;
  kivSmartCardReadersUnlock(t);
  if (!present) return 0xE0000009u;
  std::string text;
  if (!block2(p, b1, &text)) return 0xE0000021u;
  std::vector<int> tags;
  size_t at = 0;
  while (tags.size() < 34) {
    const size_t k = text.find("tag", at);
    if (k == std::string::npos) break;
    const size_t eq = text.find('=', k + 3);
    if (eq == std::string::npos) break;
    tags.push_back(hextoi(text.c_str() + eq + 1) & 0xFFFF);
    at = eq + 1;
  }
  if (tags.empty()) return 0xE0000021u;
  for (size_t i = 0; i < tags.size(); i++)
    for (size_t j = i + 1; j < tags.size(); j++)
      if (tags[i] == tags[j]) return 0xE0000024u;
  struct Read {
    int tag;
    uint32_t status;
    std::string bytes;
    bool ok;
  };
  std::vector<Read> reads;
  bool unknown = false;
  size_t total = 0;
  for (int tag : tags) {
    uint32_t id = 0;
    Read rd{tag, 0x8010001Fu, {}, false};
    if (!unknown && attribute_of(tag, &id)) {
      kivSmartCardReadersLock(t);
      KivSmartCardReader* e = kivSmartCardReadersGetReaderByIndex(t, slot);
      uint8_t* out = nullptr;
      DWORD len = 0;
      LONG r = LONG(0x80100001);
      if (e) {
        zel::sc_lock_card(e);
        r = kivSmartCardReadersCardGetAttrib(e, DWORD(id), &out, &len);
        zel::sc_unlock_card(e);
      }
      kivSmartCardReadersUnlock(t);
      rd.status = uint32_t(DWORD(r));
      if (r == SCARD_S_SUCCESS) {
        rd.ok = true;
        const size_t take = std::min(size_t(len), 576 - total);
        rd.bytes.assign(reinterpret_cast<const char*>(out), take);
        total += take;
      }
      std::free(out);
    } else {
      // Every tag after an unknown one is answered as unknown too.
      unknown = true;
    }
    reads.push_back(std::move(rd));
  }
  // Entries have a fixed width, so the text's length is known before the
  // offsets are.
  auto build = [&](int base, std::string* out) {
    out->clear();
    int off = base;
    char b[96];
    for (auto& rd : reads) {
      if (rd.ok) {
        std::snprintf(b, sizeof b, "%s=%04x %s=%08lx %s=%04x %s=%04x ", "tag", rd.tag, "status", 0ul, "offset", off,
                      "length", int(rd.bytes.size()));
        off += int(rd.bytes.size());
      } else {
        std::snprintf(b, sizeof b, "%s=%04x %s=%08lx ", "tag", rd.tag, "status", (unsigned long)rd.status);
      }
      *out += b;
      if (out->size() > 1088) return false;
    }
    return true;
  };
  std::string first;
  if (!build(0, &first)) return 0;  // does not fit: done, no data
  std::string textOut;
  build(int(first.size()) + 1, &textOut);
  data->assign(textOut);
  data->push_back('\0');
  for (auto& rd : reads) data->append(rd.bytes);
  return 0;
}

void serve(KivRDD* rdd, int slot, rdd_pkt* p) {
  zel::ScRequest req{};
  const int b1 = block1_length(p);
  std::string data;
  uint32_t result = 0xE0000021u;
  if (sc_v2_get_generic_kvps(p, &req) == 0 && req.kind == 0) {
    switch (req.cmd) {
      case 0: result = do_control(rdd, slot, req.sub, &data); break;
      case 1: result = do_apdu(rdd, slot, p, b1, &data); break;
      case 2: result = do_capabilities(rdd, slot, p, b1, &data); break;
      default: break;  // set_capabilities, cancel, unknown: not done
    }
  }
  if (result != 0) data.clear();
  const std::string head = resp_text(req.cmd, req.sub, 0, 1, int(data.size()), result == 0 ? "done" : "nak", result);
  set_response(p, head, data);
  p->hdr->status = 0;
  SLOG("scBusLoop_procv2: slot %d cmd %d answered %s (%zu bytes of data)", slot, req.cmd, result == 0 ? "done" : "nak",
       data.size());
}

void* bus_loop(void* arg) {
  auto* a = static_cast<WorkerArgs*>(arg);
  KivRDD* rdd = a->rdd;
  const int slot = a->slot;
  KivSmartCardReader* e = a->entry;
  mq_box* box = a->box;
  delete a;
  for (;;) {
    mq_node* node = mq_receive(box);
    auto* m = static_cast<sc_msg*>(node->msg);
    if (m->exit) {
      m->exit = 0;
      mq_put(box, node);
      break;
    }
    rdd_pkt* p = m->packet;
    sc_completion done = m->done;
    m->packet = nullptr;
    m->done = nullptr;
    if (p && p->hdr && (p->hdr->cmd & 0x0F00) == 0x0200) serve(rdd, slot, p);
    if (done) done(rdd, slot, p, 0);
    mq_put(box, node);
  }
  __atomic_store_n(&e->workerDone, 1, __ATOMIC_RELEASE);
  return nullptr;
}

// The completion: the answer goes out on the reader's connection, or is
// dropped when the reader has none any more.
void transaction_done(KivRDD* rdd, int slot, void* packet, int status) {
  KivSmartCardReaders* t = table_of(rdd);
  KivSmartCardReader* e = &t->r[slot];
  auto* p = static_cast<rdd_pkt*>(packet);
  KivLock lock(e->lock);
  if (e->stream && e->pending == p) {
    if (e->stream->magic != COMMSTRMAGIC) assert_fail("scbus_v2", 0, "commstr->magic == COMMSTRMAGIC", nullptr);
    rdd_commstr_answer(e->stream, p, status);
  } else {
    rdd_pkt_free(p);
  }
  if (e->pending == p) e->pending = nullptr;
}

rdd_pkt* new_text_packet(const rdd_pkt* like, const std::string& text) {
  rdd_pkt* a = rdd_pkt_new();
  if (!a) return nullptr;
  a->hdr = static_cast<kw_cmd*>(std::calloc(1, sizeof(kw_cmd)));
  if (!a->hdr) {
    rdd_pkt_free(a);
    return nullptr;
  }
  *a->hdr = *like->hdr;
  std::string bytes = text;
  bytes.push_back('\0');
  set_payload(a, bytes);
  a->hdr->val = uint16_t(bytes.size());
  a->hdr->rfu = uint16_t(bytes.size());
  a->hdr->packet_len = uint16_t(bytes.size() + KW_HEADER_SIZE);
  a->hdr->status = 0;
  return a;
}

// A request on the connection of a reader that is no longer there: refused
// at once, so that the owner learns it has lost the card instead of waiting
// for an answer that never comes. A nak acknowledgement, then a nak response
// with "the reader is not in the table", sent with the no-device status.
void refuse_gone(commstr* stream, rdd_pkt* p) {
  zel::ScRequest req{};
  if (sc_v2_get_generic_kvps(p, &req) == 0 && req.kind != 0) {
    rdd_pkt_free(p);  // a response or a time-out message needs no answer
    return;
  }
  SLOG("exec_sc_transaction_v2: the reader of this connection is gone; request refused");
  const std::string nak = ack_text(req.cmd, req.sub, 0, 1, 0, "nak");
  if (rdd_pkt* a = new_text_packet(p, nak)) rdd_commstr_answer(stream, a, 0);
  set_response(p, resp_text(req.cmd, req.sub, 0, 1, 0, "nak", 0xE0000009u), std::string());
  rdd_commstr_answer(stream, p, KW_STATUS_NODEV);
}

}  // namespace

namespace zel {

uint32_t sc_v2_apdu_location(const rdd_pkt* p, int b1, int* off, int* len) {
  std::string text;
  if (!p || !p->hdr || !block2(p, b1, &text)) return 0xE0000021u;
  // Block 2's text ends at its NUL (or the payload's end).
  KvPairs* l = kvListFromString(text.c_str());
  char ov[32], lv[32];
  int n1 = 0, n2 = 0;
  const bool haveO = kvGetValue(l, "apdu_offset", ov, sizeof ov, &n1);
  const bool haveL = kvGetValue(l, "apdu_length", lv, sizeof lv, &n2);
  kvListFree(l);
  if (!haveO || !haveL) return 0xE0000021u;
  // Both are 32-bit hexadecimal fields: compared in 64 bits, so that an
  // offset near 2^32 cannot come out negative where long is 32 bits.
  const int64_t o = int64_t(uint32_t(hextoi(ov)));
  const int64_t n = int64_t(uint32_t(hextoi(lv)));
  const int64_t size = int64_t(text.size());
  if (n > 0x400) return 0xBAD00003u;
  // The APDU must lie inside block 2.
  if (n > 0 && (o > size || n > size - o)) return 0xE0000021u;
  *off = int(o);
  *len = int(n);
  return 0;
}

}  // namespace zel

extern "C" {

int sc_v2_get_generic_kvps(rdd_pkt* p, zel::ScRequest* m) {
  if (!p || !m) return -1;
  *m = zel::ScRequest{};
  m->cmd = 5;
  m->sub = 5;
  m->timeout = 0xFFFF;
  const int b1 = block1_length(p);
  if (b1 < 0) return -1;
  KvPairs* l = kvListFromString(reinterpret_cast<const char*>(p->payload));
  char v[32];
  int len = 0;
  int rc = 0;
  if (kvGetValue(l, "cmd", v, sizeof v, &len)) {
    m->kind = 0;
    for (int i = 0; i < 4; i++)
      if (std::strcmp(v, kCommands[i]) == 0) m->cmd = i;
  } else if (kvGetValue(l, "resp", v, sizeof v, &len)) {
    m->kind = 1;
  } else if (kvGetValue(l, "time_out", v, sizeof v, &len)) {
    m->kind = 2;
    m->timeout = hextoi(v) & 0xFFFF;
  } else {
    rc = -1;
  }
  if (rc == 0 && kvGetValue(l, "subcmd", v, sizeof v, &len))
    for (int i = 0; i < 5; i++)
      if (std::strcmp(v, kSubcommands[i]) == 0) m->sub = i;
  if (rc == 0 && (!number(l, "seqnbr", 0, &m->seq) || !number(l, "total_parts", 1, &m->parts) ||
                  !number(l, "total_size", 0, &m->size)))
    rc = -1;
  kvListFree(l);
  return rc;
}

int sc_allocate(KivRDD* rdd, int slot) {
  KivSmartCardReaders* t = table_of(rdd);
  if (!t || slot < 0 || slot >= KIV_SC_READERS) return 0;
  KivSmartCardReader* e = &t->r[slot];
  if (e->worker) {
    if (!__atomic_load_n(&e->workerDone, __ATOMIC_ACQUIRE)) {
      // The last owner's worker is still finishing its request.
      SLOG("sc_allocate: the previous worker of slot %d has not ended yet", slot);
      return 0;
    }
    kivThreadWait(e->worker);
    kivThreadDelete(e->worker);
    e->worker = nullptr;
  }
  if (!e->box) return 0;
  __atomic_store_n(&e->workerDone, 0, __ATOMIC_RELEASE);
  auto* a = new WorkerArgs{rdd, slot, e, e->box};
  e->worker = kivThreadCreate(bus_loop, a);
  if (!e->worker) {
    delete a;
    return 0;
  }
  return 1;
}

int sc_exchange(KivSmartCardReader* e, rdd_pkt* p, sc_completion done) {
  mq_node* node = mq_get(e->box);
  auto* m = static_cast<sc_msg*>(node->msg);
  m->packet = p;
  m->done = done;
  m->exit = 0;
  mq_send(e->box, node, 0);
  return 0;
}

int sc_exchange_exit(KivSmartCardReader* e) {
  mq_node* node = mq_get(e->box);
  auto* m = static_cast<sc_msg*>(node->msg);
  m->packet = nullptr;
  m->done = nullptr;
  m->exit = 1;
  mq_send(e->box, node, 0);
  return 0;
}

void exec_sc_transaction_v2(KivRDD* rdd, commstr* stream, rdd_pkt* p) {
  KivSmartCardReaders* t = table_of(rdd);
  if (!t || !p || !p->hdr) {
    rdd_pkt_free(p);
    return;
  }
  kivSmartCardReadersLock(t);
  const int slot = kivSmartCardReadersGetReaderIndexByCommStr(t, stream);
  KivSmartCardReader* e = kivSmartCardReadersGetReaderByIndex(t, slot);
  // The reader this connection was given has left the table (unplugged, or
  // the PC/SC service went away), was switched off, or redirection is off.
  const bool gone = slot >= 0 && (!e || !e->enabled || !zel::sc_redirection_on(rdd->sc));
  KivSmartCardReader* bound = slot >= 0 ? &t->r[slot] : nullptr;
  kivSmartCardReadersUnlock(t);
  if (gone) {
    KivLock lock(bound->lock);
    if (bound->stream == stream) {
      refuse_gone(stream, p);
      return;
    }
  }
  if (!e || gone) {
    rdd_pkt_free(p);
    return;
  }
  KivLock lock(e->lock);
  if (e->stream != stream || !is_owner(&e->owner, stream)) {
    rdd_pkt_free(p);
    return;
  }
  zel::ScRequest req{};
  const int parsed = sc_v2_get_generic_kvps(p, &req);
  if (parsed == 0 && req.kind == 1) {
    rdd_pkt_free(p);
    return;
  }
  if (parsed == 0 && req.kind == 0 && !e->pending) {
    if (rdd_pkt* ack = new_text_packet(p, ack_text(req.cmd, req.sub, req.seq, req.parts, req.size, "done")))
      rdd_commstr_answer(stream, ack, 0);
    e->pending = p;
    sc_exchange(e, p, transaction_done);
    return;
  }
  // Turned away: a nak acknowledgement and the busy response.
  const std::string nak = ack_text(req.cmd, req.sub, 0, 1, 0, "nak");
  if (rdd_pkt* a = new_text_packet(p, nak)) rdd_commstr_answer(stream, a, 0);
  const std::string head = resp_text(req.cmd, req.sub, 0, 1, int(nak.size() + 1), "done", 0);
  set_response(p, head, nak + '\0');
  rdd_commstr_answer(stream, p, KW_STATUS_NODEV);
}

int dataphase_sc(rdd_pkt* p, rdd_iov* segments, int* count) {
  const uint16_t cmd = p->hdr->cmd;
  if (p->payload && p->payload_len > 0 && (cmd == 0x8002 || cmd == 0x8003 || cmd == 0x8200))
    segments[(*count)++] = {p->payload, p->payload_len};
  return 0;
}

void Server_Break_Txn(void) {}

}  // extern "C"
