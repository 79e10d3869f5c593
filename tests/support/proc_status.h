// Test support: what /proc says about a process's memory and CPU time.
#ifndef ZARIC_TESTS_SUPPORT_PROC_STATUS_H
#define ZARIC_TESTS_SUPPORT_PROC_STATUS_H

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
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

// ProcCpuSeconds returns the CPU time, user and system, that process |pid|
// has used so far (/proc/<pid>/stat), or -1 when it cannot be read.
inline double ProcCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The command name, in parentheses, may hold blanks: the fields that
  // follow it are counted from its closing parenthesis.
  size_t end = stat.rfind(')');
  if (end == std::string::npos) {
    return -1;
  }
  std::istringstream fields(stat.substr(end + 1));
  std::string field;
  // utime and stime are the 14th and 15th fields; the state, the 3rd, is
  // the first after the name.
  for (int i = 3; i < 14 && fields >> field; ++i) {
  }
  long utime = -1;
  long stime = -1;
  if (!(fields >> utime >> stime) || utime < 0 || stime < 0) {
    return -1;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace zaric_test

#endif  // ZARIC_TESTS_SUPPORT_PROC_STATUS_H
