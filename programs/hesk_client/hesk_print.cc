/*
 * Formats hesk_client's log lines and renders requests, replies and typed values as text. Every
 * log path goes through hesk_client_vlog, which picks a prefix and suffix by level and flushes.
 * hesk_client_log adds the exit for a fatal line. The request and reply printers log a heading and
 * print counts from the protocol getters. They then walk an iterator held by UniqueFree, turning
 * each OID into text and a component array through helpers that hand the memory to owning
 * pointers. The name helpers map unknown codes to "NULL", so any value a server sends can be
 * printed.
 */
#include "programs/hesk_client/hesk_print.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstdint>
#include <cstdlib>

#include "platform/base/owners.h"
#include "platform/net/sk.h"

namespace {

// A code outside the three scopes prints as "NULL".
const char *ScopeName(int scope) {
  switch (scope) {
    case HeskScope_GetAll:
      return "HeskScope_GetAll";
    case HeskScope_GetOne:
      return "HeskScope_GetOne";
    case HeskScope_GetNext:
      return "HeskScope_GetNext";
    default:
      return "NULL";
  }
}

const char *ReplyErrorName(int error) {
  switch (error) {
    case HeskError_OK:
      return "HeskError_OK";
    case HeskError_Fail:
      return "HeskError_Fail";
    default:
      return "NULL";
  }
}

const char *LastReplyName(int mark) {
  switch (mark) {
    case LastReply_False:
      return "LastReply_False";
    case LastReply_True:
      return "LastReply_True";
    default:
      return "NULL";
  }
}

const char *OidErrorName(int error) {
  switch (error) {
    case OidErr_Ok:
      return "OidErr_Ok";
    case OidErr_NotFound:
      return "OidErr_NotFound";
    default:
      return "NULL";
  }
}

// The OID's dotted text, or NULL when it cannot be made.
zaric::UniqueFree<char> OidText(const Oid *oid) {
  // A NULL OID gives an empty owner without calling oid_to_string; otherwise the owner frees the
  // returned text.
  if (oid == nullptr) {
    return zaric::UniqueFree<char>();
  }
  return zaric::UniqueFree<char>(oid_to_string(oid));
}

// OidArray hands out a copy of |oid|'s components and their count; false
// when the array cannot be made.
bool OidArray(const Oid *oid, zaric::UniqueFree<int32_t> *out, int *out_count) {
  int32_t *array = nullptr;
  // On failure |out| keeps what it held, and the caller prints no components.
  if (oid == nullptr || oid_to_array(oid, &array, out_count) != 0) {
    return false;
  }
  out->reset(array);
  return true;
}

// Each component is followed by a space, so 1.3.6 prints as "1 3 6 ".
void PrintComponents(FILE *out, const int32_t *array, int count) {
  for (int n = 0; n < count; ++n) {
    fprintf(out, "%d ", array[n]);
  }
}

}  // namespace

namespace zaric {

void hesk_client_vlog(FILE *out, int level, const char *format, va_list args) noexcept {
  switch (level) {
    case kHeskLogFatal:
      fputs("\nFatal Error : ", out);
      // Each case hands |args| to vfprintf exactly once, since a va_list can be consumed only one
      // time.
      vfprintf(out, format, args);
      fputs("\nexiting...\n", out);
      break;
    case kHeskLogWarning:
      fputs("\nWarning : ", out);
      vfprintf(out, format, args);
      fputs("\n", out);
      break;
    case kHeskLogInfo:
      vfprintf(out, format, args);
      fputs("\n", out);
      break;
    default:
      return;
  }
  // Only the three known levels reach this flush; any other level returned above without writing.
  fflush(out);
}

void hesk_client_log_to(FILE *out, int level, const char *format, ...) noexcept {
  va_list args;
  // The list is started and ended here, around its single use by hesk_client_vlog.
  va_start(args, format);
  hesk_client_vlog(out, level, format, args);
  va_end(args);
}

const char *hesk_value_type_name(int type) noexcept {
  switch (type) {
    case ZARIC_VT_NONE:
      return "ZARIC_VT_NONE";
    case ZARIC_VT_I16BIT:
      return "ZARIC_VT_I16BIT";
    case ZARIC_VT_I32BIT:
      return "ZARIC_VT_I32BIT";
    case ZARIC_VT_I64BIT:
      return "ZARIC_VT_I64BIT";
    case ZARIC_VT_UI16BIT:
      return "ZARIC_VT_UI16BIT";
    case ZARIC_VT_UI32BIT:
      return "ZARIC_VT_UI32BIT";
    case ZARIC_VT_UI64BIT:
      return "ZARIC_VT_UI64BIT";
    case ZARIC_VT_IP:
      return "ZARIC_VT_IP";
    case ZARIC_VT_IPV6:
      return "ZARIC_VT_IPV6";
    case ZARIC_VT_BUFF:
      return "ZARIC_VT_BUFF";
    case ZARIC_VT_STRING:
      return "ZARIC_VT_STRING";
    default:
      return "NO_SUCH_TYPE";
  }
}

void hesk_value_print(FILE *out, const zaric_value_t *value) noexcept {
  fputs("\t\t Value: \n", out);
  if (value == nullptr) {
    fputs("\t\t\tType = NULL \n", out);
    return;
  }
  fprintf(out, "\t\t\tType = %s \n", hesk_value_type_name(value->type));
  const zaric_value_datum &d = value->datum;
  switch (value->type) {
    case ZARIC_VT_NONE:
      break;
    case ZARIC_VT_IP: {
      char dotted[16];
      fprintf(out, "\t\t\tValue(int) = %u\n", ntohl(d.u32));
      fprintf(out, "\t\t\tValue(inet_ntoa) = %s\n", kt_inet_ntoa(dotted, d.u32));
      break;
    }
    case ZARIC_VT_STRING:
      fprintf(out, "\t\t\tValue = %s\n", d.text != nullptr ? d.text : "NULL");
      break;
    case ZARIC_VT_BUFF:
      // The bytes come from the server: they may hold NULs and need not end
      // in one, so they are written by their length, never as a text.
      fputs("\t\t\tValue = ", out);
      if (d.buf.data != nullptr && d.buf.len > 0) {
        fwrite(d.buf.data, 1, d.buf.len, out);
      }
      fputs("\n", out);
      break;
    case ZARIC_VT_UI16BIT:
      // The casts match the widened values to %u and %d.
      fprintf(out, "\t\t\tValue = %u\n", static_cast<unsigned>(d.u16));
      break;
    case ZARIC_VT_UI32BIT:
      fprintf(out, "\t\t\tValue = %u\n", d.u32);
      break;
    case ZARIC_VT_I16BIT:
      fprintf(out, "\t\t\tValue = %d\n", static_cast<int>(d.i16));
      break;
    case ZARIC_VT_I32BIT:
      fprintf(out, "\t\t\tValue = %d\n", d.i32);
      break;
    case ZARIC_VT_UI64BIT:
      fprintf(out, "\t\t\tValue = %" PRIu64 "\n", d.u64);
      break;
    case ZARIC_VT_I64BIT:
      fprintf(out, "\t\t\tValue = %" PRId64 "\n", d.i64);
      break;
    case ZARIC_VT_IPV6:
      // Each group is its two bytes in unpadded hex, one after the other
      // (0x00 0x0a gives "0a"): the form the client has always printed.
      fputs("\t\t\tValue = ", out);
      // All eight groups are printed, zero groups included; no run is shortened to "::".
      for (int group = 0; group < 8; ++group) {
        fprintf(out, "%s%x%x", group == 0 ? "" : ":", d.in6.bytes[2 * group],
                d.in6.bytes[2 * group + 1]);
      }
      fputs("\n", out);
      break;
    default:
      fputs("\t\t\tValue = UnKnown Value Type\n", out);
      break;
  }
}

}  // namespace zaric

void hesk_client_log(int level, const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  zaric::hesk_client_vlog(stdout, level, format, args);
  va_end(args);
  // The exit comes after va_end and after vfprintf has flushed the line.
  if (level == kHeskLogFatal) {
    exit(1);
  }
}

void hesk_request_print(FILE *out, FILE *log, const HeskRequest *request) noexcept {
  zaric::hesk_client_log_to(log, kHeskLogInfo, "hesk_request_print: request (%" PRIxPTR ")",
                            zaric::ptr_value(request));
  fputs("Request Is:\n", out);
  fprintf(out, "number of Oid's = %d\n", hesk_request_get_num_of_oids(request));
  fprintf(out, "scope = %s\n", ScopeName(hesk_request_get_scope(request)));
  zaric::UniqueFree<HeskIter> iter(hesk_request_iter_create(request));
  if (iter == nullptr) {
    zaric::hesk_client_log_to(log, kHeskLogWarning,
                              "hesk_request_print: fail to create Request Iterator");
    return;
  }
  // Each Oid stays with the request and is not freed here. The loop ends when the iterator gives
  // NULL.
  while (Oid *oid = hesk_request_iter_next(iter.get())) {
    zaric::UniqueFree<char> text = OidText(oid);
    // An OID whose text cannot be made prints as "NULL".
    fprintf(out, "\tOid:\n\t\t string = %s ;\n", text != nullptr ? text.get() : "NULL");
    fputs("\t\t Array = ", out);
    zaric::UniqueFree<int32_t> array;
    int count = 0;
    if (OidArray(oid, &array, &count)) {
      PrintComponents(out, array.get(), count);
    }
    fputs("\n", out);
  }
  fputs("=======================================\n", out);
}

void hesk_reply_print(FILE *out, FILE *log, const HeskReply *reply) noexcept {
  zaric::hesk_client_log_to(log, kHeskLogInfo, "hesk_reply_print: reply (%" PRIxPTR ")",
                            zaric::ptr_value(reply));
  // Unlike the request, the reply has no closing line of '='.
  fprintf(out, "number of Oid's = %d\n", hesk_reply_get_num_of_oids(reply));
  fprintf(out, "Reply Error = %s\n", ReplyErrorName(hesk_reply_get_error(reply)));
  fprintf(out, "last reply mark = %s\n", LastReplyName(hesk_reply_get_last_reply_mark(reply)));
  zaric::UniqueFree<HeskIter> iter(hesk_reply_iter_create(reply));
  if (iter == nullptr) {
    zaric::hesk_client_log_to(log, kHeskLogWarning,
                              "hesk_reply_print: fail to create Request Iterator");
    return;
  }
  // Each result carries its OID, its value (a NULL value prints as type "NULL") and its own error
  // code.
  while (OidRep *rep = hesk_reply_iter_next(iter.get())) {
    zaric::UniqueFree<char> text = OidText(rep->oid);
    fprintf(out, "\tOid:\n\t\t String = %s ;\n", text != nullptr ? text.get() : "NULL");
    // Unlike the request, the reply prints the array line only when the
    // array can be made.
    zaric::UniqueFree<int32_t> array;
    int count = 0;
    if (OidArray(rep->oid, &array, &count)) {
      fputs("\t\t Array = ", out);
      PrintComponents(out, array.get(), count);
      fputs("\n", out);
    }
    zaric::hesk_value_print(out, rep->value);
    // Error codes other than the two known ones print as "NULL".
    fprintf(out, "\t\t\tOid Error = %s\n", OidErrorName(rep->error));
  }
}
