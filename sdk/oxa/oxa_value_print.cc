// Printing typed values and their type names.
#include <arpa/inet.h>

#include <cinttypes>
#include <cstring>
#include <ctime>

#include "platform/base/herror.h"
#include "platform/base/kt_util.h"
#include "platform/net/sk.h"
#include "sdk/oxa/oxa_context.h"
#include "sdk/oxa/oxa_text.h"
#include "sdk/oxa/oxa_value.h"

namespace {

// Only oxa_val_type_name calls this. A nullptr result makes the caller print "(Bad val_type=%d)",
// so codes 9 and 16 and unknown codes all take that path.
const char *TypeName(int type) {
  switch (type) {
    case OXA_VAL_NONE:
      return "NONE!";
    case OXA_VAL_JOKER:
      return "JOKER";
    case OXA_VAL_VOID:
      return "void";
    case OXA_VAL_INT:
      return "int";
    case OXA_VAL_IP:
      return "ip";
    case OXA_VAL_PORT:
      return "port";
    case OXA_VAL_MASK:
      return "mask";
    case OXA_VAL_INDEX:
      return "index";
    case OXA_VAL_STRING:
      return "string";
    case OXA_VAL_STRING64:
      return "string64";
    case OXA_VAL_BUFFER:
      return "buffer";
    case OXA_VAL_TIME:
      return "time";
    case OXA_VAL_DURATION:
      return "duration";
    case OXA_VAL_LOGID:
      return "log-id";
    case OXA_VAL_OBJ:
      return "oxa-obj";
    case OXA_VAL_PROTO:
      return "proto";
    default:
      return nullptr;  // 9, 16 and codes outside the table have no name
  }
}

// Bits print from index 0 upward, and bit i comes from bit i % 8 of byte i / 8. A 3-bit mask whose
// first byte is 0x05 prints "3<101>".
void PrintMask(zaric::OxaText *out, const OxaMask *m) {
  if (m == nullptr) {
    out->put("(null)");
    return;
  }
  // "%u<" as one piece.
  char count[zaric::OxaText::kIntRoom + 1];
  count[zaric::OxaText::kIntRoom] = '<';
  std::string_view digits =
      zaric::OxaText::format_int(count + zaric::OxaText::kIntRoom, m->bit_count);
  // The digit view ends just before the slot holding '<', so one extra character brings the '<'
  // along. A 12-bit mask emits "12<" in a single put.
  out->put({digits.data(), digits.size() + 1});
  for (uint32_t i = 0; i < m->bit_count; ++i) {
    out->put(((m->bytes[i / 8] >> (i % 8)) & 1) != 0 ? "1" : "0");
  }
  out->put(">");
}

void PrintTime(zaric::OxaText *out, int32_t seconds) {
  time_t t = seconds;
  const char *s = kt_ctime(&t);
  // If kt_ctime rejects the seconds, the value is printed as time 0 rather than left out, and the
  // debug line marks the substitution.
  if (s == nullptr) {
    HERROR_DEBUG(0, "'time' field value is invalid");
    t = 0;
    s = kt_ctime(&t);
  }
  // This is only reached if even time 0 cannot be converted.
  if (s == nullptr) {
    out->put("(null)");
    return;
  }
  // kt_ctime's text is 24 characters and a line end: the value prints
  // without the line end.
  out->put(std::string_view(s, strnlen(s, 24)));
}

void PrintDuration(zaric::OxaText *out, int32_t ms32) {
  // Negated in 64 bits, so the most negative duration keeps its magnitude.
  int64_t ms = ms32;
  const char *sign = "";
  if (ms < 0) {
    sign = "-";
    ms = -ms;
  }
  // "%sh%dm%d.%03ds" as one piece.
  char text[4 * zaric::OxaText::kIntRoom];
  char digits[zaric::OxaText::kIntRoom];
  char *end = digits + zaric::OxaText::kIntRoom;
  char *p = text;
  auto add = [&p](std::string_view piece) {
    memcpy(p, piece.data(), piece.size());
    p += piece.size();
  };
  add(sign);
  // Hours are not reduced modulo 24. For example, 3723004 ms gives 3723004 / 3600000 = 1 hour, 62
  // % 60 = 2 minutes and 3723 % 60 = 3 seconds.
  add(zaric::OxaText::format_int(end, ms / 3600000));
  add("h");
  add(zaric::OxaText::format_int(end, (ms / 60000) % 60));
  add("m");
  add(zaric::OxaText::format_int(end, (ms / 1000) % 60));
  add(".");
  // The milliseconds are always written as three digits with leading zeros, so 4 ms becomes ".004"
  // and the example above prints "1h2m3.004s".
  int64_t milli = ms % 1000;
  *p++ = static_cast<char>('0' + milli / 100);
  *p++ = static_cast<char>('0' + milli / 10 % 10);
  *p++ = static_cast<char>('0' + milli % 10);
  add("s");
  out->put({text, static_cast<size_t>(p - text)});
}

}  // namespace

int oxa_val_type_name(int type, char *text, size_t size) noexcept {
  // OxaText tracks the room in the caller's buffer. Its result() is the character count, or -2 if
  // anything failed to fit.
  zaric::OxaText out(text, size);
  const char *name = TypeName(type);
  if (name != nullptr) {
    out.put(name);
  } else {
    out.printf("(Bad val_type=%d)", type);
  }
  return out.result();
}

int oxa_val_to_string(int type, intptr_t value, intptr_t extra, char *text, size_t size) noexcept {
  zaric::OxaText out(text, size);
  switch (type) {
    case OXA_VAL_VOID:
      out.put("(void)");
      break;
    case OXA_VAL_IP: {
      char buf[32];
      // The word holds the address in network order. Only its low 32 bits are passed to
      // kt_inet_ntoa, which uses the local buf for its text.
      const char *s = kt_inet_ntoa(buf, static_cast<uint32_t>(value));
      out.put(s != nullptr ? s : "(null)");
      break;
    }
    case OXA_VAL_PORT:
      // The port is stored in network order, so ntohs restores the number. On a little-endian host
      // a word of 0x5000 prints as 80.
      out.put_int(ntohs(static_cast<uint16_t>(value)));
      break;
    case OXA_VAL_MASK:
      PrintMask(&out, reinterpret_cast<const OxaMask *>(value));
      break;
    case OXA_VAL_STRING:
    case OXA_VAL_STRING64: {
      const char *s = reinterpret_cast<const char *>(value);
      out.put(s != nullptr ? s : "(null)");
      break;
    }
    case OXA_VAL_DOUBLE:
      out.printf("%g", oxa_val_double(value, extra));
      break;
    case OXA_VAL_BUFFER: {
      const auto *b = reinterpret_cast<const OxaBuffer *>(value);
      for (int32_t i = 0; b != nullptr && i < b->length; ++i) {
        // Printing stops at the first byte whose two digits do not fit, instead of trying the
        // remaining bytes.
        if (!out.put_hex(b->bytes[i], 2)) {
          break;
        }
      }
      break;
    }
    case OXA_VAL_TIME:
      PrintTime(&out, static_cast<int32_t>(value));
      break;
    case OXA_VAL_DURATION:
      PrintDuration(&out, static_cast<int32_t>(value));
      break;
    case OXA_VAL_LOGID: {
      const auto *id = reinterpret_cast<const OxaLogId *>(value);
      if (id == nullptr) {
        out.put("(null)");
      } else {
        // oxa_logid_to_hex reports a short buffer as -1. The lambda turns that into -2, the
        // overflow code that oxa_val_to_string returns.
        out.put_with([id](char *tail, size_t room) {
          int n = oxa_logid_to_hex(id, tail, room);
          return n < 0 ? -2 : n;
        });
      }
      break;
    }
    case OXA_VAL_OBJ: {
      const auto *obj = reinterpret_cast<const OxaObj *>(value);
      // A NULL object is handed on as well, because oxa_obj_to_string prints "(null)" for it
      // itself.
      out.put_with([obj](char *tail, size_t room) { return oxa_obj_to_string(obj, tail, room); });
      break;
    }
    case OXA_VAL_INT:
    case OXA_VAL_INDEX:
    case OXA_VAL_PROTO:
      // The word is truncated to 32 bits, matching how int, index and proto values are stored.
      out.put_int(static_cast<int32_t>(value));
      break;
    // Besides unknown codes, this case also catches 16, 0 and -1, because none of them has a
    // printed form.
    default:
      out.printf("(Bad val_type=%d)", type);
      break;
  }
  return out.result();
}
