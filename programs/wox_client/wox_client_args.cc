#include "programs/wox_client/wox_client_args.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/cursor.h"

namespace zaric {

namespace {

constexpr char kNoArrayMemory[] = "Not enough space for URL array. Cannot send cat request.\n";
constexpr char kNoUrlMemory[] = "Not enough space for URL. Cannot send cat request\n";

// Builder grows a list one URL at a time; it owns what it holds until
// Release hands it over.
class Builder {
 public:
  ~Builder() { wox_client_urls_free(&list_); }

  // Add appends a copy of |len| bytes of |text|; 0, 2 or 4 as the list's
  // readers return.
  int Add(FILE *err, const char *text, size_t len) {
    if (list_.count + 2 >= capacity_) {
      int grown = capacity_ == 0 ? 16 : capacity_ * 2;
      if (grown <= capacity_) {
        fputs(kNoArrayMemory, err);
        return 2;
      }
      void *more = realloc(list_.urls, static_cast<size_t>(grown) * sizeof(char *));
      if (more == nullptr) {
        fputs(kNoArrayMemory, err);
        return 2;
      }
      list_.urls = static_cast<char **>(more);
      capacity_ = grown;
      if (list_.count == 0) {
        list_.urls[0] = nullptr;
      }
    }
    char *copy = static_cast<char *>(malloc(len + 1));
    if (copy == nullptr) {
      fputs(kNoUrlMemory, err);
      return 4;
    }
    memcpy(copy, text, len);
    copy[len] = '\0';
    list_.urls[++list_.count] = copy;
    list_.urls[list_.count + 1] = nullptr;
    return 0;
  }

  // Release moves the list to |out|; an empty list still gets its array, so
  // that urls[1] reads NULL.
  int Release(FILE *err, WoxUrlList *out) {
    if (list_.urls == nullptr) {
      list_.urls = static_cast<char **>(calloc(2, sizeof(char *)));
      if (list_.urls == nullptr) {
        fputs(kNoArrayMemory, err);
        return 2;
      }
    }
    *out = list_;
    list_ = WoxUrlList{};
    return 0;
  }

 private:
  WoxUrlList list_;
  int capacity_ = 0;
};

// UrlLength is the length of |line|'s text before its first CR or LF.
size_t UrlLength(const char *line, size_t len) {
  Cursor in(line, len);
  size_t n = 0;
  uint8_t c = 0;
  while (in.get_u8(&c) && c != '\r' && c != '\n') {
    ++n;
  }
  return n;
}

}  // namespace

void wox_client_usage(FILE *err, const char *program) noexcept {
  fprintf(err, "Usage: %s  url1 [url2 [url3 [..]]] [-n <number>] [-b]\n", program);
  fprintf(err, "   or: %s  -f <url-file> [-n <number>] [-b]\n", program);
  fputs("     Which will categorize the listed urls.\n", err);
  fputs("     -n specifies the (positive) number of time to send the URLs.\n", err);
  fputs("     -b forces the usage of BAD dictionary version.\n", err);
  fputs("     -f specifies a file which contains the list of URLs.\n", err);
}

int wox_client_parse_args(WoxClientOptions *out, FILE *err, int *argc, char **argv) noexcept {
  const char *program = *argc > 0 && argv[0] != nullptr ? argv[0] : "wox_client";
  int n = *argc;
  auto usage = [&] {
    wox_client_usage(err, program);
    return 9;
  };
  if (n > 1 && strcmp(argv[1], "-f") == 0) {
    if (n < 3) {
      return usage();
    }
    out->file_mode = true;
    out->url_file = argv[2];
  }
  if (n > 1 && strcmp(argv[n - 1], "-b") == 0) {
    out->bad_dict = 1;
    --n;
  }
  if (n > 2 && strcmp(argv[n - 2], "-n") == 0) {
    out->rounds = atoi(argv[n - 1]);
    if (out->rounds < 1) {
      return usage();
    }
    n -= 2;
  }
  if (n < 2 || (n == 2 && argv[1][0] == '-')) {
    return usage();
  }
  for (int i = 2; i < n - 1; ++i) {
    if (argv[i][0] == '-') {
      return usage();
    }
  }
  *argc = n;
  return 0;
}

int wox_client_urls_from_args(WoxUrlList *out, FILE *err, int argc, char **argv) noexcept {
  Builder list;
  for (int i = 1; i < argc; ++i) {
    if (int status = list.Add(err, argv[i], strlen(argv[i])); status != 0) {
      return status;
    }
  }
  return list.Release(err, out);
}

int wox_client_urls_from_file(WoxUrlList *out, FILE *err, const char *path) noexcept {
  FILE *in = fopen(path, "rb");
  if (in == nullptr) {
    fprintf(err, "Can't open file %s\n", path);
    return 1;
  }
  Builder list;
  char *line = nullptr;
  size_t size = 0;
  int status = 0;
  for (;;) {
    errno = 0;
    ssize_t got = getline(&line, &size, in);
    if (got < 0) {
      // A line that could not be held whole is no memory for a URL; a read
      // error ends the list as the end of the file does.
      if (errno == ENOMEM || errno == EOVERFLOW) {
        fputs(kNoUrlMemory, err);
        status = 4;
      }
      break;
    }
    status = list.Add(err, line, UrlLength(line, static_cast<size_t>(got)));
    if (status != 0) {
      break;
    }
  }
  free(line);
  fclose(in);
  return status != 0 ? status : list.Release(err, out);
}

void wox_client_urls_free(WoxUrlList *list) noexcept {
  if (list->urls != nullptr) {
    for (int i = 1; i <= list->count; ++i) {
      free(list->urls[i]);
    }
    free(list->urls);
  }
  *list = WoxUrlList{};
}

}  // namespace zaric
