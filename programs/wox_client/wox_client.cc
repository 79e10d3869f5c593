// wox_client: the sample URL-categorisation client. It fetches the server's
// dictionary and description, then has a list of URLs categorised, one
// session per URL, in one or more rounds; it prints each answer against the
// dictionary and the statistics of each round.
//
//   wox_client url1 [url2 ...] [-n number] [-b]
//   wox_client -f url-file [-n number] [-b]
//
// The server is the entity "wox_server" of "wox.conf" (in the SDK
// directory): "wox_server ip A" and "wox_server port P". The file also holds
// the seven request values "src_port", "dst_port", "src_ip", "dst_ip",
// "mask_1", "mask_2" and "rule_type". Everything is printed on stderr.
//
// A category request that has no answer after its time-out is counted as
// not received; its session stays open, and an answer that still comes is
// printed without being counted again. So a run with a URL the server never
// answers does not end by itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_set>
#include <vector>

#include "programs/wox_client/wox_client_args.h"
#include "protocols/wox/wox_protocol.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_env.h"
#include "sdk/zaric_session.h"

// How long a category request waits for its answer. The tests' copy of the
// program is built with a shorter one.
#ifndef WOX_CLIENT_CAT_TIMEOUT_MS
#define WOX_CLIENT_CAT_TIMEOUT_MS 180000
#endif

namespace {

// The application slot of each session: one of these, or the index (1 or
// more) of the URL whose category request the session carries.
enum : intptr_t {
  kDictSession = -3,
  kDescSession = -2,
  kFinished = -1,
};

// The statistics of one round.
struct RoundStats {
  int sent = 0;
  int received = 0;
  int not_received = 0;
  int errors = 0;
  timespec start{};
  timespec end{};
};

struct Globals {
  ZaricEnv *env = nullptr;
  ZaricEntity *client = nullptr;
  ZaricEntity *server = nullptr;
  int argc = 0;
  char **argv = nullptr;
  zaric::WoxClientOptions options;
  zaric::WoxUrlList urls;  // freed at exit: a late answer still prints its URL
  int rounds_left = 0;

  int dict_version = 0;
  int mask_len = 0;
  std::vector<std::string> dict;  // every entry the server sent

  bool conf_read = false;
  std::string src_port, dst_port, src_ip, dst_ip, mask_1, mask_2, rule_type;
  int toggle = 0;  // 0: the next URL takes mask_1; alternates across rounds

  RoundStats stats;
  bool in_round = false;  // a round's statistics are still to be printed
  bool sending = false;   // the requests of a round are being sent

  // The URL sessions whose request timed out: already counted as not
  // received, so that neither their answer nor their end counts again. The
  // state is the session's (a URL is sent once per round, and a session of
  // an earlier round may still be open); its end takes it out.
  std::unordered_set<ZaricSession *> timed_out;
};

Globals g;

[[noreturn]] void Exit(int status) {
  fflush(nullptr);
  exit(status);
}

intptr_t SlotOf(ZaricSession *session) {
  void **slot = zaric_session_opaque(session);
  return slot != nullptr ? reinterpret_cast<intptr_t>(*slot) : kFinished;
}

void SetSlot(ZaricSession *session, intptr_t value) {
  if (void **slot = zaric_session_opaque(session); slot != nullptr) {
    *slot = reinterpret_cast<void *>(value);
  }
}

bool IsUrlIndex(intptr_t value) {
  return value >= 1 && value <= g.urls.count;
}

template <typename F>
ZaricHookFunc Hook(F *handler) {
  return reinterpret_cast<ZaricHookFunc>(handler);
}

// ---------------------------------------------------------------------------
// Rounds

void StartRounds();

void PrintStats() {
  clock_gettime(CLOCK_MONOTONIC, &g.stats.end);
  long seconds = static_cast<long>(g.stats.end.tv_sec - g.stats.start.tv_sec);
  long micros = (g.stats.end.tv_nsec / 1000) - (g.stats.start.tv_nsec / 1000);
  long millis = micros / 1000;
  const std::string hashes(72, '#');
  fprintf(stderr, "%s\n", hashes.c_str());
  fprintf(stderr, "Total time of session: %.3f seconds.\n",
          static_cast<double>(seconds) + static_cast<double>(millis) / 1000.0);
  fprintf(stderr, "%d packets sent, %d received, %d not received, %d errors.\n", g.stats.sent,
          g.stats.received, g.stats.not_received, g.stats.errors);
  fprintf(stderr, "%s\n", hashes.c_str());
}

bool RoundDone() {
  return g.stats.received + g.stats.not_received >= g.stats.sent;
}

void NextRoundTimer(void *) {
  StartRounds();
}

// CheckRound prints the round's statistics once every request sent has been
// answered or given up, and goes on with the next round: at once, or from
// the loop when |defer| (a session's end, whose teardown is still running).
void CheckRound(bool defer) {
  if (!g.in_round || g.sending || !RoundDone()) {
    return;
  }
  g.in_round = false;
  PrintStats();
  if (g.rounds_left > 0) {
    if (defer) {
      zaric_schedule(g.env, 0, NextRoundTimer, nullptr);
    } else {
      StartRounds();
    }
  }
}

void ReadConf() {
  struct Key {
    const char *name;
    std::string *value;
  };
  const Key keys[] = {
      {"src_port", &g.src_port},   {"dst_port", &g.dst_port}, {"src_ip", &g.src_ip},
      {"dst_ip", &g.dst_ip},       {"mask_1", &g.mask_1},     {"mask_2", &g.mask_2},
      {"rule_type", &g.rule_type},
  };
  bool missing = false;
  for (const Key &key : keys) {
    const char *value = zaric_get_conf(g.env, key.name, nullptr);
    if (value == nullptr) {
      missing = true;
    } else {
      *key.value = value;
    }
  }
  if (missing) {
    fputs(
        "do_cat: Error occured while reading date in configuration file. \t\t\t\t\t\n"
        "At least one of the following entries is missing : \t\t\t\t\t\n"
        "src_port, dst_port, src_ip, dst_ip, mask_2, mask_1\n",
        stderr);
    Exit(1);
  }
  g.conf_read = true;
}

// MakeMask builds a mask of the dictionary's length whose bit i is set when
// character i of |bits| is '1'.
unsigned char *MakeMask(const std::string &bits) {
  unsigned char *mask = wox_mask_create(g.mask_len);
  for (int i = 0; mask != nullptr && i < g.mask_len && static_cast<size_t>(i) < bits.size(); ++i) {
    if (bits[static_cast<size_t>(i)] == '1') {
      wox_mask_set_bit(mask, g.mask_len, i);
    }
  }
  return mask;
}

void CatTimeout(void *arg);

// SendUrl sends the category request of URL |index| with |mask|.
void SendUrl(int index, const unsigned char *mask, const char *len_text) {
  const char *url = g.urls.urls[index];
  // A mask of no bits is written "0x"; any other mask that is missing could
  // not be made.
  const char *mask_text =
      mask != nullptr || g.mask_len <= 0 ? wox_mask_to_string(mask, g.mask_len, nullptr) : nullptr;
  if (mask_text == nullptr) {
    fputs("Error encountered while converting client's mask to string", stderr);
    Exit(1);
  }
  ZaricSession *session = wox_new_session(g.client, g.server);
  if (session == nullptr) {
    fprintf(stderr, "Unable to make session for url=%s : %s", url, zaric_error_text(-1));
    ++g.stats.errors;
    return;
  }
  SetSlot(session, index);
  zaric_info *info = zaric_info_init();
  zaric_info_set(info, "source", "ip", g.src_ip.c_str(), nullptr);
  zaric_info_set(info, "source", "port", g.src_port.c_str(), nullptr);
  zaric_info_set(info, "destination", "ip", g.dst_ip.c_str(), nullptr);
  zaric_info_set(info, "destination", "port", g.dst_port.c_str(), nullptr);
  zaric_info_set(info, "user_name", "", nullptr);
  zaric_info_set(info, "mask", mask_text, nullptr);
  zaric_info_set(info, "mask_len", len_text, nullptr);
  zaric_info_set(info, "rule", "type", g.rule_type.c_str(), nullptr);
  fputs("Added client request mask to info\n", stderr);

  const int version = g.dict_version + g.options.bad_dict;
  fputs("\n- - - - - - - - - - - WOX Client Request Data\n", stderr);
  fprintf(stderr, "Requested URL:      %s\n", url);
  fprintf(stderr, "Source IP:          %s\n", g.src_ip.c_str());
  fprintf(stderr, "Destination IP:     %s\n", g.dst_ip.c_str());
  fprintf(stderr, "Source port:        %s\n", g.src_port.c_str());
  fprintf(stderr, "Destination port:   %s\n", g.dst_port.c_str());
  fprintf(stderr, "Dictionary version: %d\n", version);
  fputs("- - - - - - - - - - - \n\n", stderr);
  wox_print_mask(mask, g.mask_len);

  int rc = wox_client_make_cat_rqst(session, url, version, info);
  zaric_info_destroy(info);
  if (rc != 0) {
    // Never sent (too long for the request, or refused by the comm): an
    // error like a session that could not be opened, and nothing to wait
    // for.
    ++g.stats.errors;
    SetSlot(session, kFinished);
    wox_end_session(session);
    return;
  }
  ++g.stats.sent;
  zaric_schedule(g.env, WOX_CLIENT_CAT_TIMEOUT_MS, CatTimeout, session);
}

// StartRound sends every URL once.
void StartRound() {
  if (!g.conf_read) {
    ReadConf();
  }
  unsigned char *masks[2] = {MakeMask(g.mask_1), MakeMask(g.mask_2)};
  char len_text[16];
  snprintf(len_text, sizeof len_text, "%d", g.mask_len);

  g.stats = RoundStats{};
  clock_gettime(CLOCK_MONOTONIC, &g.stats.start);
  g.in_round = true;
  g.sending = true;
  for (int i = 1; i <= g.urls.count; ++i) {
    const unsigned char *mask = masks[g.toggle];
    g.toggle ^= 1;
    SendUrl(i, mask, len_text);
  }
  g.sending = false;
  free(masks[0]);
  free(masks[1]);
}

// StartRounds runs rounds while rounds are left; it returns when a round
// waits for answers (whose handlers go on) or when none is left.
void StartRounds() {
  while (g.rounds_left > 0) {
    --g.rounds_left;
    StartRound();
    // A round in which nothing could be sent is over at once.
    if (!RoundDone()) {
      return;
    }
    g.in_round = false;
    PrintStats();
  }
}

void CatTimeout(void *arg) {
  auto *session = static_cast<ZaricSession *>(arg);
  intptr_t index = SlotOf(session);
  if (!IsUrlIndex(index)) {
    return;
  }
  fprintf(stderr, "cat request session for url %s timed out", g.urls.urls[index]);
  g.timed_out.insert(session);
  ++g.stats.not_received;
  CheckRound(false);
}

// ---------------------------------------------------------------------------
// Handlers of the client entity

void Start(void *) {
  ZaricSession *dict = wox_new_session(g.client, g.server);
  if (dict == nullptr) {
    fprintf(stderr, "Unable to create dict sessions : %s\n", zaric_error_text(-1));
    Exit(7);
  }
  SetSlot(dict, kDictSession);
  wox_client_make_dict_rqst(dict);
  ZaricSession *desc = wox_new_session(g.client, g.server);
  if (desc == nullptr) {
    fprintf(stderr, "Unable to create desc sessions : %s\n", zaric_error_text(-1));
    Exit(8);
  }
  SetSlot(desc, kDescSession);
  wox_client_make_desc_rqst(desc);
}

int DictHandler(ZaricSession *session, int version, char **entries, int count, int mask_len,
                int status) {
  // Only the dictionary session asked for it; another would build the URL
  // list a second time under sessions that still use it.
  if (SlotOf(session) != kDictSession) {
    return 0;
  }
  g.dict_version = version;
  g.mask_len = mask_len;
  SetSlot(session, kFinished);
  if (status != WOX_OK) {
    fputs("dict_handler got status!=WOX_OK !\n", stderr);
    Exit(5);
  }
  if (mask_len < count || mask_len % 8 != 0) {
    fprintf(stderr, "bad value of mask_len (%d)or dict_elems(%d) !\n", mask_len, count);
    Exit(6);
  }
  fprintf(stderr, "\n DICT VERSION = %d\n", version);
  fprintf(stderr, " mask len   = %d\n", mask_len);
  fprintf(stderr, " dict elems = %d\n\n", count);
  if (mask_len > 32) {
    fputs("Check if the current KT-1 version supports mask_len greater than 32!\n", stderr);
  }
  g.dict.clear();
  g.dict.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    g.dict.emplace_back(entries[i] != nullptr ? entries[i] : "");
    if (!g.dict.back().empty()) {
      fprintf(stderr, "dict[%2d] = %s\n", i, g.dict.back().c_str());
    }
  }
  wox_end_session(session);

  int rc = g.options.file_mode
               ? zaric::wox_client_urls_from_file(&g.urls, stderr, g.options.url_file)
               : zaric::wox_client_urls_from_args(&g.urls, stderr, g.argc, g.argv);
  if (rc != 0) {
    Exit(rc);
  }
  StartRounds();
  return 0;
}

int DescHandler(ZaricSession *session, const char *description, int status) {
  // Only the description session asked for it; another session's slot is
  // its own state.
  if (SlotOf(session) != kDescSession) {
    return 0;
  }
  if (description == nullptr || description[0] == '\0') {
    fputs("Description string is empty\n", stderr);
  } else {
    fprintf(stderr, "DESCRIPTION : %s (status = %d)\n", description, status);
  }
  SetSlot(session, kFinished);
  wox_end_session(session);
  return 0;
}

int CatHandler(ZaricSession *session, int mask_len, unsigned char *mask, int status,
               WoxCacheInfo *cache, const char *redirect) {
  intptr_t index = SlotOf(session);
  // An answer on a session that asked for no category names no URL.
  if (!IsUrlIndex(index)) {
    return 0;
  }
  wox_add_cache_info_to_dg(cache);
  fprintf(stderr, "cat_handler: redirection URL: %s\n", redirect != nullptr ? redirect : "(null)");
  zaric_deschedule(g.env, CatTimeout, session);
  SetSlot(session, kFinished);
  // An answer after the time-out is printed; its request was counted then.
  const bool late = g.timed_out.erase(session) > 0;
  fprintf(stderr, "\n %2d) url=%s\n_________________________________________\n",
          static_cast<int>(index), g.urls.urls[index]);
  if (status != WOX_OK) {
    fprintf(stderr, " status = %d  (%d means DICT VERSION ERROR)\n", status,
            WOX_DICT_VERSION_ERROR);
    if (!late) {
      ++g.stats.errors;
    }
  } else {
    const int known = static_cast<int>(g.dict.size());
    for (int i = 0; i < mask_len; ++i) {
      if (wox_mask_get_bit(mask, mask_len, i) == 0) {
        continue;
      }
      if (i < known) {
        fprintf(stderr, " %2d : %s\n", i, g.dict[static_cast<size_t>(i)].c_str());
      } else {
        fprintf(stderr, "A non-existant dictionary entry was matched in server's response (%d)\n",
                i);
        if (!late) {
          ++g.stats.errors;
        }
      }
    }
  }
  wox_end_session(session);
  if (!late) {
    ++g.stats.received;
    CheckRound(false);
  }
  return 0;
}

int StartHandler(ZaricSession *session) {
  fputs("WOX client start_handler invoked\n", stderr);
  SetSlot(session, kFinished);
  return 0;
}

void EndHandler(ZaricSession *session) {
  fputs("WOX client end_handler invoked\n", stderr);
  intptr_t slot = SlotOf(session);
  // The session's time-out must not outlive it.
  zaric_deschedule(g.env, CatTimeout, session);
  const bool late = g.timed_out.erase(session) > 0;
  if (slot == kDictSession) {
    fputs("Dict request session ended without getting reply!\n", stderr);
  } else if (slot == kDescSession) {
    fputs("Desc request session ended without getting reply!\n", stderr);
  } else if (IsUrlIndex(slot)) {
    if (g.options.file_mode) {
      fprintf(stderr, "Cat request session (url no. %d in file %s) ended without getting reply!\n",
              static_cast<int>(slot), g.options.url_file);
    } else {
      fprintf(stderr, "Cat request session (url=%s) ended without getting reply!\n",
              g.urls.urls[slot]);
    }
    if (!late) {
      ++g.stats.not_received;
      CheckRound(true);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (int status = zaric::wox_client_parse_args(&g.options, stderr, &argc, argv); status != 0) {
    return status;
  }
  g.rounds_left = g.options.rounds;

  g.env =
      zaric_init(ZARIC_CONFIG_FILE, "wox.conf", ZARIC_CONFIG_ARGV, &argc, argv, ZARIC_END_OF_LIST);
  if (g.env == nullptr) {
    fprintf(stderr, "Unable to create zaric env: %s\n", zaric_error_text(-1));
    return 10;
  }
  // What is left of the command line once the "-v" settings are taken.
  g.argc = argc;
  g.argv = argv;

  g.client =
      zaric_init_entity(g.env, wox_client_entity_type, ZARIC_ENTITY_NAME, "my_wox_client",
                        WOX_DESC_HANDLER, Hook(DescHandler), WOX_DICT_HANDLER, Hook(DictHandler),
                        WOX_CAT_HANDLER, Hook(CatHandler), ZARIC_SESSION_CREATOR_HANDLER,
                        Hook(StartHandler), ZARIC_SESSION_DELETOR_HANDLER, Hook(EndHandler), 0);
  if (g.client == nullptr) {
    fprintf(stderr, "Unable to create client: %s\n", zaric_error_text(-1));
    return 11;
  }
  g.server = zaric_init_entity(g.env, wox_server_entity_type, ZARIC_ENTITY_NAME, "wox_server", 0);
  if (g.server == nullptr) {
    fprintf(stderr, "Unable to create server-ref: %s\n", zaric_error_text(-1));
    return 12;
  }

  zaric_schedule(g.env, 0, Start, nullptr);
  zaric_mainloop(g.env);
  fputs("\nWOX client sample program: mainloop returned\n", stderr);

  zaric_destroy_entity(g.client);
  zaric_destroy_entity(g.server);
  zaric_env_destroy(g.env);
  zaric::wox_client_urls_free(&g.urls);
  return 0;
}
