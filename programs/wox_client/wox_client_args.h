// wox_client's command line and its URL list, decided before and apart from
// the sessions.
//
//   wox_client url1 [url2 ...] [-n number] [-b]
//   wox_client -f url-file [-n number] [-b]
//
// "-b" must be the last argument, and "-n" with its number comes just before
// it (or last). Everything is printed on stderr (|err| here, for tests).
#ifndef ZARIC_PROGRAMS_WOX_CLIENT_WOX_CLIENT_ARGS_H
#define ZARIC_PROGRAMS_WOX_CLIENT_WOX_CLIENT_ARGS_H

#include <cstdio>

namespace zaric {

// What the command line asks for.
struct WoxClientOptions {
  bool file_mode = false;
  const char *url_file = nullptr;  // argv's text, in file mode
  int bad_dict = 0;                // 1: requests name the dictionary version + 1
  int rounds = 1;                  // how many times the URLs are sent
};

// wox_client_usage writes the usage text for |program| to |err|.
void wox_client_usage(FILE *err, const char *program) noexcept;

// wox_client_parse_args reads the command line: "-f" as the first argument
// selects file mode with the next argument as the file; a last "-b" sets
// bad_dict; a "-n" second to last (with more than two words left) gives the
// rounds. "-b" and "-n number" are taken off: |*argc| shrinks to the words
// that remain, so that argv[1] to argv[*argc - 1] are the URLs in URL mode.
// Returns 0, or 9 after writing the usage to |err|: "-f" without a file, a
// number of rounds below 1, no URL, a lone word beginning with '-', or a
// word from the third to the second to last beginning with '-'.
int wox_client_parse_args(WoxClientOptions *out, FILE *err, int *argc, char **argv) noexcept;

// The URLs to categorise: urls[1] to urls[count] (urls[0] unused and NULL),
// each an owned text, followed by NULL.
struct WoxUrlList {
  char **urls = nullptr;
  int count = 0;
};

// wox_client_urls_from_args copies argv[1] to argv[argc - 1] into |out|.
// wox_client_urls_from_file reads |path| into |out|: every line, whole, cut
// at its first CR or LF; an empty line gives an empty URL, a last line
// without a line end still counts, and nothing follows a final line end.
// Both return 0, or the exit status after writing its message to |err|:
//   1  the file cannot be opened ("Can't open file %s\n");
//   2  no memory for the list;
//   4  no memory for a URL.
// On failure |out| is left empty. wox_client_urls_free frees the list.
int wox_client_urls_from_args(WoxUrlList *out, FILE *err, int argc, char **argv) noexcept;
int wox_client_urls_from_file(WoxUrlList *out, FILE *err, const char *path) noexcept;
void wox_client_urls_free(WoxUrlList *list) noexcept;

}  // namespace zaric

#endif  // ZARIC_PROGRAMS_WOX_CLIENT_WOX_CLIENT_ARGS_H
