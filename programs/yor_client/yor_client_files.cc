/*
 * Runs one inspection session per input file and turns the library's callbacks into file work.
 * yor_client_file_start builds the request from the configuration, opens both files and asks for a
 * session; the creator handler yor_client_session_start must already have put a FileSession in the
 * session's slot, and file_start then fills it in and pushes the first blocks. Further input goes
 * out on buffer-space signals. Data from either flow is appended to the output, and the reply
 * records the server's opinion. yor_client_session_end compares input with output, frees the state
 * and counts down yor_client_globals.running, stopping the loop at zero.
 */
#include "programs/yor_client/yor_client_files.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/loop/event.h"
#include "programs/yor_client/yor_client_args.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_session.h"

namespace zaric {

// Shared by all sessions: next_number is read and advanced by yor_client_session_start, and
// running is counted down by yor_client_session_end.
YorClientGlobals yor_client_globals;

namespace {

// Size of every input read and of every comparison block; the buffers of this size are static and
// shared by all sessions, which works because everything runs on the loop's thread.
constexpr size_t kBlock = 16384;

// Bits of FileSession::seen.
enum : int {
  // Set by WriteData for the flow it was called for; only kSeenDest decides whether the files are
  // compared at the session's end.
  kSeenDest = 1,
  kSeenSource = 4,
};

// Reply states.
enum : int {
  // kDataBeforeReply is set only from kNoReply, by destination data; a reply sets kReplied
  // whatever came before it.
  kNoReply = 0,
  kDataBeforeReply = 1,
  kReplied = 2,
};

// One session's state, in the session's application slot.
struct FileSession {
  // The input path as given; the output path is derived from it in directory mode.
  std::string input;
  std::string output;
  FILE *in = nullptr;
  FILE *out = nullptr;
  // Input bytes pushed so far; a refused block is read again from here.
  int64_t read_offset = 0;
  // Set when the library refused a block; the next PushInput seeks back before reading.
  bool retry = false;
  // Once true, PushInput does nothing more for this session.
  bool eof_pushed = false;
  int number = 0;
  int reply_state = kNoReply;
  // Replies whose opinion said the content changed; DoDiff only asks whether this is above zero.
  int changed_replies = 0;
  // action and reply_mode are kept from the request so the reply and data handlers can check the
  // server against them.
  int16_t action = 0;
  int16_t reply_mode = 0;
  int seen = 0;
};

// Null when the library has no slot or the slot is empty, as it is after yor_client_session_end.
FileSession *StateOf(ZaricSession *session) {
  void **slot = zaric_session_opaque(session);
  return slot != nullptr ? static_cast<FileSession *>(*slot) : nullptr;
}

// -1 marks log lines written without a session state.
int NumberOf(const FileSession *state) {
  return state != nullptr ? state->number : -1;
}

// Flushes every open stream, including partly written outputs, before exiting.
[[noreturn]] void Exit(int status) {
  fflush(nullptr);
  exit(status);
}

// ---------------------------------------------------------------------------
// The request

struct NamedCode {
  const char *name;
  int code;
};

// Matched by prefix in listed order; YOR_REPLY_ANYTIME is absent because it is the default when
// the key is missing or unknown.
const NamedCode kReplyModes[] = {
    {"YOR_REPLY_FIRST", YOR_REPLY_FIRST},
    {"YOR_SEND_SAFE_DATA", YOR_SEND_SAFE_DATA},
};
const NamedCode kProtocols[] = {
    {"YOR_HTTP_PROTOCOL", YOR_HTTP_PROTOCOL},
    {"YOR_SMTP_PROTOCOL", YOR_SMTP_PROTOCOL},
    {"YOR_FTP_PROTOCOL", YOR_FTP_PROTOCOL},
};
const NamedCode kContents[] = {
    {"YOR_BIN_CONTENT", YOR_BIN_CONTENT},
    {"YOR_TEXT_CONTENT", YOR_TEXT_CONTENT},
    {"YOR_COMPOUND_CONTENT", YOR_COMPOUND_CONTENT},
};
const NamedCode kActions[] = {
    {"YOR_RDONLY", YOR_RDONLY},
    {"YOR_RDWR", YOR_RDWR},
    {"YOR_NONE", YOR_NONE},
};

// ConfCode reads the global key |key|: |absent| when missing; the code of
// the first listed word the value begins with; otherwise |absent| after
// printing |unknown|.
template <size_t N>
int ConfCode(ZaricEnv *env, const char *key, const NamedCode (&codes)[N], int absent,
             const char *unknown) {
  // A null default makes a missing key come back as null.
  const char *value = zaric_get_conf(env, key, nullptr);
  if (value == nullptr) {
    return absent;
  }
  for (const NamedCode &c : codes) {
    // Compares only the name's length, so a value such as "YOR_RDWR extra" still gives YOR_RDWR.
    if (strncmp(value, c.name, strlen(c.name)) == 0) {
      return c.code;
    }
  }
  fputs(unknown, stderr);
  return absent;
}

// Returns the first entry with the code, so a code listed twice prints under its first name.
const char *CodeName(int code, const NamedCode *codes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (codes[i].code == code) {
      return codes[i].name;
    }
  }
  return "Unknown !!!";
}

template <size_t N>
const char *CodeName(int code, const NamedCode (&codes)[N]) {
  return CodeName(code, codes, N);
}

// These list the default codes too, so a request built from defaults prints their names.
const NamedCode kAllContents[] = {
    {"YOR_UNSPECIFIED_CONTENT", YOR_UNSPECIFIED_CONTENT},
    {"YOR_BIN_CONTENT", YOR_BIN_CONTENT},
    {"YOR_TEXT_CONTENT", YOR_TEXT_CONTENT},
    {"YOR_COMPOUND_CONTENT", YOR_COMPOUND_CONTENT},
};
const NamedCode kAllProtocols[] = {
    {"YOR_UNKNOWN_PROTOCOL", YOR_UNKNOWN_PROTOCOL},
    {"YOR_FTP_PROTOCOL", YOR_FTP_PROTOCOL},
    {"YOR_SMTP_PROTOCOL", YOR_SMTP_PROTOCOL},
    {"YOR_HTTP_PROTOCOL", YOR_HTTP_PROTOCOL},
};
const NamedCode kAllReplyModes[] = {
    {"YOR_REPLY_ANYTIME", YOR_REPLY_ANYTIME},
    {"YOR_SEND_SAFE_DATA", YOR_SEND_SAFE_DATA},
    {"YOR_REPLY_FIRST", YOR_REPLY_FIRST},
};

// Reads the request's fields back and prints them.
void PrintRequest(zaric_info *request) {
  const char *name = nullptr;
  const char *command = nullptr;
  int content = -100;
  int protocol = -100;
  int action = -100;
  int reply_mode = -100;
  yor_request_info_get(request, &name, &content, &protocol, &command, &action, &reply_mode);
  fprintf(stderr,
          "Request params\n\tfile: %s \n\ttype: %s \n\tprotocol: %s \n\tprotocol cmd: %s "
          "\n\taction: %s \n\treply mode: %s\n",
          name != nullptr ? name : "", CodeName(content, kAllContents),
          CodeName(protocol, kAllProtocols), command != nullptr ? command : "",
          CodeName(action, kActions), CodeName(reply_mode, kAllReplyModes));
}

// ---------------------------------------------------------------------------
// Input

// PushInput pushes blocks of the input until the library's buffer is full
// (YOR_SIGNAL_BUFFER_SPACE resumes) or the input ends.
void PushInput(ZaricSession *session, FileSession *state) {
  // Without an open input, or once the end was pushed, there is nothing left to send.
  if (state->in == nullptr || state->eof_pushed) {
    return;
  }
  if (state->retry) {
    // The refused block was read already: read it again.
    if (fseeko(state->in, static_cast<off_t>(state->read_offset), SEEK_SET) != 0) {
      fprintf(stderr, "file_input: seek failed: %s\n", strerror(errno));
      Exit(2);
    }
    state->retry = false;
  }
  static char block[kBlock];
  for (;;) {
    size_t n = fread(block, 1, sizeof block, state->in);
    if (n > 0) {
      // Stops before the protocol's marks: with read_offset 0x3FFFC000, a full block of 16384
      // reaches 0x40000000 and the program exits.
      if (state->read_offset + static_cast<int64_t>(n) >= kYorClientMaxInput) {
        // An input that grew since the start (or is no regular file) would
        // otherwise be refused here forever.
        fprintf(stderr, "file_input: '%s' reaches %lld bytes; inputs must stay below %lld bytes\n",
                state->input.c_str(), static_cast<long long>(state->read_offset) + n,
                static_cast<long long>(kYorClientMaxInput));
        Exit(2);
      }
      // A refusal ends this round; yor_client_signals calls PushInput again on
      // YOR_SIGNAL_BUFFER_SPACE.
      if (yor_push_data(session, block, static_cast<int>(n)) != 0) {
        yor_client_log(state->number, "push_data: could not push %d bytes, retry\n",
                       static_cast<int>(n));
        state->retry = true;
        return;
      }
      yor_client_log(state->number, "push_data: pushed %d bytes.\n", static_cast<int>(n));
      // By what was read: a short block advances less than a whole one.
      state->read_offset += static_cast<int64_t>(n);
    }
    // A short read that is neither an error nor the end just loops to read again.
    if (n < sizeof block) {
      if (ferror(state->in) != 0) {
        fprintf(stderr, "file_input: read failed: %s\n", strerror(errno));
        Exit(2);
      }
      if (feof(state->in) != 0) {
        // A null block of length 0 marks the end of input; eof_pushed keeps it from being sent
        // twice.
        yor_push_data(session, nullptr, 0);
        yor_client_log(state->number, "push_data: pushed EOF\n");
        state->eof_pushed = true;
        return;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Output

int WriteData(ZaricSession *session, const char *data, int length, int flow_bit, const char *flow) {
  FileSession *state = StateOf(session);
  if (state == nullptr) {
    fputs("client_get_buf: OPAQUE is null\n", stderr);
    Exit(2);
  }
  // The end of a flow counts as seen too, so that an output the server
  // emptied is still compared; only a chunk is data ahead of the reply.
  state->seen |= flow_bit;
  yor_client_log(state->number, "client_get_buf: len=%d, flow = %s\n", length, flow);
  // The state leaves kNoReply here, so the early-data error is printed at most once per session.
  if (flow_bit == kSeenDest && length >= 0 && state->reply_state == kNoReply) {
    state->reply_state = kDataBeforeReply;
    if (state->reply_mode == YOR_REPLY_FIRST) {
      fprintf(stderr, "%s->%s: ERROR: data sent before reply, but YOR_REPLY_FIRST is required.\n",
              state->input.c_str(), state->output.c_str());
    }
  }
  // Both flows write into the one output file, in the order the chunks come.
  if (data != nullptr && length > 0 && state->out != nullptr) {
    if (fwrite(data, 1, static_cast<size_t>(length), state->out) != static_cast<size_t>(length)) {
      fprintf(stderr, "client_get_buf: write failed: %s\n", strerror(errno));
      Exit(2);
    }
  }
  return 0;
}

enum class Diff { kSame, kModified, kUnknown };

// Compare reads both files from their start, the output first, in blocks.
Diff Compare(FileSession *state) {
  static char out_block[kBlock];
  static char in_block[kBlock];
  // Both streams sit at their ends here; the output was opened with "w+b" so it can be read back,
  // and rewind also clears the input's end-of-file mark.
  rewind(state->out);
  rewind(state->in);
  const char *in_name = state->input.c_str();
  const char *out_name = state->output.c_str();
  for (;;) {
    size_t out_n = fread(out_block, 1, kBlock, state->out);
    if (out_n == 0) {
      if (ferror(state->out) != 0) {
        fprintf(stderr, "error reading %s\n", out_name);
        return Diff::kUnknown;
      }
      // The output ended: the same only when the input ended too.
      size_t more = fread(in_block, 1, 1, state->in);
      if (more == 0 && ferror(state->in) != 0) {
        fputs("error reading input file\n", stderr);
        return Diff::kUnknown;
      }
      if (more > 0) {
        yor_client_log(state->number, "%s is shorter than %s\n", out_name, in_name);
        return Diff::kModified;
      }
      return Diff::kSame;
    }
    size_t in_n = fread(in_block, 1, kBlock, state->in);
    if (in_n == 0) {
      if (ferror(state->in) != 0) {
        fputs("error reading input file\n", stderr);
        return Diff::kUnknown;
      }
      yor_client_log(state->number, "%s is shorter than %s\n", in_name, out_name);
      return Diff::kModified;
    }
    // Both sides read whole blocks until their last one, so counts differ only in the last block:
    // a 20000-byte output against a 16484-byte input gives 3616 and 100 bytes.
    if (in_n != out_n) {
      yor_client_log(state->number, "%s and %s are not the same size\n", in_name, out_name);
      return Diff::kModified;
    }
    if (memcmp(in_block, out_block, in_n) != 0) {
      yor_client_log(state->number, "files are not identical\n");
      return Diff::kModified;
    }
  }
}

// Modified with a changed reply, or with no reply at all, is expected; modified after only
// unchanged replies is an error; same after a changed reply is a warning.
void DoDiff(FileSession *state) {
  // Without a reply the server said nothing to disagree with: the outcome
  // is logged, and the missing reply is reported at the session's end.
  const bool replied = state->reply_state == kReplied;
  switch (Compare(state)) {
    case Diff::kUnknown:
      fputs("Cannot determine if file is modified\n", stderr);
      break;
    case Diff::kModified:
      if (!replied || state->changed_replies > 0) {
        yor_client_log(state->number, "dodiff: file modified\n");
      } else {
        fputs("ERROR: file modified, although server said it wasn't\n", stderr);
      }
      break;
    case Diff::kSame:
      if (replied && state->changed_replies > 0) {
        fputs("WARNING: file not modified, although server said it was\n", stderr);
      } else {
        yor_client_log(state->number, "dodiff: file not modified\n");
      }
      break;
  }
}

}  // namespace

// Each line is flushed at once, so verbose output keeps its order with other stderr text.
void yor_client_log(int number, const char *format, ...) noexcept {
  if (!yor_client_globals.verbose) {
    return;
  }
  fprintf(stderr, "%2d>", number);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fflush(stderr);
}

void yor_client_file_start(ZaricEntity *client, ZaricEntity *server, const std::string &input,
                           const std::string &output) noexcept {
  // The configuration is read again for every file, so each request gets the same settings.
  ZaricEnv *env = client->env;
  zaric_info *request = zaric_info_init();
  if (request == nullptr) {
    fputs("zaric_info_init() failed\n", stderr);
    Exit(2);
  }
  int reply_mode = ConfCode(env, "reply_mode", kReplyModes, YOR_REPLY_ANYTIME,
                            "Unknown reply_mode in conf file, defaulting to YOR_REPLY_ANYTIME\n");
  int protocol = ConfCode(env, "protocol", kProtocols, YOR_UNKNOWN_PROTOCOL,
                          "Unknown protocol in conf file, defaulting to YOR_UNKNOWN_PROTOCOL\n");
  int content =
      ConfCode(env, "content", kContents, YOR_UNSPECIFIED_CONTENT,
               "Unknown content type in conf file, defaulting to YOR_UNSPECIFIED_CONTENT\n");
  int action = ConfCode(env, "action", kActions, YOR_RDWR,
                        "Unknown action in conf file, defaulting to YOR_RDWR\n");
  const char *command = zaric_get_conf(env, "protocol_command", nullptr);
  // These two keys are copied into the request word for word, and only when the configuration has
  // them.
  for (const char *key : {"direction", "allow_send_to_source"}) {
    if (const char *value = zaric_get_conf(env, key, nullptr); value != nullptr) {
      zaric_info_set(request, key, value, nullptr);
    }
  }
  yor_request_info_set(request, input.c_str(), content, protocol, command, action, reply_mode);

  // The input is opened first, so an input that cannot be opened ends the run before the output is
  // created or truncated.
  FILE *in = fopen(input.c_str(), "rb");
  if (in == nullptr) {
    fprintf(stderr, "input_begin: open '%s' failed: %s\n", input.c_str(), strerror(errno));
    Exit(2);
  }
  // "w+b" creates or truncates the output and also lets Compare read it back.
  FILE *out = fopen(output.c_str(), "w+b");
  if (out == nullptr) {
    fprintf(stderr, "input_begin: open '%s' failed: %s\n", output.c_str(), strerror(errno));
    Exit(2);
  }

  zaric_info_set(request, "file", input.c_str(), nullptr);
  ZaricSession *session = yor_init_request(client, server, request);
  if (session == nullptr) {
    fputs("Unable to create session\n", stderr);
    Exit(2);
  }
  // yor_client_session_start, the creator handler, must have run inside yor_init_request; its
  // state is filled in only here, after the session exists.
  FileSession *state = StateOf(session);
  if (state == nullptr) {
    fputs("file_input: opaque is NULL\n", stderr);
    Exit(2);
  }
  PrintRequest(request);

  state->input = input;
  state->output = output;
  state->in = in;
  state->out = out;
  state->action = static_cast<int16_t>(action);
  state->reply_mode = static_cast<int16_t>(reply_mode);
  yor_client_log(state->number, "file_input_begin: copying %s -> %s\n", input.c_str(),
                 output.c_str());
  // The request is no longer read here: it was printed and the session already holds its data.
  zaric_info_destroy(request);
  PushInput(session, state);
}

int yor_client_session_start(ZaricSession *session) noexcept {
  // nothrow so a failed allocation becomes the -1 the library is given, not an exception.
  FileSession *state = new (std::nothrow) FileSession;
  if (state == nullptr) {
    fputs("calloc failed\n", stderr);
    return -1;
  }
  // Numbers start at 1 and count up in the order sessions are created.
  state->number = yor_client_globals.next_number++;
  *zaric_session_opaque(session) = state;
  yor_client_log(state->number, "session_start\n");
  return 0;
}

void yor_client_session_end(ZaricSession *session) noexcept {
  FileSession *state = StateOf(session);
  yor_client_log(NumberOf(state), "session_end\n");
  if (state == nullptr) {
    fputs("session_end: OPAQUE is null\n", stderr);
  } else {
    // Without destination data the output says nothing about the server's work, so no comparison
    // is made.
    if ((state->seen & kSeenDest) != 0 && state->in != nullptr && state->out != nullptr) {
      DoDiff(state);
    }
    if (state->in != nullptr && fclose(state->in) != 0) {
      fputs("session_end: fclose from_file failed\n", stderr);
    }
    if (state->out != nullptr && fclose(state->out) != 0) {
      fputs("session_end: fclose to_file failed\n", stderr);
    }
    if (state->reply_state != kReplied) {
      fprintf(stderr, "session %d: no reply received\n", state->number);
    }
    *zaric_session_opaque(session) = nullptr;
    delete state;
  }
  // main sets running to the number of jobs before the first start, so only the last session to
  // end stops the loop.
  if (--yor_client_globals.running <= 0) {
    // Not exit here: the END of this session is only queued (it goes once
    // this handler has returned), so main lets the loop send it first.
    fflush(nullptr);
    T_event_abort(session->env->t_env);
  }
}

void yor_client_signals(ZaricSession *session, int signal, void * /*data*/) noexcept {
  if (signal != YOR_SIGNAL_BUFFER_SPACE) {
    return;
  }
  if (FileSession *state = StateOf(session); state != nullptr) {
    PushInput(session, state);
  }
}

int yor_client_dest_data(ZaricSession *session, const char *data, int length) noexcept {
  return WriteData(session, data, length, kSeenDest, "destination");
}

int yor_client_source_data(ZaricSession *session, const char *data, int length) noexcept {
  return WriteData(session, data, length, kSeenSource, "source");
}

int yor_client_reply(ZaricSession *session, int opinion, const char *log_text,
                     zaric_info * /*info*/) noexcept {
  FileSession *state = StateOf(session);
  yor_client_log(NumberOf(state), "get_reply\n");
  if (state == nullptr) {
    return 0;
  }
  const char *in_name = state->input.c_str();
  const char *out_name = state->output.c_str();
  // Data that came first was already reported when it arrived; the late reply is reported again
  // here.
  if (state->reply_state == kDataBeforeReply && state->reply_mode == YOR_REPLY_FIRST) {
    fprintf(stderr, "ERROR: %s-> %s: %s\n", in_name, out_name,
            "Got reply after data, but YOR_REPLY_FIRST required\n");
  }
  // The opinion is judged only through yor_opinion_unchanged and yor_opinion_safe; its value is
  // not otherwise read.
  const bool changed = !yor_opinion_unchanged(opinion);
  if (state->action == YOR_RDONLY && changed) {
    fprintf(stderr, "ERROR: %s->%s: Content changed in RDONLY mode\n", in_name, out_name);
  }
  // Every opinion whose low bits are not 2 says the server cannot handle
  // the request; there is no separate "not safe" answer to act on.
  const bool cannot_handle = !yor_opinion_safe(opinion);
  if (cannot_handle) {
    fputs("server cannot handle the request, dropping session.\n", stderr);
  } else {
    fprintf(stderr, "%s->%s: got reply:  (file %s changed), log:'%s'\n", in_name, out_name,
            changed ? "" : " not", log_text != nullptr ? log_text : "");
  }
  yor_client_log(state->number, " \n");
  state->reply_state = kReplied;
  if (changed) {
    state->changed_replies++;
  }
  // Last: the drop ends the session, after which its state is not read.
  if (cannot_handle) {
    yor_drop(session);
  }
  return 0;
}

}  // namespace zaric
