#include "platform/loop/ktasync.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/loop/event.h"
#include "tests/support/in_child.h"
#include "tests/support/manual_clock.h"

namespace {

// What a connection's handlers saw; reached through the connection's opaque
// value.
struct Seen {
  std::vector<std::string> input;  // each delivery
  int sent = 0;                    // calls after the output drained
  int calls = 0;                   // every data handler call
  int ends = 0;                    // end callback calls
  int timeouts = 0;
  int timeout_result = 1;
  uint32_t next_request = 0;  // asked for after each delivery
};

Seen *SeenOf(KtConn *conn) {
  return static_cast<Seen *>(conn->opaque);
}

int RecordHandler(KtConn *conn, void *data, int len) {
  Seen *s = SeenOf(conn);
  ++s->calls;
  if (data == nullptr) {
    ++s->sent;
    return 1;
  }
  s->input.emplace_back(static_cast<const char *>(data), static_cast<size_t>(len));
  if (s->next_request != 0) {
    ktasync_conn_get(conn, s->next_request);
  }
  return 1;
}

int IdleHandler(KtConn *conn, void *, int) {
  ++SeenOf(conn)->calls;
  return 1;  // asks for nothing, sends nothing
}

int TimeoutHandler(KtConn *conn, void *, int) {
  Seen *s = SeenOf(conn);
  ++s->timeouts;
  return s->timeout_result;
}

void CountEnd(KtConn *conn) {
  ++SeenOf(conn)->ends;
}

// A connection on one end of a loopback TCP pair, the other end a plain
// blocking socket, driven one pass at a time against a manual clock.
class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = ktd_env_init();
    ASSERT_NE(env_, nullptr);
    int listener = ktasync_listen(INADDR_LOOPBACK, 0, 0, 0, 1);
    ASSERT_GE(listener, 0);
    sockaddr_in sin;
    socklen_t len = sizeof sin;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&sin), &len), 0);
    peer_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(peer_, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    int sock = ktasync_accept(listener);
    close(listener);
    ASSERT_GE(sock, 0);
    conn_ = ktasync_new_conn(env_, sock);
    ASSERT_NE(conn_, nullptr);
    conn_->handler = RecordHandler;
    conn_->end_func = CountEnd;
    // A handler that asks for nothing more is called once per delivery.
    ktasync_set_flags(conn_, KTASYNC_STAY_IDLE);
    ktasync_set_opaque(conn_, &seen_, nullptr);
  }

  void TearDown() override {
    if (seen_.ends == 0) {
      if (!conn_->closed) {
        ktasync_end_conn(conn_);
      }
      Pass();
    }
    EXPECT_EQ(seen_.ends, 1);
    ktd_env_destroy(env_);
    if (peer_ >= 0) {
      close(peer_);
    }
  }

  void Pass() { zaric::T_event_run_once(env_, 0); }

  // PeerSend sends from the plain end and waits until the bytes can be read
  // at the connection's end.
  void PeerSend(const std::string &bytes) {
    ASSERT_EQ(send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    pollfd p = {conn_->id, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
  }

  void Get(uint32_t n) {
    ASSERT_EQ(ktasync_conn_get(conn_, n), 0);
    ktasync_set_events(conn_);
  }

  zaric_test::ManualClock clock_{5000.0};
  ktd_env *env_ = nullptr;
  KtConn *conn_ = nullptr;
  int peer_ = -1;
  Seen seen_;
};

TEST_F(ConnTest, ExactRequestIsDeliveredOnceWhole) {
  Get(12);
  PeerSend("hello");
  Pass();
  EXPECT_TRUE(seen_.input.empty());
  PeerSend(" world!");
  Pass();
  EXPECT_EQ(seen_.input, std::vector<std::string>({"hello world!"}));
  EXPECT_EQ(conn_->in_len, 0u);
}

TEST_F(ConnTest, SmallerRequestThanHeldIsDeliveredWithoutReading) {
  Get(12);
  PeerSend("12345");
  Pass();
  ASSERT_EQ(conn_->in_len, 5u);
  ktasync_suspend_read(conn_);
  // The request is already met by the bytes held: nothing more arrives, and
  // nothing may be read past the buffer.
  Get(3);
  Pass();
  EXPECT_EQ(seen_.input, std::vector<std::string>({"12345"}));
  EXPECT_FALSE(conn_->closed);
}

// Reading ahead: one read takes what the socket holds; each request still
// gets exactly its bytes, in order, and the next ones are met from what is
// held (64 per read pass, the rest from a read pass of their own in the same
// turn of the loop). What no request takes stays held for the next.
TEST_F(ConnTest, ReadAheadDeliversExactRequestsFromOneRead) {
  ktasync_set_flags(conn_, KTASYNC_READ_AHEAD);
  seen_.next_request = 2;
  Get(2);
  std::string stream;
  for (int i = 0; i < 70; ++i) {
    stream += static_cast<char>('A' + i % 26);
    stream += static_cast<char>('0' + i % 10);
  }
  stream += "x";  // one byte no request takes yet
  PeerSend(stream);
  Pass();
  ASSERT_EQ(seen_.input.size(), 70u);
  std::string joined;
  for (const std::string &piece : seen_.input) {
    EXPECT_EQ(piece.size(), 2u);
    joined += piece;
  }
  EXPECT_EQ(joined + "x", stream);
  EXPECT_EQ(conn_->in_len, 1u);
  // A request the held byte cannot meet is completed by a read.
  seen_.next_request = 0;
  PeerSend("yz");
  Pass();
  ASSERT_EQ(seen_.input.size(), 71u);
  EXPECT_EQ(seen_.input.back(), "xy");
  EXPECT_EQ(conn_->in_len, 1u);
  Get(1);
  Pass();
  EXPECT_EQ(seen_.input.back(), "z");
  EXPECT_EQ(conn_->in_len, 0u);
}

TEST_F(ConnTest, RequestRaisedWithoutSetEventsStillFitsTheBuffer) {
  Get(4);  // watched, with a buffer sized for 4 bytes
  // A larger request made outside a handler, without ktasync_set_events:
  // the read pass itself makes room before it reads.
  ASSERT_EQ(ktasync_conn_get(conn_, 5000), 0);
  std::string big(5000, 'q');
  PeerSend(big);
  for (int i = 0; i < 10 && seen_.input.empty(); ++i) {
    Pass();
  }
  EXPECT_EQ(seen_.input, std::vector<std::string>({big}));
}

TEST_F(ConnTest, SuspendedInputIsHeldUntilResumed) {
  Get(8);
  PeerSend("abcd");
  Pass();
  ktasync_suspend_read(conn_);
  ktasync_set_events(conn_);
  PeerSend("efgh");
  Pass();
  EXPECT_TRUE(seen_.input.empty());
  ktasync_conn_resume_read(conn_);
  Pass();
  Pass();
  EXPECT_EQ(seen_.input, std::vector<std::string>({"abcdefgh"}));
}

TEST_F(ConnTest, ResumingAnEndedConnectionSchedulesNoReadPass) {
  Get(8);
  PeerSend("abcd");
  Pass();
  ktasync_suspend_read(conn_);
  ktasync_end_conn(conn_);
  // A read pass scheduled now would run after the record is freed in the
  // same timer run.
  ktasync_conn_resume_read(conn_);
  EXPECT_EQ(conn_->mux_in_scheduled, 0);
  Pass();
  EXPECT_EQ(seen_.ends, 1);
  EXPECT_TRUE(seen_.input.empty());
}

TEST_F(ConnTest, RequestAboveTheMaximumEndsTheConnection) {
  ASSERT_EQ(ktasync_set_max_buffer(conn_, 64), 0);
  EXPECT_EQ(ktasync_conn_get(conn_, 64), 0);
  EXPECT_FALSE(conn_->closed);
  EXPECT_EQ(ktasync_conn_get(conn_, 65), -1);
  EXPECT_TRUE(conn_->closed);
}

TEST_F(ConnTest, HandlerThatAsksForNothingIsRefusedAfter101Calls) {
  conn_->handler = IdleHandler;
  ASSERT_EQ(ktasync_clear_flags(conn_, KTASYNC_STAY_IDLE), 0);
  Get(4);
  PeerSend("ping");
  Pass();
  EXPECT_EQ(seen_.calls, 101);  // the 102nd is refused: "infinite loop"
  EXPECT_EQ(seen_.ends, 1);
}

TEST_F(ConnTest, StayIdleModeCallsAHandlerThatAsksForNothingOnce) {
  conn_->handler = IdleHandler;
  Get(4);
  PeerSend("ping");
  Pass();
  EXPECT_EQ(seen_.calls, 1);
  EXPECT_FALSE(conn_->closed);
}

TEST_F(ConnTest, SendBufThatCannotFitLeavesNoLengthPrefix) {
  ASSERT_EQ(ktasync_set_max_buffer(conn_, 20), 0);
  char bytes[20] = {};
  EXPECT_EQ(ktasync_conn_send_buf(conn_, bytes, 20), -1);
  EXPECT_EQ(conn_->out_len, 0u);
  EXPECT_EQ(ktasync_conn_send_buf(conn_, bytes, 8), 0);
  EXPECT_EQ(conn_->out_len, 12u);
  EXPECT_EQ(ktasync_conn_pre_send_check(conn_, 9), -1);
  EXPECT_EQ(ktasync_conn_send_string(conn_, "abc"), 0);
  EXPECT_EQ(conn_->out_len, 20u);
  ktasync_set_events(conn_);
  Pass();
  EXPECT_EQ(seen_.sent, 1);
  char got[20];
  ASSERT_EQ(recv(peer_, got, sizeof got, MSG_WAITALL), 20);
  EXPECT_EQ(memcmp(got + 12, "\0\0\0\4abc", 8), 0);
}

int g_destroyed;
void CountDestroy(void *) {
  ++g_destroyed;
}

TEST_F(ConnTest, EndingTwiceEndsOnce) {
  g_destroyed = 0;
  ktasync_set_opaque(conn_, &seen_, CountDestroy);
  ktasync_end_conn(conn_);
  ktasync_end_conn(conn_);
  EXPECT_EQ(ktasync_conn_send(conn_, "x", 1), -1);  // closing refuses output
  Pass();
  EXPECT_EQ(seen_.ends, 1);
  EXPECT_EQ(g_destroyed, 1);
  // The peer sees the close.
  char c;
  EXPECT_EQ(recv(peer_, &c, 1, 0), 0);
}

TEST_F(ConnTest, OpaqueAndHandlerStack) {
  g_destroyed = 0;
  int a = 0, b = 0, x = 0;
  ktasync_set_opaque(conn_, &a, CountDestroy);
  ktasync_set_opaque(conn_, &a, CountDestroy);  // stored again: kept alive
  EXPECT_EQ(g_destroyed, 0);
  ktasync_set_opaque(conn_, &b, CountDestroy);  // replaced: destroyed
  EXPECT_EQ(g_destroyed, 1);
  conn_->state = 3;
  ASSERT_EQ(ktasync_handler_call(conn_, IdleHandler, 7), 1);
  EXPECT_EQ(conn_->handler, IdleHandler);
  EXPECT_EQ(conn_->opaque, nullptr);
  EXPECT_EQ(conn_->end_func, nullptr);
  EXPECT_EQ(conn_->state, 0);
  ktasync_set_opaque(conn_, &x, CountDestroy);
  ASSERT_EQ(ktasync_pop_handler(conn_), 1);
  EXPECT_EQ(g_destroyed, 2);  // the sub-protocol's opaque is purged
  EXPECT_EQ(conn_->handler, RecordHandler);
  EXPECT_EQ(conn_->opaque, &b);
  EXPECT_EQ(conn_->end_func, CountEnd);
  EXPECT_EQ(conn_->state, 7);
  EXPECT_EQ(ktasync_pop_handler(conn_), -1);
  ktasync_set_opaque(conn_, &seen_, nullptr);
}

TEST_F(ConnTest, IdleTimeoutCallsItsHandlerThenEnds) {
  conn_->timeout = 5000;
  conn_->timeout_handler = TimeoutHandler;
  Get(4);
  clock_.Advance(4999);
  Pass();
  EXPECT_EQ(seen_.timeouts, 0);
  clock_.Advance(2);
  Pass();
  EXPECT_EQ(seen_.timeouts, 1);  // it returned 1: the connection stays
  EXPECT_FALSE(conn_->closed);
  seen_.timeout_result = 0;
  clock_.Advance(5001);
  Pass();
  EXPECT_EQ(seen_.timeouts, 2);
  Pass();
  EXPECT_EQ(seen_.ends, 1);
}

// A pass-through transport that answers the first reads with "retry later".
struct Retry {
  int sock;
  int retries;
  int reads = 0;
};

int RetryRead(void *ctx, void *buffer, int len) {
  auto *r = static_cast<Retry *>(ctx);
  ++r->reads;
  if (r->retries > 0) {
    --r->retries;
    return KTASYNC_IO_RETRY;
  }
  return static_cast<int>(recv(r->sock, buffer, static_cast<size_t>(len), 0));
}

int PlainWrite(void *ctx, const void *data, int len) {
  return static_cast<int>(
      send(static_cast<Retry *>(ctx)->sock, data, static_cast<size_t>(len), MSG_NOSIGNAL));
}

int PlainClose(void *ctx) {
  return close(static_cast<Retry *>(ctx)->sock);
}

int NothingPending(void *) {
  return 0;
}

TEST_F(ConnTest, TransportRetryLeavesEverythingAsItWas) {
  Retry retry{conn_->id, 1};
  IOFuncs *funcs = CreateIOFuncs(RetryRead, PlainWrite, nullptr, PlainClose, NothingPending);
  ASSERT_NE(funcs, nullptr);
  ASSERT_EQ(ktasync_set_transport(conn_, funcs, &retry, nullptr), 0);
  Get(4);
  PeerSend("data");
  Pass();
  EXPECT_EQ(retry.reads, 1);
  EXPECT_TRUE(seen_.input.empty());
  EXPECT_EQ(conn_->in_len, 0u);
  EXPECT_EQ(conn_->in_req, 4u);
  Pass();  // still watched: the next pass reads
  EXPECT_EQ(seen_.input, std::vector<std::string>({"data"}));
  ktasync_end_conn(conn_);
  Pass();  // the transport's close owns the socket
  free(funcs);
}

int EightBytesWrite(void *ctx, const void *data, int len) {
  return PlainWrite(ctx, data, len < 8 ? len : 8);
}

// A writer that never lets the output drain whole: the bytes already sent
// make room, so the buffer's maximum counts only what is left to send.
TEST_F(ConnTest, SentOutputMakesRoomBeforeTheMaximumRefuses) {
  Retry plain{conn_->id, 0};
  IOFuncs *funcs = CreateIOFuncs(RetryRead, EightBytesWrite, nullptr, PlainClose, NothingPending);
  ASSERT_NE(funcs, nullptr);
  ASSERT_EQ(ktasync_set_transport(conn_, funcs, &plain, nullptr), 0);
  ASSERT_EQ(ktasync_set_max_buffer(conn_, 20), 0);
  ASSERT_EQ(ktasync_conn_send(conn_, "0123456789abcdef", 16), 0);
  ktasync_set_events(conn_);
  Pass();
  ASSERT_EQ(conn_->out_sent, 8u);
  ASSERT_EQ(ktasync_conn_send(conn_, "ghijklmnop", 10), 0);
  EXPECT_EQ(ktasync_conn_pre_send_check(conn_, 3), -1) << "18 bytes unsent, 20 at most";
  for (int i = 0; i < 4 && seen_.sent == 0; ++i) {
    Pass();
  }
  char got[26];
  ASSERT_EQ(recv(peer_, got, sizeof got, MSG_WAITALL), 26);
  EXPECT_EQ(std::string(got, 26), "0123456789abcdefghijklmnop");
  ktasync_end_conn(conn_);
  Pass();
  free(funcs);
}

TEST_F(ConnTest, PeerResetWithQueuedOutputRaisesNoSigpipe) {
  ASSERT_EQ(ktasync_set_max_buffer(conn_, 8 << 20), 0);
  std::string big(4 << 20, 'z');
  ASSERT_EQ(ktasync_conn_send(conn_, big.data(), static_cast<int>(big.size())), 0);
  ktasync_set_events(conn_);
  // The last reference goes with lingering off: the peer resets.
  linger lg = {1, 0};
  setsockopt(peer_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(peer_);
  peer_ = -1;
  // The writes fail in a child whose SIGPIPE has its default action, which
  // would end it.
  zaric_test::InChild([this] {
    signal(SIGPIPE, SIG_DFL);
    for (int i = 0; i < 50 && seen_.ends == 0; ++i) {
      Pass();
    }
    EXPECT_EQ(seen_.ends, 1);
  });
}

}  // namespace
