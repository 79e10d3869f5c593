// Test support: what /proc says about a process's memory.
#ifndef ZARIC_TESTS_SUPPORT_PROC_STATUS_H
#define ZARIC_TESTS_SUPPORT_PROC_STATUS_H

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace zaric_test {

// ProcStatusKb returns the value in kB of |field| ("VmRSS", "VmHWM", ...) in
// /proc/<pid>/status, or -1 when the process or the field is not there.
inline long ProcStatusKb(pid_t pid, const std::string &field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string key = field + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) {
      return atol(line.c_str() + key.size());
    }
  }
  return -1;
}

}  // namespace zaric_test

#endif  // ZARIC_TESTS_SUPPORT_PROC_STATUS_H
