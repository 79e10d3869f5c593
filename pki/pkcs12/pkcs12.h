// The import of PKCS#12 files (RFC 7292) into a key holder: a program's
// identity (its private key with the chain that certifies it) and the CA
// certificates it trusts come from one such file and its password.
//
// Only the PKCS#12 password-based encryption algorithms of
// ktPKCS12_pbe_table are read (what `-legacy` writes); PBES2 safes and MACs
// other than HMAC-SHA1 are refused. Keys are RSA only. Everything runs on the
// caller's thread; progress goes to the debug output under the topic
// "QVPKCS12".
#ifndef ZARIC_PKI_PKCS12_PKCS12_H
#define ZARIC_PKI_PKCS12_PKCS12_H

class ktKeyHolder;
class qvBinBuf;
class qvString;

// ktPKCS12_Import reads the PKCS#12 file in |file| with |password| (text, or
// NULL) into |dest|. With a password the file's MAC must verify and the
// encrypted safes and shrouded key bags are decrypted; without one the MAC
// is not checked and only the unencrypted safes are read, their shrouded key
// bags skipped. Every key bag becomes a certified key whose chain runs from
// its certificate (found by local key ID, else by friendly name) through
// the file's certificates up to a self-signed one or as far as the file
// holds it; the top of each chain, and every certificate in no chain,
// becomes a root CA (kind 4). |dest| takes its own references on what is
// added.
//
// Returns 0 on success (|err| emptied). On failure returns -1 with |err| set
// to one of "Memory allocation failure.", "Error decoding PKCS#12 file",
// the texts of ktPKCS12_AuthenticatePFX (pki/pkcs12/pkcs12_crypt.h; a file without
// MAC given a password is "Corrupted PKCS#12 file"), "Failed to decrypt
// PKCS#12 key", "Failed to decode PKCS#12 safe contents", "Failed to create
// RSA key from bag", "Failed to create RSA key from bag (parsing error)",
// "Failed to create RSA key from bag (shrouded PKCS#8)", "Failed to parse
// certificate from bag" or "Failed to parse PKCS#12 file: unknown bag type";
// |dest| is then left as it was. A NULL |dest| gives -1 with |err|
// unchanged. The password's working copy and every decrypted buffer are
// wiped before they are freed.
int ktPKCS12_Import(const qvBinBuf &file, const char *password, ktKeyHolder *dest,
                    qvString &err) noexcept;

#endif  // ZARIC_PKI_PKCS12_PKCS12_H
