// The "ktn1" method: two peers share a key, derived once by a
// Diffie-Hellman exchange of "init" messages signed with a control security
// key agreed out of band, and afterwards prove they hold it by challenge and
// answer. The keys live in the key file "authkeys.C" (keyfile.h).
//
// Messages are sets sent as a u32 big-endian length (1 to 10240 on
// receipt, else 328) and the set's binary form:
//   init       "init" {"mykey": own DH key set without "private", "sign": 8 bytes}
//   challenge  {"rand": 16 random bytes}
//   answer     {"sign": 8 bytes}
// Signature: the first 8 bytes of MD5(control security key || the set's
// text without "sign" and without blanks, tabs and newlines). Answer: the
// first 8 bytes of MD5(the challenge's 16 bytes || the shared key).
//
// Each side sends before it reads. A side without a shared key for the
// peer exchanges init messages first; then each sends a challenge, answers
// the peer's and checks the peer's answer. Fields must have exactly their
// sizes.
//
// The client answers the server's challenge as soon as it has read it.
// The server answers only after the client's answer to its own challenge
// has checked out, then pops: a server that answered at once would be an
// oracle for the shared key, answering the challenge of anyone who
// connects, and a caller could carry that answer to another host that
// holds the same key, on a connection where it claims to be this one.
// Each direction still carries challenge, answer, then the result word,
// and the client never waits for the server's answer before sending its
// own, so clients need no change. The client cannot wait as well: one of
// the two must answer first. A received challenge equal to one that any ktn1 handshake still
// running in this process sent is refused: answers do not depend on the
// side, so a challenge handed across from another connection would
// otherwise be answered for the attacker.
//
// Likewise an init message whose "mykey" holds the own key's public value,
// or that of an init message another running ktn1 handshake of this
// process sent, is refused (311) and the peer's record stays as it was:
// our own init message handed back carries a valid signature, and taking
// it would agree a key with ourselves and spend the peer's control
// security key, locking the real peer out.
#ifndef ZARIC_SECURECHANNEL_METHODS_KTN1_H
#define ZARIC_SECURECHANNEL_METHODS_KTN1_H

#include "platform/loop/ktasync.h"
#include "platform/set/ktset.h"
#include "securechannel/store/keyfile.h"

// ktn1_keyfile_create opens the key file of ktn1 at |path|, its own record
// made by kta1_generate_mykey, |method_name| the callbacks' argument. NULL
// on failure. Freed with keyfile_destroy.
keyfile *ktn1_keyfile_create(const char *path, const char *method_name) noexcept;

// kta1_generate_mykey makes a new own record: a DH key on the default group
// as the unnamed child, and its "hash". NULL on failure.
KtSet *kta1_generate_mykey(void *arg) noexcept;

// kta1_my_name: the own record's "myname" when not empty, else the host's
// primary address as dotted text (a buffer of the calling thread).
const char *kta1_my_name(keyfile *kf) noexcept;

// kta1_make_init_message returns the init message for |peer_name| (a new
// node), signed with the peer's control security key; NULL without the own
// record or that key.
KtSet *kta1_make_init_message(keyfile *kf, const char *my_name, const char *peer_name) noexcept;

// kta1_receive_init_message checks |msg|'s signature with the peer's
// control security key and stores the shared key and the own key's hash as
// the peer's whole record: 0, or -1 (bad name, bad signature, a "mykey"
// whose public value is the own key's, no key derived, not stored; the
// record is then untouched). Without a control security key for the peer:
// 0, nothing done.
int kta1_receive_init_message(keyfile *kf, const char *my_name, const char *peer_name,
                              KtSet *msg) noexcept;

// ktn1_new_challenge: {"rand": 16 random bytes}, a new node.
KtSet *ktn1_new_challenge() noexcept;

// ktn1_answer_challenge answers the peer's |received| challenge with the
// shared key of |peer_name|: a new node {"sign": 8 bytes}, or NULL (an
// "init" set, no key, a field of the wrong size, a challenge equal to ours
// or to one of another running handshake).
KtSet *ktn1_answer_challenge(keyfile *kf, const char *peer_name, KtSet *received,
                             KtSet *own_challenge) noexcept;

// ktn1_check_answer: 1 when |answer|'s "sign" (exactly 8 bytes) is the
// answer to |own_challenge| with the shared key, else 0.
int ktn1_check_answer(keyfile *kf, const char *peer_name, KtSet *own_challenge,
                      KtSet *answer) noexcept;

// The method's handlers; the connection's opaque on entry is the key file.
// A failed step records its code; the server then returns -1, the client 0.
int auth_ktn1_srv_handler(KtConn *conn, void *data, int len) noexcept;
int auth_ktn1_clnt_handler(KtConn *conn, void *data, int len) noexcept;

#endif  // ZARIC_SECURECHANNEL_METHODS_KTN1_H
