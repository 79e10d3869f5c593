// smtp_conf: bytes as the SMTP-security configuration file "smtp.conf",
// read into a set node by ktconf_read_smtp and written back by
// ktconf_write_smtp.
//
// The node must hold exactly the attributes worked out here from the bytes:
// one per line that is no comment, from the line's first 255 characters. The
// file written from it must hold exactly the known attributes in their fixed
// order, each on one line: no value may add a line of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "libs/ktsmtpobj/ktsmtpobj.h"
#include "platform/set/ktset.h"

namespace {

using zaric_fuzz::Check;
using Attrs = std::vector<std::pair<std::string, std::string>>;

constexpr const char *kNames[] = {
    "detailed_smtp_err_mail", "detailed_av_err_mail", "detailed_rb_err_mail",
    "max_ips_per_mx_node",    "max_mx_node_per_mail", "max_conns_per_site",
    "max_conns",              "max_mails_per_conn",   "spool_limit_scan_period",
    "spool_limit",            "timeout",              "scan_period",
    "resend_period",          "abandon_time",         "rundir",
    "postmaster",             "max_mail_size",        "maxrecipients",
    "vrk_yor_timeout",
};

struct State {
  std::string dir;   // the product directory
  std::string path;  // its conf/smtp.conf
};

// The product directory lives for the whole run, in memory where the machine
// has /dev/shm: the file is written twice per input. An empty registry store
// leaves the choice of the product directory to KTDIR.
State &Setup() {
  static State *state = [] {
    zaric_fuzz::Quiet();
    auto *s = new State;
    s->dir = zaric_fuzz::ScratchPath("smtp_conf");
    Check(mkdir(s->dir.c_str(), 0700) == 0 || errno == EEXIST, "mkdir");
    Check(mkdir((s->dir + "/conf").c_str(), 0700) == 0 || errno == EEXIST, "mkdir conf");
    Check(mkdir((s->dir + "/registry").c_str(), 0700) == 0 || errno == EEXIST, "mkdir registry");
    setenv("ZARIC_REGISTRY_DIR", (s->dir + "/registry").c_str(), 1);
    unsetenv("OVER_WRITE_CURRENT_VER");
    setenv("KTDIR", s->dir.c_str(), 1);
    s->path = s->dir + "/conf/smtp.conf";
    atexit([] {
      State &st = Setup();
      unlink(st.path.c_str());
      rmdir((st.dir + "/conf").c_str());
      rmdir((st.dir + "/registry").c_str());
      rmdir(st.dir.c_str());
    });
    return s;
  }();
  return *state;
}

void WriteFile(const std::string &path, const uint8_t *data, size_t size) {
  FILE *fp = fopen(path.c_str(), "wb");
  Check(fp != nullptr, "fopen");
  Check(fwrite(data, 1, size, fp) == size, "fwrite");
  Check(fclose(fp) == 0, "fclose");
}

std::string ReadFile(const std::string &path) {
  std::string out;
  FILE *fp = fopen(path.c_str(), "rb");
  Check(fp != nullptr, "written file missing");
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, fp)) > 0) {
    out.append(chunk, n);
  }
  fclose(fp);
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Expected is the reader's result worked out independently: lines end at
// '\n'; a line counts up to its first NUL within its first 255 bytes.
Attrs Expected(const std::string &bytes) {
  Attrs out;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) {
      end = bytes.size();
    }
    std::string line = bytes.substr(start, std::min<size_t>(end - start, 255));
    line = line.substr(0, line.find('\0'));
    start = end + 1;
    if (!line.empty() && line[0] == '#') {
      continue;
    }
    std::vector<std::string> tokens;
    size_t i = 0;
    while (tokens.size() < 2 && i < line.size()) {
      while (i < line.size() && IsBlank(line[i])) {
        ++i;
      }
      size_t j = i;
      while (j < line.size() && !IsBlank(line[j])) {
        ++j;
      }
      if (j > i) {
        tokens.push_back(line.substr(i, j - i));
      }
      i = j;
    }
    if (tokens.empty()) {
      continue;
    }
    std::string value = tokens.size() > 1 ? tokens[1] : "";
    bool replaced = false;
    for (auto &attr : out) {
      if (attr.first == tokens[0]) {
        attr.second = value;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out.emplace_back(tokens[0], value);
    }
  }
  return out;
}

Attrs AttrsOf(const KtSet *node) {
  Attrs out;
  for (const KtSetAttr *a = node->first_attr(); a != nullptr; a = a->next) {
    out.emplace_back(a->name.text(), ktobj_name(a->value));
  }
  return out;
}

// Known lists what the writer must write of |attrs|: the known names in
// table order, when set, not empty and short enough for a 256-byte line.
Attrs Known(const Attrs &attrs) {
  Attrs out;
  for (const char *name : kNames) {
    for (const auto &[n, v] : attrs) {
      if (n == name && !v.empty() && n.size() + v.size() + 10 <= 256) {
        out.emplace_back(n, v);
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  State &s = Setup();
  WriteFile(s.path, data, size);
  KtSet *node = ktconf_read_smtp();
  Check(node != nullptr, "read failed");
  const Attrs attrs = AttrsOf(node);
  Check(attrs == Expected(std::string(reinterpret_cast<const char *>(data), size)),
        "attributes differ from the file's lines");

  Check(ktconf_write_smtp(node) == 0, "write failed");
  ktobj_free(node);
  const Attrs known = Known(attrs);
  std::string lines;
  for (const auto &[n, v] : known) {
    lines += n + " " + v + "\n";
  }
  Check(ReadFile(s.path) == lines, "written file differs");

  // What was written reads back as the same attributes.
  KtSet *again = ktconf_read_smtp();
  Check(again != nullptr, "read back failed");
  Check(AttrsOf(again) == known, "read back differs");
  ktobj_free(again);
  return 0;
}
