// yor_client's command line: which files go where, decided before anything
// is created.
//
//   yor_client [-v] from_file to_file
//   yor_client [-v] from_file1 [from_file2 ...] directory
//
// A last argument that is an existing directory means directory mode: each
// input goes to "<directory>/output_<base name>". Anything else means file
// mode, which takes exactly one input; the output file is created only when
// its session starts, so a command line that is refused leaves every file as
// it was.
#ifndef ZARIC_PROGRAMS_YOR_CLIENT_YOR_CLIENT_ARGS_H
#define ZARIC_PROGRAMS_YOR_CLIENT_YOR_CLIENT_ARGS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zaric {

// Inputs must end below stream offset 0x40000000, where the protocol's
// offset words keep their "unlimited" and "end not known" marks.
inline constexpr int64_t kYorClientMaxInput = 0x40000000;

// One session's files.
struct YorClientJob {
  std::string input;   // as given on the command line
  std::string output;  // the output path
};

// What one run of yor_client does.
struct YorClientPlan {
  bool verbose = false;
  bool directory_mode = false;
  std::vector<YorClientJob> jobs;  // in argument order
};

// yor_client_usage writes the usage text for |program| to |err|.
void yor_client_usage(FILE *err, const char *program) noexcept;

// yor_client_plan reads |argc| texts of |argv| (argv[0] the program) into
// |out|. Returns 0 when the run may start; otherwise the exit status, after
// it wrote the reason to |err|:
//   1  the usage (fewer than two arguments after -v, or several inputs
//      before a last argument that is not a directory); two inputs with one
//      base name in directory mode, whose outputs would be one file; an
//      output that is one of the inputs (same device and inode), which would
//      be truncated before it is read;
//   2  an input of kYorClientMaxInput bytes or more.
// It creates, opens for writing or changes no file.
int yor_client_plan(YorClientPlan *out, FILE *err, int argc, char *const argv[]) noexcept;

}  // namespace zaric

#endif  // ZARIC_PROGRAMS_YOR_CLIENT_YOR_CLIENT_ARGS_H
