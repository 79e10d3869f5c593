// The "local" method, which proves that both ends run on this host and can
// read one shared directory, and the functions that read an identity's own
// VIX name from its certificate.
//
// The server writes 20 random bytes (the nonce) into a file of the shared
// directory named "<server port><client port>.local" (decimal, host order,
// no separator); each side proves it read them with HMAC-SHA1 of the nonce,
// keyed with the server's or the client's key text. The file is created
// exclusively (O_EXCL, never through a link) with mode 0640, so the
// directory's owner and group decide who may use the method, and it is
// removed when the method ends, also when the client drops in the middle.
//
// The two key texts are settings: the text values "vix_local_server_key" and
// "vix_local_client_key" under SOFTWARE\Quorvex\VIX in the registry, each
// defaulting to a six-character constant of its own (auth_local.cc). Both
// ends of a connection must hold the same values; the defaults make it so.
//
// Wire: client the word 1; server its proof (20 bytes); client its proof
// (20 bytes). A wrong client proof records 314.
#ifndef ZARIC_SECURECHANNEL_METHODS_AUTH_LOCAL_H
#define ZARIC_SECURECHANNEL_METHODS_AUTH_LOCAL_H

#include "platform/loop/ktasync.h"

class ktKeyHolder;
class qvBinBuf;

// The method's data on both sides (the handlers' opaque, not owned by them).
struct vix_local_data {
  char *dir;         // the shared directory, ending in a separator
  char *server_key;  // key text of the server's proof
  char *client_key;  // key text of the client's proof
};

// vixLocalInit prepares |dir| (absolute, or made absolute by a '/'
// appended: "." works, "foo" does not, "vixLocalInit: illegal path"; NULL
// and "" are "vixLocalInit: no dir") and removes every entry whose name
// contains ".local": a regular file with no other name is truncated (opened
// without following links) and unlinked, every other entry unlinked without
// being opened. A directory that cannot be listed is only logged. The key
// texts are the settings' values followed by |suffix| (may be NULL); a
// setting that is not a text, is empty, or makes a key text longer than 64
// characters (the longest HMAC key) fails. NULL on failure; the data is
// the caller's, freed with vix_local_data_free (which wipes the keys).
vix_local_data *vixLocalInit(const char *dir, const char *suffix) noexcept;
vix_local_data *vixLocalInit_plain(const char *dir) noexcept;
void vix_local_data_free(vix_local_data *data) noexcept;

// auth_local_srv_handler and auth_local_clnt_handler run the method from
// state 0 with the method data as the connection's opaque, and pop when it
// succeeded. A failure records its code and ends the connection: 313
// without method data, 314 for a client proof that does not match, 300
// (with the text of 313) for everything else, the server's proof that does
// not check out on the client included. While the method runs, the server's
// record of the connection replaces the opaque; the pop or the end of the
// connection frees it and removes the nonce file.
int auth_local_srv_handler(KtConn *conn, void *data, int len) noexcept;
int auth_local_clnt_handler(KtConn *conn, void *data, int len) noexcept;

// get_vix_name returns a copy (malloc) of the subject DN, as text, of the
// first certificate of the default certified key in the PKCS#12 |buffer|
// opened with |password|; NULL for a missing buffer, an empty password, a
// wrong password or a certificate without a name.
char *get_vix_name(const qvBinBuf *buffer, const char *password) noexcept;
char *get_vix_name_from_buffer(const unsigned char *buffer, int len,
                               const char *password) noexcept;

// get_vix_name_from_keyholder is the same for the default certified key of
// a key holder.
char *get_vix_name_from_keyholder(ktKeyHolder *keyholder) noexcept;

#endif  // ZARIC_SECURECHANNEL_METHODS_AUTH_LOCAL_H
