#include "libs/ktsmtpobj/ktsmtpobj.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/base/herror.h"
#include "platform/files/kt_file.h"
#include "platform/set/ktset.h"

namespace {

constexpr char kFileName[] = "smtp.conf";
constexpr char kDir[] = "conf";

// The size of a line buffer: a line holds at most 255 characters.
constexpr size_t kLineSize = 256;

// The attributes the daemons read, in the order they are written.
constexpr const char *kNames[] = {
    "detailed_smtp_err_mail",
    "detailed_av_err_mail",
    "detailed_rb_err_mail",
    "max_ips_per_mx_node",
    "max_mx_node_per_mail",
    "max_conns_per_site",
    "max_conns",
    "max_mails_per_conn",
    "spool_limit_scan_period",
    "spool_limit",
    "timeout",
    "scan_period",
    "resend_period",
    "abandon_time",
    "rundir",
    "postmaster",
    "max_mail_size",
    "maxrecipients",
    "vrk_yor_timeout",
};

constexpr std::string_view kBlanks = " \t\r\n";

// CutToken returns the next run of |line| (|len| characters) from |*pos| on
// that holds no blank, tab, CR or LF, ended in place by a NUL where its
// delimiter was, and moves |*pos| past it. NULL when no token is left.
char *CutToken(char *line, size_t len, size_t *pos) {
  const std::string_view text(line, len);
  const size_t start = text.find_first_not_of(kBlanks, *pos);
  if (start == std::string_view::npos) {
    *pos = len;
    return nullptr;
  }
  size_t end = text.find_first_of(kBlanks, start);
  if (end == std::string_view::npos) {
    *pos = len;
  } else {
    line[end] = '\0';
    *pos = end + 1;
  }
  return &line[start];
}

// ReadLine reads one line of |fp| into |buffer| (kLineSize bytes): at most
// its first 255 characters, NUL-terminated, without the line end. The rest
// of a longer line is read and dropped, so that its tail is never taken for
// an attribute of its own. False at the end of the file.
bool ReadLine(FILE *fp, char *buffer) {
  size_t len = 0;
  int c = getc(fp);
  if (c == EOF) {
    return false;
  }
  while (c != EOF && c != '\n') {
    if (len < kLineSize - 1) {
      buffer[len++] = static_cast<char>(c);
    }
    c = getc(fp);
  }
  buffer[len] = '\0';
  return true;
}

// ktconf_write_line writes "name value\n" to |fp|. A line that would not fit
// the 256-byte buffer is reported and not written; so is a value holding a CR
// or LF, which would put lines of its own into the file for the daemons to
// take as attributes. Blanks in a value are written as they are.
void ktconf_write_line(FILE *fp, const char *name, const char *value) {
  if (strlen(name) + strlen(value) + 10 > kLineSize) {
    zaric::error(0, 0, "ktconf_write_smtp: line too long for attribute %s", name);
    return;
  }
  if (strpbrk(value, "\r\n") != nullptr) {
    zaric::error(0, 0, "ktconf_write_smtp: line break in value of attribute %s", name);
    return;
  }
  char line[kLineSize];
  snprintf(line, sizeof line, "%s %s\n", name, value);
  if (fputs(line, fp) == EOF) {
    zaric::error(0, -1, "ktconf_write_smtp: write to smtp conf file failed");
  }
}

// ktconf_write_attr writes the attribute |name| of |node| when it is set and
// not empty.
void ktconf_write_attr(const KtSet *node, FILE *fp, const char *name) {
  const char *value = ktobj_get(node, name);
  if (value != nullptr && *value != '\0') {
    ktconf_write_line(fp, name, value);
  }
}

}  // namespace

extern "C" KtSet *ktconf_read_smtp() noexcept {
  FILE *fp = ktopenfile(kFileName, kDir, "rb", 0);
  if (fp == nullptr) {
    zaric::error(0, -1, "ktconf_read_smtp: could not open smtp.conf");
    return nullptr;
  }
  KtSet *node = ktobj_new("");
  if (node == nullptr) {
    fclose(fp);
    return nullptr;
  }
  char buffer[kLineSize];
  while (ReadLine(fp, buffer)) {
    if (buffer[0] == '#') {
      continue;
    }
    const size_t len = strlen(buffer);
    size_t pos = 0;
    const char *name = CutToken(buffer, len, &pos);
    if (name == nullptr) {
      continue;
    }
    const char *value = CutToken(buffer, len, &pos);
    ktobj_put(node, name, value != nullptr ? value : "");
  }
  fclose(fp);
  return node;
}

extern "C" int ktconf_write_smtp(const KtSet *node) noexcept {
  if (node == nullptr) {
    zaric::error(0, 0, "ktconf_write_smtp: null smtp conf obj");
    return -1;
  }
  FILE *fp = ktopenfile(kFileName, kDir, "wb", 0);
  if (fp == nullptr) {
    // The writer's open failure has always been logged under the reader's
    // name; the text stays as the logs show it.
    zaric::error(0, -1, "ktconf_read_smtp: could not open smtp.conf");
    return -1;
  }
  for (const char *name : kNames) {
    ktconf_write_attr(node, fp, name);
  }
  fclose(fp);
  return 0;
}
