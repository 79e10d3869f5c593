#include "programs/yor_client/yor_client_args.h"

#include <sys/stat.h>

#include <cstring>

namespace zaric {

namespace {

// BaseName is the part of |path| after its last '/'.
std::string BaseName(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsDirectory(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The identity of an existing file; inputs that cannot be examined are left
// to the open at their session's start, which reports them.
struct FileId {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  bool regular = false;
};

FileId Identify(const std::string &path) {
  FileId id;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.regular = S_ISREG(st.st_mode);
  }
  return id;
}

}  // namespace

void yor_client_usage(FILE *err, const char *program) noexcept {
  fprintf(err, "Usage:\n   %s [-v] from_file to_file\n", program);
  fprintf(err, "   %s [-v] from_file1 [from_file2...] directory\n", program);
}

int yor_client_plan(YorClientPlan *out, FILE *err, int argc, char *const argv[]) noexcept {
  const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "yor_client";
  int first = 1;
  if (argc > 1 && strcmp(argv[1], "-v") == 0) {
    out->verbose = true;
    first = 2;
  }
  const int count = argc - first;
  if (count < 2) {
    yor_client_usage(err, program);
    return 1;
  }
  const std::string last = argv[argc - 1];
  out->directory_mode = IsDirectory(last);
  if (!out->directory_mode && count > 2) {
    yor_client_usage(err, program);
    return 1;
  }
  for (int i = first; i < argc - 1; ++i) {
    std::string input = argv[i];
    std::string output = out->directory_mode ? last + "/output_" + BaseName(input) : last;
    out->jobs.push_back({input, output});
  }

  // Two inputs of one base name would write one output at once.
  for (size_t i = 0; i < out->jobs.size(); ++i) {
    for (size_t j = i + 1; j < out->jobs.size(); ++j) {
      if (out->jobs[i].output == out->jobs[j].output) {
        fprintf(err, "%s: '%s' and '%s' have the same base name, refusing to write '%s' twice\n",
                program, out->jobs[i].input.c_str(), out->jobs[j].input.c_str(),
                out->jobs[i].output.c_str());
        return 1;
      }
    }
  }

  std::vector<FileId> inputs;
  for (const YorClientJob &job : out->jobs) {
    inputs.push_back(Identify(job.input));
  }
  // An output that is an input would be truncated before it is read. Names
  // can differ for one file (links, "./"), so compare device and inode.
  for (const YorClientJob &job : out->jobs) {
    FileId target = Identify(job.output);
    if (!target.exists) {
      continue;
    }
    for (size_t k = 0; k < inputs.size(); ++k) {
      if (inputs[k].exists && inputs[k].dev == target.dev && inputs[k].ino == target.ino) {
        fprintf(err, "%s: output '%s' is the input '%s', refusing to overwrite it\n", program,
                job.output.c_str(), out->jobs[k].input.c_str());
        return 1;
      }
    }
  }

  // Stream offsets at and above 0x40000000 are the protocol's marks: the
  // library refuses such bytes, and the push would be retried forever.
  for (size_t k = 0; k < inputs.size(); ++k) {
    if (inputs[k].exists && inputs[k].regular && inputs[k].size >= kYorClientMaxInput) {
      fprintf(err, "%s: input '%s' has %lld bytes; inputs must stay below %lld bytes\n", program,
              out->jobs[k].input.c_str(), static_cast<long long>(inputs[k].size),
              static_cast<long long>(kYorClientMaxInput));
      return 2;
    }
  }
  return 0;
}

}  // namespace zaric
