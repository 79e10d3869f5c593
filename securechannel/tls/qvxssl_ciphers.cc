// Cipher suites by strength level: the four tables the channel's peers know,
// what their entries become on this TLS layer, the list builder and the
// level of a negotiated cipher for the handshake's debug line.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "crypto/qvcrypto_mt.h"
#include "platform/base/herror.h"
#include "securechannel/tls/qvxssl.h"

namespace {

constexpr int kLevelCount = 5;
constexpr int kTableCount = 4;
constexpr size_t kMaxListLength = 1023;

// The table indexes of qvxSSL_cipher_table_entry.
enum : int { kTableDefault = 0, kTableFips = 1, kTableMd5 = 2, kTableTripleDes = 3 };

struct LevelRow {
  const char *name;
  const char *cert;
  const char *anon;
};

// The tables as the peers' configurations name them; "" is an empty piece.
// Many of these suites no longer exist in the TLS library: the builder runs
// every entry through kSubstitutions below.
constexpr LevelRow kTables[kTableCount][kLevelCount] = {
    {
        {"auth", "NULL-SHA:NULL-MD5", ""},
        {"40", "EXP-RC4-MD5:EXP-DES-CBC-SHA", "EXP-ADH-RC4-MD5:EXP-ADH-DES-CBC-SHA"},
        {"56", "DES-CBC-SHA:DES-CBC-MD5", "ADH-DES-CBC-SHA"},
        {"64", "RC4-64-MD5", ""},
        {"strong", "DES-CBC3-SHA:DES-CBC3-MD5:RC4-SHA:RC4-MD5:-RC4-64-MD5",
         "ADH-DES-CBC3-SHA:ADH-RC4-MD5"},
    },
    {
        {"auth", "NULL-SHA", ""},
        {"40", "EXP-DES-CBC-SHA", "EXP-ADH-DES-CBC-SHA"},
        {"56", "DES-CBC-SHA", "ADH-DES-CBC-SHA"},
        {"64", "", ""},
        {"strong", "DES-CBC3-SHA", "ADH-DES-CBC3-SHA"},
    },
    {
        {"auth", "NULL-MD5", ""},
        {"40", "EXP-RC4-MD5", "EXP-ADH-RC4-MD5"},
        {"56", "DES-CBC-MD5", "ADH-DES-CBC-SHA"},
        {"64", "RC4-64-MD5", ""},
        {"strong", "RC4-MD5:-RC4-64-MD5", "ADH-RC4-MD5"},
    },
    {
        {"auth", "", ""},
        {"40", "", ""},
        {"56", "", ""},
        {"64", "", ""},
        {"strong", "DES-CBC3-SHA:DES-CBC3-MD5", ""},
    },
};

struct Substitution {
  const char *entry;
  const char *becomes;
};

constexpr char kStrongCert[] = "AES256-SHA:AES128-SHA";
constexpr char kStrongAnon[] = "ADH-AES256-SHA:ADH-AES128-SHA";

// What the table entries become on a TLS 1.0 layer without export, single-DES,
// triple-DES, RC4 and SSLv2 suites: every "strong" list is the AES pair of its
// class, levels "40", "56" and "64" offer nothing (the builder skips empty
// pieces), and the NULL suites stay as they are. Keyed by the entry's text:
// each text stands for one level and class in every table it appears in.
constexpr Substitution kSubstitutions[] = {
    // "strong", certificate suites.
    {"DES-CBC3-SHA:DES-CBC3-MD5:RC4-SHA:RC4-MD5:-RC4-64-MD5", kStrongCert},
    {"DES-CBC3-SHA", kStrongCert},
    {"RC4-MD5:-RC4-64-MD5", kStrongCert},
    {"DES-CBC3-SHA:DES-CBC3-MD5", kStrongCert},
    // "strong", anonymous DH.
    {"ADH-DES-CBC3-SHA:ADH-RC4-MD5", kStrongAnon},
    {"ADH-DES-CBC3-SHA", kStrongAnon},
    {"ADH-RC4-MD5", kStrongAnon},
    // "40".
    {"EXP-RC4-MD5:EXP-DES-CBC-SHA", ""},
    {"EXP-ADH-RC4-MD5:EXP-ADH-DES-CBC-SHA", ""},
    {"EXP-DES-CBC-SHA", ""},
    {"EXP-ADH-DES-CBC-SHA", ""},
    {"EXP-RC4-MD5", ""},
    {"EXP-ADH-RC4-MD5", ""},
    // "56".
    {"DES-CBC-SHA:DES-CBC-MD5", ""},
    {"ADH-DES-CBC-SHA", ""},
    {"DES-CBC-SHA", ""},
    {"DES-CBC-MD5", ""},
    // "64".
    {"RC4-64-MD5", ""},
};

// The level of each cipher id the peers may report: the SSLv3/TLS ids 0x01
// to 0x1D and the SSLv2 ids by key strength (NULL "auth", 40-bit export
// "40", single DES "56", RC4-64 "64", everything stronger "strong"), and the
// AES suites the substitution brings in.
struct IdLevel {
  uint32_t id;
  int level;
};

constexpr IdLevel kIdLevels[] = {
    {0x03000001, 0},  // NULL-MD5
    {0x03000002, 0},  // NULL-SHA
    {0x03000003, 1},  // EXP-RC4-MD5
    {0x03000004, 4},  // RC4-MD5
    {0x03000005, 4},  // RC4-SHA
    {0x03000006, 1},  // EXP-RC2-CBC-MD5
    {0x03000007, 4},  // IDEA-CBC-SHA
    {0x03000008, 1},  // EXP-DES-CBC-SHA
    {0x03000009, 2},  // DES-CBC-SHA
    {0x0300000A, 4},  // DES-CBC3-SHA
    {0x0300000B, 1},  // EXP-DH-DSS-DES-CBC-SHA
    {0x0300000C, 2},  // DH-DSS-DES-CBC-SHA
    {0x0300000D, 4},  // DH-DSS-DES-CBC3-SHA
    {0x0300000E, 1},  // EXP-DH-RSA-DES-CBC-SHA
    {0x0300000F, 2},  // DH-RSA-DES-CBC-SHA
    {0x03000010, 4},  // DH-RSA-DES-CBC3-SHA
    {0x03000011, 1},  // EXP-EDH-DSS-DES-CBC-SHA
    {0x03000012, 2},  // EDH-DSS-DES-CBC-SHA
    {0x03000013, 4},  // EDH-DSS-DES-CBC3-SHA
    {0x03000014, 1},  // EXP-EDH-RSA-DES-CBC-SHA
    {0x03000015, 2},  // EDH-RSA-DES-CBC-SHA
    {0x03000016, 4},  // EDH-RSA-DES-CBC3-SHA
    {0x03000017, 1},  // EXP-ADH-RC4-MD5
    {0x03000018, 4},  // ADH-RC4-MD5
    {0x03000019, 1},  // EXP-ADH-DES-CBC-SHA
    {0x0300001A, 2},  // ADH-DES-CBC-SHA
    {0x0300001B, 4},  // ADH-DES-CBC3-SHA
    {0x0300001C, 0},  // FZA-NULL-SHA
    {0x0300001D, 4},  // FZA-FZA-CBC-SHA
    {0x02000000, 0},  // SSLv2 NULL-MD5
    {0x02010080, 4},  // SSLv2 RC4-MD5
    {0x02020080, 1},  // SSLv2 EXP-RC4-MD5
    {0x02030080, 4},  // SSLv2 RC2-CBC-MD5
    {0x02040080, 1},  // SSLv2 EXP-RC2-CBC-MD5
    {0x02050080, 4},  // SSLv2 IDEA-CBC-MD5
    {0x02060040, 2},  // SSLv2 DES-CBC-MD5
    {0x02060140, 2},  // SSLv2 DES-CBC-SHA
    {0x020700C0, 4},  // SSLv2 DES-CBC3-MD5
    {0x020701C0, 4},  // SSLv2 DES-CBC3-SHA
    {0x02080080, 3},  // SSLv2 RC4-64-MD5
    {0x02FF0800, 2},  // SSLv2 DES-CFB-M1
    {0x0300002F, 4},  // AES128-SHA
    {0x03000034, 4},  // ADH-AES128-SHA
    {0x03000035, 4},  // AES256-SHA
    {0x0300003A, 4},  // ADH-AES256-SHA
};

// LevelFromText: a decimal text of 0 to 4 is that level ("0" is "auth"),
// any other text a level name, compared ignoring case ("40" is level 1).
int LevelFromText(const char *text) {
  if (text == nullptr) {
    return -1;
  }
  std::string_view view(text);
  if (!view.empty() && view.size() <= 9 &&
      view.find_first_not_of("0123456789") == std::string_view::npos) {
    int number = std::atoi(text);
    if (number < kLevelCount) {
      return number;
    }
  }
  for (int level = 0; level < kLevelCount; ++level) {
    if (strcasecmp(text, kTables[kTableDefault][level].name) == 0) {
      return level;
    }
  }
  return -1;
}

// Appends |piece| to the list in |out| (|*used| characters so far, at most
// |limit|), with ':' before it when the list is not empty. false when it
// does not fit.
bool AppendPiece(char *out, size_t limit, size_t *used, const char *piece) {
  size_t len = std::strlen(piece);
  if (len == 0) {
    return true;
  }
  size_t sep = *used == 0 ? 0 : 1;
  if (len + sep > limit - *used) {
    return false;
  }
  if (sep != 0) {
    out[(*used)++] = ':';
  }
  std::memcpy(out + *used, piece, len);
  *used += len;
  out[*used] = '\0';
  return true;
}

}  // namespace

const char *qvxSSL_cipher_table_entry(int table, int level, bool anon) noexcept {
  if (table < 0 || table >= kTableCount || level < 0 || level >= kLevelCount) {
    return nullptr;
  }
  const LevelRow &row = kTables[table][level];
  return anon ? row.anon : row.cert;
}

const char *qvxSSL_cipher_substitute(const char *entry) noexcept {
  if (entry == nullptr) {
    return "";
  }
  for (const Substitution &sub : kSubstitutions) {
    if (std::strcmp(sub.entry, entry) == 0) {
      return sub.becomes;
    }
  }
  return entry;
}

int qvxSSL_cipher_table_choice(int prefs) noexcept {
  if (IsFIPS140() != 0) {
    return kTableFips;
  }
  if ((prefs & QVXSSL_PREF_3DES) != 0) {
    return kTableTripleDes;
  }
  if ((prefs & QVXSSL_PREF_MD5) != 0) {
    return kTableMd5;
  }
  return kTableDefault;
}

int qvxSSL_cipher_list_build_table(int table, int lowest, int highest, int classes,
                                   bool substitute, char *out, size_t size) noexcept {
  if (out == nullptr || size == 0 || table < 0 || table >= kTableCount) {
    return QVXSSL_CIPHER;
  }
  out[0] = '\0';
  if (lowest < 0 || highest >= kLevelCount) {
    return QVXSSL_CIPHER;
  }
  size_t limit = size - 1 < kMaxListLength ? size - 1 : kMaxListLength;
  size_t used = 0;
  for (int level = highest; level >= lowest; --level) {
    const LevelRow &row = kTables[table][level];
    const char *pieces[2] = {(classes & QVXSSL_CLASS_CERT) != 0 ? row.cert : "",
                             (classes & QVXSSL_CLASS_ADH) != 0 ? row.anon : ""};
    for (const char *piece : pieces) {
      if (!AppendPiece(out, limit, &used, substitute ? qvxSSL_cipher_substitute(piece) : piece)) {
        out[0] = '\0';
        return QVXSSL_CIPHER;
      }
    }
  }
  return used == 0 ? QVXSSL_CIPHER : static_cast<int>(used);
}

int qvxSSL_cipher_list_build(int prefs, int lowest, int highest, int classes, char *out,
                             size_t size) noexcept {
  return qvxSSL_cipher_list_build_table(qvxSSL_cipher_table_choice(prefs), lowest, highest,
                                        classes, true, out, size);
}

int qvxSSLparams_SetCipherSuite_enum(qvxSSLparams *params, int lowest, int highest,
                                     int classes) noexcept {
  if (params == nullptr) {
    return QVXSSL_NO_PARAMS;
  }
  params->classes = classes;
  if (params->ctx == nullptr) {
    return QVXSSL_NO_PARAMS;
  }
  // A level above "strong" would index past the tables; it is refused like
  // a negative one.
  if (lowest < 0 || highest < 0 || lowest >= kLevelCount || highest >= kLevelCount) {
    return QVXSSL_NO_INPUT;
  }
  char list[kMaxListLength + 1];
  if (qvxSSL_cipher_list_build(params->prefs, lowest, highest, classes, list, sizeof list) < 0) {
    return QVXSSL_CIPHER;
  }
  char *copy = strdup(list);
  if (copy == nullptr) {
    return QVXSSL_CIPHER;
  }
  std::free(params->cipher_list);
  params->cipher_list = copy;
  params->built_known = false;
  if (SSL_CTX_set_cipher_list(params->ctx, params->cipher_list) != 1) {
    HERROR_DEBUG(0, "qvxSSLparams_SetCipherSuite_enum: failed to set cipher list");
    // The failure is in the return value; a stale entry on the thread's
    // queue would be taken for the cause of the next TLS call's failure.
    ERR_clear_error();
    return QVXSSL_CIPHER;
  }
  STACK_OF(SSL_CIPHER) *built = SSL_CTX_get_ciphers(params->ctx);
  int count = sk_SSL_CIPHER_num(built);
  if (count >= 0 && count <= QVXSSL_BUILT_MAX) {
    for (int i = 0; i < count; ++i) {
      params->built_ids[i] = SSL_CIPHER_get_id(sk_SSL_CIPHER_value(built, i));
    }
    params->built_count = count;
    params->built_known = true;
  }
  return QVXSSL_OK;
}

int qvxSSLparams_SetCipherSuite(qvxSSLparams *params, const char *lowest, const char *highest,
                                int classes) noexcept {
  int low = LevelFromText(lowest);
  int high = LevelFromText(highest);
  if (low < 0 || high < 0) {
    return QVXSSL_NO_INPUT;
  }
  return qvxSSLparams_SetCipherSuite_enum(params, low, high, classes);
}

int qvxSSL_cipher_level(uint32_t cipher_id) noexcept {
  for (const IdLevel &row : kIdLevels) {
    if (row.id == cipher_id) {
      return row.level;
    }
  }
  return -1;
}
