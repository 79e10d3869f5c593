#include "asn1/runtime/asn_util.h"

#include <cstdlib>
#include <cstring>

#include "platform/base/herror.h"

int BDecPdu(ktAsnType *object, ktAsnReadBuf &b, int *bytesDecoded) noexcept {
  *bytesDecoded = 0;
  if (object == nullptr || object->BDec(b, bytesDecoded) < 0) {
    HERROR_DEBUG(0, "BDecPdu failed to decoded");
    return -1;
  }
  return 0;
}

int ktASN_DecodeBuf(ktAsnType *object, const void *octets, int length) noexcept {
  ktAsnReadBuf b(octets, length);
  int decoded = 0;
  int result = BDecPdu(object, b, &decoded);
  if (decoded != length || b.Remaining() != 0) {
    HERROR_DEBUG(0, "ktASN_DecodeBuf not all the buffer was decoded");
    return -1;
  }
  return result;
}

int BEncPdu(ktAsnType *object, ktAsnWriteBuf &b, int *length) noexcept {
  *length = object == nullptr ? -1 : object->BEnc(b);
  if (*length < 0 || b.WriteError()) {
    return -1;
  }
  return 0;
}

// The write buffer fills from the end of its storage, and callers want the
// encoding at the start of |dest|: it is built in a work buffer and copied.
int BEncIntoMemory(ktAsnType *object, void *dest, int size, int *length, int sort) noexcept {
  uint8_t *work = nullptr;
  if (dest != nullptr) {
    if (size < 0) {
      return -1;
    }
    // At least one octet: NULL storage would put the write buffer into its
    // measuring mode, where every write succeeds.
    work = static_cast<uint8_t *>(malloc(size > 0 ? static_cast<size_t>(size) : 1));
    if (work == nullptr) {
      return -1;
    }
  }
  int result;
  {
    ktAsnWriteBuf b(work, size);
    b.Reset();
    if (sort) {
      b.SetDerSort(1);
    }
    result = BEncPdu(object, b, length);
    if (result == 0 && dest != nullptr && b.DataLen() > 0) {
      memcpy(dest, b.Data(), static_cast<size_t>(b.DataLen()));
    }
  }
  free(work);
  return result;
}

int BEncIntoGrowBuf(ktAsnType *object, qvBinBuf *buf, int sort) noexcept {
  if (buf == nullptr) {
    return -1;
  }
  int length = 0;
  {
    ktAsnWriteBuf measure;
    measure.Reset();
    if (sort) {
      measure.SetDerSort(1);
    }
    if (BEncPdu(object, measure, &length) < 0) {
      return -1;
    }
  }
  buf->Resize(length);
  // Resize does not report a failed allocation: without this test the second
  // pass would only measure and report success with no bytes.
  if (length > 0 && buf->Data() == nullptr) {
    return -1;
  }
  ktAsnWriteBuf b(buf->Data(), length);
  b.Reset();
  if (sort) {
    b.SetDerSort(1);
  }
  int written = 0;
  if (BEncPdu(object, b, &written) < 0 || written != length) {
    return -1;
  }
  return 0;
}

qvString &AsnOid2ktString(qvString &out, const ktAsnOid &oid) noexcept {
  // Each call has its own buffer on the stack, so no lock is needed.
  char text[256];
  oid.GetStr(text, sizeof(text));
  out.Set(text);
  return out;
}

qvString &AsnInt2ktString(qvString &out, const ktAsnInt *value) noexcept {
  if (value == nullptr) {
    out.Set("null");
    return out;
  }
  if (value->IsOctetForm() && value->OctetCount() > 4) {
    int n = value->OctetCount();
    auto *hex = static_cast<char *>(malloc(static_cast<size_t>(n) * 2 + 1));
    if (hex == nullptr) {
      out.Set(nullptr, 0);
      return out;
    }
    for (int i = 0; i < n; ++i) {
      snprintf(hex + 2 * i, 3, "%02x", value->Octets()[i]);
    }
    out.Set(hex, n * 2);
    free(hex);
    return out;
  }
  char text[16];
  snprintf(text, sizeof(text), "%u", static_cast<unsigned>(value->GetValue()));
  out.Set(text);
  return out;
}

int ktASN_IntEqual(const ktAsnInt *a, const ktAsnInt *b) noexcept {
  return (a != nullptr && b != nullptr && *a == *b) ? 1 : 0;
}

namespace {

bool AllDigits(const char *text, int n) {
  for (int i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
  }
  return true;
}

int Pair(const char *text, int at) {
  return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

}  // namespace

time_t ktASN_UTCTime2time(const char *text, int length) noexcept {
  if (text == nullptr || length != 13 || text[12] != 'Z') {
    return -1;
  }
  // A position that should hold a digit and does not makes the text
  // malformed, not an arbitrary instant.
  if (!AllDigits(text, 12)) {
    return -1;
  }
  // The epoch's text answers 0 at once. timegm agrees; the shortcut dates
  // from a conversion through local time, which failed on this instant in
  // zones east of UTC.
  if (memcmp(text, "700101000000Z", 13) == 0) {
    return 0;
  }
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  int year = Pair(text, 0);
  tm.tm_year = year < 50 ? year + 100 : year;
  tm.tm_mon = Pair(text, 2) - 1;
  tm.tm_mday = Pair(text, 4);
  tm.tm_hour = Pair(text, 6);
  tm.tm_min = Pair(text, 8);
  tm.tm_sec = Pair(text, 10);
  return ktASN_tm2time(&tm);
}

time_t ktASN_GeneralizedTime2time(const char *text, int length) noexcept {
  if (text == nullptr || length != 15 || text[14] != 'Z') {
    return -1;
  }
  if (!AllDigits(text, 14)) {
    return -1;
  }
  // As for UTCTime: the epoch answers 0 at once.
  if (memcmp(text, "19700101000000Z", 15) == 0) {
    return 0;
  }
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  tm.tm_year = Pair(text, 0) * 100 + Pair(text, 2) - 1900;
  tm.tm_mon = Pair(text, 4) - 1;
  tm.tm_mday = Pair(text, 6);
  tm.tm_hour = Pair(text, 8);
  tm.tm_min = Pair(text, 10);
  tm.tm_sec = Pair(text, 12);
  return ktASN_tm2time(&tm);
}

// time_t is 64-bit here, so the broken-down time is read as UTC directly:
// the result does not depend on the local zone or its daylight-saving rules,
// and instants after 2037 come out as they are.
time_t ktASN_tm2time(struct tm *tm) noexcept {
  if (tm == nullptr) {
    return -1;
  }
  tm->tm_isdst = 0;
  return timegm(tm);
}

void ktCtime_no_nl(time_t t, char *text) noexcept {
  static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  constexpr size_t kTextSize = 28;
  if (text == nullptr) {
    return;
  }
  if (t < 0) {
    HERROR_DEBUG(0, "ktCtime_no_nl: time delivered to function < 0");
    snprintf(text, kTextSize, "%s", "Invalid time information");
    return;
  }
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 ||
      tm.tm_mon > 11) {
    snprintf(text, kTextSize, "%s", "Time information is invalid");
    return;
  }
  snprintf(text, kTextSize, "%s %s %d %02d:%02d:%02d %lld", kDays[tm.tm_wday], kMonths[tm.tm_mon],
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(tm.tm_year) + 1900);
}

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\n';
}

}  // namespace

char *dn_explode_prefix(char *text, char **types, char **values, int *count) noexcept {
  if (text == nullptr || count == nullptr) {
    return nullptr;
  }
  enum class State {
    kBeforeType,
    kInType,
    kAfterType,
    kBeforeValue,
    kInValue,
    kInQuote,
    kAfterQuote
  };
  const int capacity = *count;
  const size_t len = strlen(text);
  int found = 0;
  *count = 0;
  State state = State::kBeforeType;
  size_t w = 0;     // where the next value character is written
  size_t keep = 0;  // end of the value without its trailing blanks
  size_t i = 0;
  while (i < len) {
    char c = text[i];
    switch (state) {
      case State::kBeforeType:
        if (IsBlank(c)) {
          ++i;
          break;
        }
        if (found >= capacity || types == nullptr || values == nullptr) {
          HERROR_DEBUG(0, "dn_explode_prefix: Too many assertions in prefix. %d %d", found,
                       capacity);
          return nullptr;
        }
        types[found] = text + i;
        state = State::kInType;
        ++i;
        break;
      case State::kInType:
        if (c == '=') {
          text[i++] = '\0';
          state = State::kBeforeValue;
        } else if (IsBlank(c)) {
          text[i++] = '\0';
          state = State::kAfterType;
        } else {
          ++i;
        }
        break;
      case State::kAfterType:
        if (IsBlank(c)) {
          ++i;
        } else if (c == '=') {
          ++i;
          state = State::kBeforeValue;
        } else {
          return nullptr;
        }
        break;
      case State::kBeforeValue:
        if (IsBlank(c)) {
          ++i;
          break;
        }
        if (c == '"') {
          ++i;
          state = State::kInQuote;
        } else {
          state = State::kInValue;
        }
        values[found++] = text + i;
        *count = found;
        w = i;
        keep = i;
        break;
      case State::kInValue:
        if (c == '+' || c == ';' || c == ',') {
          text[keep] = '\0';
          ++i;
          if (c == ',') {
            return text + i;
          }
          state = State::kBeforeType;
        } else if (c == '\\') {
          // A backslash as the last character would take the terminator.
          if (i + 1 >= len) {
            return nullptr;
          }
          // An escaped character is value, blank or not: it is never cut
          // as a trailing blank.
          text[w++] = text[i + 1];
          keep = w;
          i += 2;
        } else {
          text[w++] = c;
          if (!IsBlank(c)) {
            keep = w;
          }
          ++i;
        }
        break;
      case State::kInQuote:
        if (c == '"') {
          text[w] = '\0';
          ++i;
          state = State::kAfterQuote;
        } else if (c == '\\') {
          if (i + 1 >= len) {
            return nullptr;
          }
          text[w++] = text[i + 1];
          i += 2;
        } else {
          text[w++] = c;
          ++i;
        }
        break;
      case State::kAfterQuote:
        ++i;
        if (c == ',') {
          return text + i;
        }
        state = State::kBeforeType;
        break;
    }
  }
  switch (state) {
    case State::kInValue:
      // At the end of the text the value keeps its trailing blanks, unlike
      // before a separator: callers have always received it so.
      text[w] = '\0';
      return text + len;
    case State::kAfterQuote:
    case State::kBeforeType:
      return text + len;
    default:
      return nullptr;
  }
}
