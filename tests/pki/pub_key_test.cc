// The key interface: the defaults a key class inherits, the handle's
// forwarders and the asynchronous variants on a real event loop.
#include "pki/keys/pub_key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "asn1/modules/asn1_modules.h"
#include "platform/loop/event.h"
#include "tests/asn1/runtime/asn_test_util.h"

namespace {

// BareKey overrides only what the base leaves abstract.
class BareKey : public ktPubKey_imp_vc {
 public:
  // The value is kept as given, so a true value other than 1, such as 7, can test how the handle
  // reports it.
  explicit BareKey(int has_key = 1) : has_key_(has_key) {}
  int KeyType() const noexcept override { return KT_PK_DH; }
  int HasKey() const noexcept override { return has_key_; }
  // A distinctive value that HandleForwarders expects to read back through the handle.
  int Capabilities() const noexcept override { return 0x21; }
  // The defaults' debug lines name the class by this value, as in "Encrypt not implemeted for
  // BareKey".
  const char *TypeName() const noexcept override { return "BareKey"; }

 private:
  int has_key_;
};

// EchoKey has synchronous operations with recognisable results: Encrypt
// copies its input, Decrypt fails the check, Verify accepts a signature equal
// to the data.
class EchoKey : public BareKey {
 public:
  // Returns the number of bytes copied. If the output is smaller than the input, it returns
  // KT_PK_SHORT_BUFFER and writes nothing; for example, 3 bytes into a capacity of 2.
  int Encrypt(int, const uint8_t *in, int in_len, uint8_t *out, int out_cap) noexcept override {
    if (out_cap < in_len) {
      return KT_PK_SHORT_BUFFER;
    }
    memcpy(out, in, static_cast<size_t>(in_len));
    return in_len;
  }
  // Always fails, so the async tests can see a failure result delivered through the callback.
  int Decrypt(int, const uint8_t *, int, uint8_t *, int) noexcept override {
    return KT_PK_CHECK_FAILED;
  }
  int Verify(int, int, const uint8_t *data, int len, const uint8_t *sig,
             int sig_len) noexcept override {
    // Accepts only a signature of the same length and the same bytes as the data.
    bool same = len == sig_len && memcmp(data, sig, static_cast<size_t>(len)) == 0;
    return same ? 0 : KT_PK_CHECK_FAILED;
  }
};

class PubKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }
};

// Each base default returns KT_PK_UNSUPPORTED and logs the operation with the class's TypeName.
// Remove returns -1 with its own line. SignA and DeriveA return -1 without logging, and the two
// reserved slots each give 0.
TEST_F(PubKeyTest, DefaultsNameTheClass) {
  struct Row {
    const char *name;
    // Rows get both the handle and the implementation, so they can call a method through the
    // handle's forwarder or, where the row does so, on the implementation directly.
    std::function<int(ktPubKey &, BareKey &)> call;
    int want;
    const char *message;  // NULL: no line
  };
  const uint8_t data[4] = {1, 2, 3, 4};
  uint8_t out[8] = {};
  const Row rows[] = {
      {"Encrypt", [&](ktPubKey &h, BareKey &) { return h.Encrypt(0, data, 4, out, 8); },
       KT_PK_UNSUPPORTED, "Encrypt not implemeted for BareKey"},
      {"Decrypt", [&](ktPubKey &h, BareKey &) { return h.Decrypt(0, data, 4, out, 8); },
       KT_PK_UNSUPPORTED, "Decrypt not implemeted for BareKey"},
      {"Sign", [&](ktPubKey &h, BareKey &) { return h.Sign(0, 2, data, 4, out, 8); },
       KT_PK_UNSUPPORTED, "Sign not implemeted for BareKey"},
      {"Verify", [&](ktPubKey &h, BareKey &) { return h.Verify(2, 2, data, 4, data, 4); },
       KT_PK_UNSUPPORTED, "Verify not implemeted for BareKey"},
      {"Export", [&](ktPubKey &h, BareKey &) { return h.Export(3, out, 8); }, KT_PK_UNSUPPORTED,
       "Export not implemeted for BareKey"},
      {"Derive", [&](ktPubKey &, BareKey &k) { return k.Derive(0, data, 4, out, 8); },
       KT_PK_UNSUPPORTED, "Derive not implemeted for BareKey"},
      {"GetLen", [&](ktPubKey &, BareKey &k) { return k.GetLen(0); }, KT_PK_UNSUPPORTED,
       "GetLen not implemeted for BareKey"},
      {"Remove", [&](ktPubKey &, BareKey &k) { return k.Remove(); }, -1,
       "ktPubKey_imp::Remove: Not implemented"},
      {"Herror",
       [&](ktPubKey &h, BareKey &) {
         // Herror returns nothing, so the row checks only its logged line.
         h.Herror();
         return 0;
       },
       0, "Herror not implemeted for BareKey"},
      {"SignA",
       [&](ktPubKey &, BareKey &k) {
         // With a null callback these defaults fail quietly, and the row expects empty debug text.
         return k.SignA(0, 2, data, 4, out, 8, nullptr, nullptr, nullptr);
       },
       -1, nullptr},
      {"DeriveA",
       [&](ktPubKey &, BareKey &k) {
         return k.DeriveA(0, data, 4, out, 8, nullptr, nullptr, nullptr);
       },
       -1, nullptr},
      {"Reserved", [&](ktPubKey &, BareKey &k) { return k.Reserved16() + k.Reserved17(); }, 0,
       nullptr},
  };
  // Only the handle is released at the end, through ktFreePKobj; imp is not deleted on its own.
  auto *imp = new BareKey;
  auto *handle = new ktPubKey(imp);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // A capture per row keeps each row's check to that row's output. A row with no message
    // requires the text to be empty.
    asn_test::DebugCapture debug(true);
    EXPECT_EQ(row.call(*handle, *imp), row.want);
    if (row.message == nullptr) {
      EXPECT_EQ(debug.text(), "");
    } else {
      EXPECT_NE(debug.text().find(row.message), std::string::npos) << debug.text();
    }
  }
  ktFreePKobj(handle);
}

TEST_F(PubKeyTest, HandleForwarders) {
  // With no implementation, every forwarder reports KT_PK_NO_KEY, and Capabilities and HasKey read
  // 0. Herror is called here with no key behind it.
  ktPubKey empty(nullptr);
  uint8_t out[4] = {};
  EXPECT_EQ(empty.Encrypt(0, out, 1, out, 4), KT_PK_NO_KEY);
  EXPECT_EQ(empty.Decrypt(0, out, 1, out, 4), KT_PK_NO_KEY);
  EXPECT_EQ(empty.Sign(0, 2, out, 1, out, 4), KT_PK_NO_KEY);
  EXPECT_EQ(empty.Verify(2, 2, out, 1, out, 1), KT_PK_NO_KEY);
  EXPECT_EQ(empty.Export(3, out, 4), KT_PK_NO_KEY);
  EXPECT_EQ(empty.Capabilities(), 0);
  EXPECT_EQ(empty.HasKey(), 0);
  empty.Herror();

  ktPubKey with_key(new BareKey(7));
  // BareKey(7) returns 7 from HasKey, but the handle reports exactly 1.
  EXPECT_EQ(with_key.HasKey(), 1);  // any true HasKey is 1
  EXPECT_EQ(with_key.Capabilities(), 0x21);
  // DeleteImp releases the implementation behind these stack handles.
  DeleteImp(&with_key);
  ktPubKey without_key(new BareKey(0));
  EXPECT_EQ(without_key.HasKey(), 0);
  DeleteImp(&without_key);
}

// A completion as the loop delivered it.
struct Completion {
  int calls = 0;
  void *user = nullptr;
  int result = 0;
  // Starts at -1, so a delivery with all reserved arguments zero can be told apart from no
  // delivery.
  int reserved = -1;
};

// Keeps the user pointer to show it comes back unchanged, and ORs the three reserved arguments so
// that one check against 0 covers all of them.
void Record(void *user, int result, int r1, int r2, int r3) {
  auto *c = static_cast<Completion *>(user);
  ++c->calls;
  c->user = user;
  c->result = result;
  c->reserved = r1 | r2 | r3;
}

// Each async variant does its work during the call and schedules the completion. The callback then
// carries the synchronous result, whether success or failure, only once the loop runs.
TEST_F(PubKeyTest, AsyncVariantsDeliverTheSynchronousResult) {
  struct Row {
    const char *name;
    ktPubKey_imp_vc *key;
    std::function<int(ktPubKey_imp_vc *, ktPubKeyCB, void *, ktd_env *)> call;
    int want;
  };
  const uint8_t data[3] = {7, 8, 9};
  const uint8_t other[3] = {7, 8, 0};
  uint8_t out[8] = {};
  EchoKey echo;
  BareKey bare;
  const Row rows[] = {
      {"EncryptA", &echo,
       [&](ktPubKey_imp_vc *k, ktPubKeyCB cb, void *u, ktd_env *e) {
         return k->EncryptA(0, data, 3, out, 8, cb, u, e);
       },
       3},
      {"EncryptA short output", &echo,
       [&](ktPubKey_imp_vc *k, ktPubKeyCB cb, void *u, ktd_env *e) {
         return k->EncryptA(0, data, 3, out, 2, cb, u, e);
       },
       KT_PK_SHORT_BUFFER},
      {"DecryptA", &echo,
       [&](ktPubKey_imp_vc *k, ktPubKeyCB cb, void *u, ktd_env *e) {
         return k->DecryptA(0, data, 3, out, 8, cb, u, e);
       },
       KT_PK_CHECK_FAILED},
      {"VerifyA good", &echo,
       [&](ktPubKey_imp_vc *k, ktPubKeyCB cb, void *u, ktd_env *e) {
         return k->VerifyA(2, 2, data, 3, data, 3, cb, u, e);
       },
       0},
      {"VerifyA bad", &echo,
       [&](ktPubKey_imp_vc *k, ktPubKeyCB cb, void *u, ktd_env *e) {
         return k->VerifyA(2, 2, data, 3, other, 3, cb, u, e);
       },
       KT_PK_CHECK_FAILED},
      {"EncryptA default", &bare,
       [&](ktPubKey_imp_vc *k, ktPubKeyCB cb, void *u, ktd_env *e) {
         return k->EncryptA(0, data, 3, out, 8, cb, u, e);
       },
       KT_PK_UNSUPPORTED},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // A new environment per row means each mainloop run has only that row's completion to deliver.
    ktd_env *env = ktd_env_init();
    ASSERT_NE(env, nullptr);
    Completion done;
    // The async call itself returns 0 even when the operation fails; the failure reaches the
    // caller only as done.result.
    ASSERT_EQ(row.call(row.key, Record, &done, env), 0);
    EXPECT_EQ(done.calls, 0);  // never before the loop runs
    EXPECT_EQ(T_event_mainloop(env), 0);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.user, &done);
    EXPECT_EQ(done.result, row.want);
    EXPECT_EQ(done.reserved, 0);
    ktd_env_destroy(env);
  }
  // Only the first EncryptA row writes to out; the short-buffer, decrypt and default rows leave it
  // alone.
  EXPECT_EQ(memcmp(out, data, 3), 0);  // the work itself was done at once
}

// With no callback, each async variant returns KT_PK_FAILED and logs why, without doing the work
// or scheduling anything.
TEST_F(PubKeyTest, AsyncVariantsWithoutCallback) {
  EchoKey key;
  const uint8_t data[3] = {7, 8, 9};
  uint8_t out[8] = {};
  ktd_env *env = ktd_env_init();
  ASSERT_NE(env, nullptr);
  asn_test::DebugCapture debug(true);
  EXPECT_EQ(key.EncryptA(0, data, 3, out, 8, nullptr, nullptr, env), KT_PK_FAILED);
  EXPECT_EQ(key.DecryptA(0, data, 3, out, 8, nullptr, nullptr, env), KT_PK_FAILED);
  EXPECT_EQ(key.VerifyA(2, 2, data, 3, data, 3, nullptr, nullptr, env), KT_PK_FAILED);
  for (const char *line :
       {"ktPubKey_imp::EncryptA: No callback given", "ktPubKey_imp::DecryptA: No callback given",
        "ktPubKey_imp::VerifyA: No callback given"}) {
    EXPECT_NE(debug.text().find(line), std::string::npos) << line;
  }
  EXPECT_EQ(out[0], 0);                           // nothing was run
  EXPECT_EQ(zaric::T_event_run_once(env, 0), 0);  // and nothing scheduled
  ktd_env_destroy(env);
}

}  // namespace
