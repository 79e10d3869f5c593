// Fingerprint words: the dictionary as committed, the bit reader, the
// rendering of hashes (RFC 1751's published examples, the room and length
// checks), and the peer certificate's digest taken from the chain a TLS
// connection keeps, checked against OpenSSL's own SHA-1 of the DER.
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/loop/event.h"
#include "platform/loop/ktasync.h"
#include "securechannel/tls/qvxssl.h"
#include "securechannel/vix_words.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/securechannel/qvxssl_test_pki.h"

namespace {

// Decodes two characters at a time with stoi in base 16. The loop needs both i and i+1 in range,
// so an odd last character is dropped: "ABC" gives the single byte 0xAB.
std::vector<unsigned char> Hex(const std::string &hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Counts one word for non-empty text plus one per blank, which holds only with single blanks
// between words and none at the ends: "TIDE ITCH" gives 2, "" gives 0.
int WordCount(const std::string &text) {
  int n = text.empty() ? 0 : 1;
  for (char c : text) {
    n += c == ' ' ? 1 : 0;
  }
  return n;
}

// The first 571 entries (0 to 570) must have one to three letters and the rest exactly four, all
// upper case. The set must end with 2048 members, so no word may repeat, even across the two runs.
TEST(VixWordsTest, DictionaryHasTwoAlphabeticalRunsOfDistinctUpperCaseWords) {
  std::set<std::string> seen;
  std::string prev;
  for (int i = 0; i < 2048; ++i) {
    const char *w = vix_words_word(i);
    ASSERT_NE(w, nullptr) << i;
    std::string word(w);
    size_t want_min = i < 571 ? 1 : 4;
    size_t want_max = i < 571 ? 3 : 4;
    EXPECT_GE(word.size(), want_min) << i << " " << word;
    EXPECT_LE(word.size(), want_max) << i << " " << word;
    for (char c : word) {
      EXPECT_TRUE(c >= 'A' && c <= 'Z') << i << " " << word;
    }
    // The order check restarts at 0 and at 571 because each run begins again at the front of the
    // alphabet; comparing "YOU" at 570 with "ABED" at 571 would fail.
    if (i != 0 && i != 571) {
      EXPECT_LT(prev, word) << i;
    }
    prev = word;
    seen.insert(word);
  }
  EXPECT_EQ(seen.size(), 2048u);
  EXPECT_STREQ(vix_words_word(0), "A");
  EXPECT_STREQ(vix_words_word(570), "YOU");
  EXPECT_STREQ(vix_words_word(571), "ABED");
  EXPECT_STREQ(vix_words_word(2047), "YOKE");
  // Indices outside 0 to 2047 give null instead of a word.
  EXPECT_EQ(vix_words_word(-1), nullptr);
  EXPECT_EQ(vix_words_word(2048), nullptr);
}

// Each case reads |length| bits from bit |start|, counting from the top bit of bytes[0]. For
// example, start 4, length 12 over AB CD skips the nibble A and keeps 0xBCD. Start 13, length 11
// takes the low three bits of 0xCD (101) and then all of 0xEF, giving 0x5EF.
TEST(VixWordsTest, ExtractReadsBigEndianBitsAsUnsigned) {
  struct Case {
    const char *name;
    unsigned char bytes[4];
    int start;
    int length;
    unsigned want;
  };
  const Case cases[] = {
      {"first sixteen bits", {0xAB, 0xCD, 0xEF, 0x00}, 0, 16, 0xABCDu},
      {"inside the first byte", {0xAB, 0xCD, 0xEF, 0x00}, 4, 12, 0xBCDu},
      {"ends on the third byte", {0xAB, 0xCD, 0xEF, 0x00}, 13, 11, 0x5EFu},
      {"starts in the second byte", {0x00, 0xFF, 0x80, 0x01}, 9, 11, 0x7F8u},
      // A signed read of 0x80 would carry ones into the bits kept.
      {"high bytes stay unsigned", {0x00, 0x80, 0x00, 0x00}, 0, 8, 0u},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(extract(c.bytes, c.start, c.length), c.want) << c.name;
  }
}

// Each 8-byte group renders as six words. The capacities here are 33 per group, and the refusal
// cases below show that 98 is too short for 20 bytes and 65 too short for 16, so a partial group
// counts toward the room.
TEST(VixWordsTest, HashesRenderAsTheStandardsWords) {
  struct Case {
    const char *name;
    const char *hex;
    int capacity;
    const char *want;
  };
  const Case cases[] = {
      {"one group", "EB33F77EE73D4053", 33, "TIDE ITCH SLOW REIN RULE MOT"},
      {"two groups", "CCAC2AED591056BE4F90FD441C534766", 66,
       "RASH BUSH MILK LOOK BAD BRIM AVID GAFF BAIT ROT POD LOVE"},
      {"two groups, other bits", "EFF81F9BFBC65350920CDD7416DE8009", 66,
       "TROD MUTE TAIL WARM CHAR KONG HAAG CITY BORE O TEAL AWL"},
      // A partial last group is counted for room but not rendered.
      {"20 bytes at capacity 99", "CCAC2AED591056BE4F90FD441C534766FFFFFFFF", 99,
       "RASH BUSH MILK LOOK BAD BRIM AVID GAFF BAIT ROT POD LOVE"},
      {"three groups", "EB33F77EE73D4053EB33F77EE73D4053EB33F77EE73D4053", 99,
       "TIDE ITCH SLOW REIN RULE MOT TIDE ITCH SLOW REIN RULE MOT "
       "TIDE ITCH SLOW REIN RULE MOT"},
  };
  for (const Case &c : cases) {
    std::vector<unsigned char> hash = Hex(c.hex);
    // Filling the buffer with 'x' first means a missing terminator would leave x's behind and fail
    // the string comparison.
    std::string text(static_cast<size_t>(c.capacity), 'x');
    ASSERT_EQ(hashToEng(hash.data(), static_cast<int>(hash.size()), text.data(), c.capacity), 0)
        << c.name;
    EXPECT_STREQ(text.c_str(), c.want) << c.name;
    // hash.size() / 8 rounds down, so the 20-byte case expects 12 words: its four trailing bytes
    // add none.
    EXPECT_EQ(WordCount(text.c_str()), 6 * static_cast<int>(hash.size() / 8)) << c.name;
  }
}

// Each bad input must return -1 and print its own message. A fresh DebugCapture per case means
// each message is looked for only in that case's output.
TEST(VixWordsTest, RefusalsNameTheirCause) {
  unsigned char hash[20];
  memset(hash, 0xA5, sizeof hash);
  char text[128];
  struct Case {
    const char *name;
    const unsigned char *hash;
    int hash_len;
    char *text;
    int capacity;
    const char *message;
  };
  // With a negative length and capacity 0 the length message still wins, so the length is checked
  // before the room. A zero length is reported as a missing hash, not as short.
  const Case cases[] = {
      {"20 bytes at capacity 98", hash, 20, text, 98, "hashToEng: eng_len too short"},
      {"16 bytes at capacity 65", hash, 16, text, 65, "hashToEng: eng_len too short"},
      {"negative capacity", hash, 8, text, -33, "hashToEng: eng_len too short"},
      // Counting the groups must not overflow into a small number.
      {"length at the int limit", hash, INT_MAX, text, INT_MAX, "hashToEng: eng_len too short"},
      {"7 bytes with room for a group", hash, 7, text, 33, "hashToEng: hash_len < 8"},
      {"no hash", nullptr, 8, text, 33, "hashToEng: no hash or str"},
      {"zero length", hash, 0, text, 33, "hashToEng: no hash or str"},
      {"negative length", hash, -8, text, 33, "hashToEng: hash_len < 8"},
      {"negative length short of a group", hash, -1, text, 0, "hashToEng: hash_len < 8"},
      {"no text", hash, 8, nullptr, 33, "hashToEng: no hash or str"},
  };
  for (const Case &c : cases) {
    asn_test::DebugCapture debug(true);
    EXPECT_EQ(hashToEng(c.hash, c.hash_len, c.text, c.capacity), -1) << c.name;
    EXPECT_NE(debug.text().find(c.message), std::string::npos) << c.name << ": " << debug.text();
  }
}

// The peer certificate's digest, from the chain kept in the connection's
// session: element 0 (the peer's own certificate), not the issuer after it.
class PeerCertHashTest : public ::testing::Test {
 protected:
  // The chain holds the leaf at element 0 and the CA after it, so a digest taken from the wrong
  // element would match the CA instead. tls_ only points at the session, which TearDown frees.
  void SetUp() override {
    qvxSSL_init();
    ca_ = qvxssl_test::MakeCa("words-ca");
    leaf_ = qvxssl_test::MakeLeaf(ca_, "words-peer", 7);
    session_ = qvxSSLsession_New();
    ASSERT_NE(session_, nullptr);
    qvxSSLsession_Ref(session_);
    session_->chain = qvxssl_test::Chain({leaf_.cert.get(), ca_.cert.get()}).release();
    tls_.session = session_;
  }
  void TearDown() override { qvxSSLsession_Free(session_); }

  // Hashes the certificate's DER with OpenSSL's one-shot SHA1, giving the 20-byte digest the code
  // under test must match.
  std::vector<unsigned char> Sha1Of(X509 *cert) {
    std::vector<uint8_t> der = qvxssl_test::Der(cert);
    std::vector<unsigned char> md(SHA_DIGEST_LENGTH);
    SHA1(der.data(), der.size(), md.data());
    return md;
  }

  qvxssl_test::Ca ca_;
  qvxssl_test::Leaf leaf_;
  qvxSSLsession *session_ = nullptr;
  qvxSSL tls_{};
};

TEST_F(PeerCertHashTest, DigestIsSha1OfThePeersOwnCertificate) {
  // On success the digest call returns its length, which is fixed at 20, SHA-1's size.
  ASSERT_EQ(qvxSSL_peercert_hash_len(), 20);
  std::vector<unsigned char> hash(20);
  ASSERT_EQ(qvxSSL_peercert_hash(&tls_, hash.data()), 20);
  EXPECT_EQ(hash, Sha1Of(leaf_.cert.get()));
  // Not matching the CA shows that element 0 was hashed, not just any certificate in the chain.
  EXPECT_NE(hash, Sha1Of(ca_.cert.get()));
}

// Both ends of a socket pair become connections, but only |tls| gets a transport whose context is
// tls_. The digest is reached through that transport, and |plain| shows the refusal when there is
// none.
TEST_F(PeerCertHashTest, AsynchronousConnectionHashesItsTlsTransport) {
  ktd_env *env = ktd_env_init();
  ASSERT_NE(env, nullptr);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  KtConn *plain = ktasync_new_conn(env, fds[0]);
  KtConn *tls = ktasync_new_conn(env, fds[1]);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(tls, nullptr);
  IOFuncs *funcs = CreateIOFuncs(nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(funcs, nullptr);
  // The test owns the connection object (no destructor for the transport)
  // and the table.
  ASSERT_EQ(ktasync_set_transport(tls, funcs, &tls_, nullptr), 0);

  std::vector<unsigned char> hash(20);
  EXPECT_EQ(qvxSSL_ktasync_peercert_hash(tls, hash.data()), 20);
  EXPECT_EQ(hash, Sha1Of(leaf_.cert.get()));
  {
    asn_test::DebugCapture debug(true);
    EXPECT_EQ(qvxSSL_ktasync_peercert_hash(plain, hash.data()), -1);
    EXPECT_NE(debug.text().find("qvxSSL_ktasync_peercert_hash: conn without ssl"),
              std::string::npos);
  }
  {
    asn_test::DebugCapture debug(true);
    EXPECT_EQ(qvxSSL_ktasync_peercert_hash(tls, nullptr), -1);
    // A null output and a null connection are refused with the same message.
    EXPECT_EQ(qvxSSL_ktasync_peercert_hash(nullptr, hash.data()), -1);
    EXPECT_NE(debug.text().find("qvxSSL_ktasync_peercert_hash: no conn or hash"),
              std::string::npos);
  }
  ktasync_end_conn(plain);
  ktasync_end_conn(tls);
  // Runs the loop at most 100 times, waiting up to 5 ms each time and stopping once a pass returns
  // 0, so the ended connections can finish before the environment is destroyed.
  for (int i = 0; i < 100 && zaric::T_event_run_once(env, 5) != 0; ++i) {
  }
  ktd_env_destroy(env);
  free(funcs);  // the table is the caller's, outliving its connections
  // A connection with a transport leaves its socket to the transport's
  // close, and this table has none.
  close(fds[1]);
}

// Each case breaks one link on the path from connection to session to chain to element 0. The
// message for an empty chain ends with a newline, so it cannot match the "chain" message of the
// cases before it.
TEST_F(PeerCertHashTest, MissingPiecesAreRefused) {
  qvxSSLsession *bare = qvxSSLsession_New();
  ASSERT_NE(bare, nullptr);
  qvxSSLsession_Ref(bare);
  qvxSSL no_chain{};
  no_chain.session = bare;
  qvxSSL no_session{};
  qvxSSLsession *empty = qvxSSLsession_New();
  ASSERT_NE(empty, nullptr);
  qvxSSLsession_Ref(empty);
  // A ktCerts that exists but is empty gives a chain with no element 0.
  empty->chain = new ktCerts;
  qvxSSL empty_chain{};
  empty_chain.session = empty;

  unsigned char hash[20];
  struct Case {
    const char *name;
    const qvxSSL *conn;
    unsigned char *out;
    const char *message;
  };
  const Case cases[] = {
      {"no connection", nullptr, hash, "qvxSSL_peercert_hash: no ssl or hash"},
      {"no output", &tls_, nullptr, "qvxSSL_peercert_hash: no ssl or hash"},
      {"no session", &no_session, hash, "qvxSSL_peercert_hash: failed to find peer cert chain"},
      {"no chain", &no_chain, hash, "qvxSSL_peercert_hash: failed to find peer cert chain"},
      {"empty chain", &empty_chain, hash, "qvxSSL_peercert_hash: failed to find peer cert\n"},
  };
  for (const Case &c : cases) {
    asn_test::DebugCapture debug(true);
    EXPECT_EQ(qvxSSL_peercert_hash(c.conn, c.out), -1) << c.name;
    EXPECT_NE(debug.text().find(c.message), std::string::npos) << c.name << ": " << debug.text();
  }
  qvxSSLsession_Free(bare);
  qvxSSLsession_Free(empty);
}

}  // namespace
