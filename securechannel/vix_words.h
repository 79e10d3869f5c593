// Fingerprint words: a certificate's fingerprint as a row of short English
// words, so that a person can compare it by reading or typing it.
//
// The fingerprint is the SHA-1 digest (20 bytes) of the DER encoding of the
// peer's own certificate, element 0 of the peer chain that a TLS connection
// of the wrapper (qvxssl.h) keeps in its session. The words are those of the
// RFC 1751 dictionary (2048 words of one to four upper-case letters, in
// vix_words_table.inc, made by scripts/gen-vix-words): every whole group of
// 8 bytes gives six words, and a partial group at the end is not rendered.
// A 20-byte digest therefore gives twelve words from its first 16 bytes.
// Any implementation of RFC 1751 gives the same words for the same bytes.
//
// Failures return -1 after one debug line (herror_func); nothing is promised
// about the output text on failure. Everything here keeps no state and is
// safe on any thread; the two hash functions run on the connection's loop
// thread, as the connection itself does.
#ifndef ZARIC_SECURECHANNEL_VIX_WORDS_H
#define ZARIC_SECURECHANNEL_VIX_WORDS_H

struct KtConn;
struct qvxSSL;

// Room that hashToEng needs per 8-byte group of the hash, counted for a
// partial last group too: six words of up to four letters, their blanks and
// the blank or terminator after the group.
enum : int { VIX_WORDS_GROUP_ROOM = 33 };

// hashToEng writes the words of |hash| (|hash_len| bytes, at least 8) to
// |eng| (capacity |eng_len| bytes, terminator included): the groups at
// offsets 0, 8, ... that lie wholly within the hash, the words separated by
// one blank and the groups by one blank. Returns 0, or -1 for a NULL |hash|
// or |eng| or a |hash_len| of 0 or less ("hashToEng: no hash or str"), an
// |eng_len| below VIX_WORDS_GROUP_ROOM * ((|hash_len| + 7) / 8) ("hashToEng:
// eng_len too short"), and a |hash_len| below 8 ("hashToEng: hash_len < 8").
int hashToEng(const unsigned char *hash, int hash_len, char *eng, int eng_len) noexcept;

// hash_group_to_eng writes the six words of the 8 bytes at |group| to |eng|,
// replacing what it held: up to 29 characters and a terminator, so |eng|
// holds at least 30 bytes. The sixth word carries two parity bits, the sum
// of the 32 two-bit fields of the group.
void hash_group_to_eng(char *eng, const unsigned char *group) noexcept;

// extract returns |length| bits (1 to 16) of |s| from bit |start| on (bit 0
// is the top bit of s[0]) as an unsigned number. It reads the three bytes
// s[start / 8] to s[start / 8 + 2], all of which must be readable.
unsigned extract(const unsigned char *s, int start, int length) noexcept;

// vix_words_word returns dictionary word |index| (0 to 2047), or NULL out of
// range.
const char *vix_words_word(int index) noexcept;

// qvxSSL_peercert_hash_len is the length of the fingerprint: 20.
int qvxSSL_peercert_hash_len() noexcept;

// qvxSSL_peercert_hash writes the fingerprint of |conn|'s peer to |hash|,
// which holds at least qvxSSL_peercert_hash_len() bytes, and returns its
// length (20). -1 for a NULL argument ("qvxSSL_peercert_hash: no ssl or
// hash"), a connection whose session holds no peer chain ("...: failed to
// find peer cert chain") or a chain without element 0 ("...: failed to find
// peer cert"). The digest names the peer only once the handshake is done:
// before that the session may still be a stored one, with the chain of the
// peer it was made with.
int qvxSSL_peercert_hash(const qvxSSL *conn, unsigned char *hash) noexcept;

// qvxSSL_ktasync_peercert_hash is the same for the TLS connection installed
// as |conn|'s transport: -1 for a NULL argument
// ("qvxSSL_ktasync_peercert_hash: no conn or hash") or a connection without
// TLS ("qvxSSL_ktasync_peercert_hash: conn without ssl").
int qvxSSL_ktasync_peercert_hash(const KtConn *conn, unsigned char *hash) noexcept;

#endif  // ZARIC_SECURECHANNEL_VIX_WORDS_H
