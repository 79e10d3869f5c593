// The replay filter ("OOPS filter"): bytes the connection read from the
// socket before TLS started belong to the peer's first TLS flight. The
// filter sits in front of the socket BIO and hands them to the TLS engine
// before anything else is read; once they are gone it is a plain pass-through.
#include <openssl/bio.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "securechannel/tls/qvxssl.h"

namespace {

// The replay buffer. With the BIO's close flag set (the default) the buffer
// is the filter's and goes with it; with the flag cleared it stays the
// installer's.
struct Replay {
  unsigned char *buf = nullptr;
  size_t len = 0;        // bytes installed
  size_t pos = 0;        // next byte to hand out
  size_t remaining = 0;  // bytes not handed out yet
};

Replay *ReplayOf(BIO *bio) {
  return static_cast<Replay *>(BIO_get_data(bio));
}

void DropBuffer(BIO *bio, Replay *r) {
  if (r->buf != nullptr && BIO_get_shutdown(bio) != 0) {
    free(r->buf);
  }
  *r = Replay{};
}

int OopsCreate(BIO *bio) {
  auto *r = new (std::nothrow) Replay;
  if (r == nullptr) {
    return 0;
  }
  BIO_set_data(bio, r);
  BIO_set_shutdown(bio, BIO_CLOSE);
  BIO_set_init(bio, 1);
  return 1;
}

int OopsDestroy(BIO *bio) {
  if (bio == nullptr) {
    return 0;
  }
  Replay *r = ReplayOf(bio);
  if (r != nullptr) {
    DropBuffer(bio, r);
    delete r;
  }
  BIO_set_data(bio, nullptr);
  BIO_set_init(bio, 0);
  return 1;
}

int OopsRead(BIO *bio, char *out, size_t size, size_t *done) {
  *done = 0;
  BIO_clear_retry_flags(bio);
  Replay *r = ReplayOf(bio);
  if (r != nullptr && r->remaining > 0) {
    size_t n = size < r->remaining ? size : r->remaining;
    memcpy(out, r->buf + r->pos, n);
    r->pos += n;
    r->remaining -= n;
    if (r->remaining == 0) {
      DropBuffer(bio, r);
    }
    if (n < size) {
      // A short answer: the rest comes from the socket on the next call.
      BIO_set_retry_read(bio);
    }
    *done = n;
    return 1;
  }
  BIO *next = BIO_next(bio);
  if (next == nullptr) {
    return 0;
  }
  int rc = BIO_read_ex(next, out, size, done);
  BIO_copy_next_retry(bio);
  return rc;
}

int OopsWrite(BIO *bio, const char *data, size_t size, size_t *done) {
  *done = 0;
  BIO_clear_retry_flags(bio);
  BIO *next = BIO_next(bio);
  if (next == nullptr) {
    return 0;
  }
  int rc = BIO_write_ex(next, data, size, done);
  BIO_copy_next_retry(bio);
  return rc;
}

long OopsCtrl(BIO *bio, int cmd, long larg, void *parg) {
  Replay *r = ReplayOf(bio);
  BIO *next = BIO_next(bio);
  switch (cmd) {
    case QVXSSL_BIO_CTRL_SET_REPLAY:
      // |larg| bytes at |parg|, handed over (see Replay). One buffer at a
      // time: a second one would reorder the peer's bytes.
      if (r == nullptr || r->buf != nullptr || parg == nullptr || larg <= 0) {
        return -1;
      }
      r->buf = static_cast<unsigned char *>(parg);
      r->len = static_cast<size_t>(larg);
      r->pos = 0;
      r->remaining = r->len;
      return 1;
    case BIO_CTRL_RESET:
      if (r == nullptr || r->buf == nullptr) {
        return -1;
      }
      r->pos = 0;
      r->remaining = r->len;
      return 1;
    case BIO_CTRL_EOF:
      if (r != nullptr && r->remaining > 0) {
        return 1;
      }
      break;
    case BIO_CTRL_PENDING:
      if (r != nullptr && r->remaining > 0) {
        return static_cast<long>(r->remaining);
      }
      break;
    case BIO_CTRL_GET_CLOSE:
      return BIO_get_shutdown(bio);
    case BIO_CTRL_SET_CLOSE:
      BIO_set_shutdown(bio, static_cast<int>(larg));
      return 1;
    case BIO_C_FILE_SEEK:
    case BIO_C_FILE_TELL:
      return -1;
    default:
      break;
  }
  return next != nullptr ? BIO_ctrl(next, cmd, larg, parg) : 0;
}

long OopsCallbackCtrl(BIO *bio, int cmd, BIO_info_cb *fp) {
  BIO *next = BIO_next(bio);
  return next != nullptr ? BIO_callback_ctrl(next, cmd, fp) : 0;
}

BIO_METHOD *g_method = nullptr;
std::once_flag g_method_once;

}  // namespace

const BIO_METHOD *qvxSSL_oops_method() noexcept {
  std::call_once(g_method_once, [] {
    BIO_METHOD *m = BIO_meth_new(QVXSSL_BIO_TYPE_OOPS, "OOPS filter");
    if (m == nullptr) {
      return;
    }
    if (BIO_meth_set_write_ex(m, OopsWrite) != 1 || BIO_meth_set_read_ex(m, OopsRead) != 1 ||
        BIO_meth_set_ctrl(m, OopsCtrl) != 1 || BIO_meth_set_create(m, OopsCreate) != 1 ||
        BIO_meth_set_destroy(m, OopsDestroy) != 1 ||
        BIO_meth_set_callback_ctrl(m, OopsCallbackCtrl) != 1) {
      BIO_meth_free(m);
      return;
    }
    g_method = m;
  });
  return g_method;
}

int qvxSSL_oops_remaining(BIO *bio) noexcept {
  if (bio == nullptr || BIO_method_type(bio) != QVXSSL_BIO_TYPE_OOPS) {
    return 0;
  }
  Replay *r = ReplayOf(bio);
  return r != nullptr ? static_cast<int>(r->remaining) : 0;
}
