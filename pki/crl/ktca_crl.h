// The internal CA's CRL files: the CRL numbers that its distribution points
// name ("ICA_CRL" and one to five digits), the file names under which the
// CRLs of a CA are kept, whole-file reads and writes of those files, and the
// internal-CA password that the secure channel derives from a DN.
//
// A CRL file holds one CRL, DER, nothing else, and is always read and written
// whole. Every read and write holds the named mutex "ktca_crl_mutex", which
// serialises them between the threads of a process and between the processes
// of the machine. A write goes to a temporary file beside the target that is
// renamed over it, so a reader (or a failed write) never leaves a torn or
// empty CRL file behind.
//
// The CRL functions read into and write from CRL objects (ktCRL,
// pki/crl/crl.h): a file is written with the DER the CRL was built from and
// read back into a new CRL.
//
// Messages are debug lines (HERROR_DEBUG, platform/base/herror.h). Nothing
// here calls back, and no function throws.
#ifndef ZARIC_PKI_CRL_KTCA_CRL_H
#define ZARIC_PKI_CRL_KTCA_CRL_H

#include "asn1/buf/qv_buf.h"

class ktCRL;
class ktDN;

// ktca_URI_to_crl_number sets |*number| from the last path segment of |uri|
// ("http://ca/ICA_CRL12.crl" gives 12, "ICA_CRL0.crl" 0): the text between
// the last '/' and the last '.' must be "ICA_CRL" followed by one to five
// decimal digits, either exactly "0" or digits of a positive value ("00"
// fails). 0 with the number, or -1 (|*number| unchanged) after a debug line.
int ktca_URI_to_crl_number(const char *uri, int *number) noexcept;

// ktca_DN_to_crl_number sets |*number| from the first common name of the DN
// text |dn| (at most 20 bytes), which must be "ICA_CRL" and one to five
// digits under the rule of ktca_URI_to_crl_number. 0 with the number, or -1.
int ktca_DN_to_crl_number(const char *dn, int *number) noexcept;

// ktca_internal_crl_path stores in |*out| the path of the internal CA's own
// CRL file, "ICA.crl" in the product's "conf" directory (ktfilepath). 0, or
// -1 when no path could be made (|*out| unchanged).
int ktca_internal_crl_path(qvString *out) noexcept;

// ktca_create_file_name returns a new path that the caller frees with
// free(): |dir|, a '/' unless |dir| ends in one, and
// "ICA_[OU_][O_]hhhhhh.crl". OU and O are the CA DN's first values of those
// attributes, each character other than a letter, digit, '_' or '-' turned
// into '_', each part left out when the DN has no such attribute; hhhhhh are
// the first six lowercase hex digits of the MD5 digest of the DN's text
// (ktDN::GetString, without its terminator). |dir| must be absolute in the
// sense of kt_is_abs_path once a '/' is appended ("." and ".." pass, "a" does
// not). NULL for a missing argument, an illegal directory, a DN without text,
// a failed digest or a path that does not fit KT_PATH_SIZE bytes.
char *ktca_create_file_name(const char *dir, const ktDN *ca_dn) noexcept;

// ktca_read_crl_file reads the whole file |path| under "ktca_crl_mutex",
// releases the mutex, and builds a CRL from its bytes: 0 with |*out| a new
// ktCRL that carries the caller's reference (released with ktFreePKobj).
// -1 with |*out| unchanged for a missing argument, no mutex, a file that
// cannot be opened or read, an empty file, or bytes that do not make an OK
// CRL ("ktca_read_crl_file: failed to create crl"). A CRL that is OK is
// handed out whatever it says: nothing here checks its signature, its
// times or its critical extensions.
int ktca_read_crl_file(ktCRL **out, const char *path) noexcept;

// ktca_read_crl is ktca_read_crl_file of the file that ktca_create_file_name
// names for |ca_dn| in |dir|. 0 with a new ktCRL in |*out|, or -1
// ("ktca_read_crl: no filename" when no name could be made).
int ktca_read_crl(ktCRL **out, const char *dir, const ktDN *ca_dn) noexcept;

// ktca_write_crl_file replaces the file |path| with the DER that |crl| was
// built from (ktSigned::BufData; also those of a CRL that is not OK), under
// "ktca_crl_mutex". The bytes go to a new file beside |path| (mode 0644)
// that is flushed to disk and renamed over |path|: on any failure the
// previous file stays as it was and the new one is removed. The CRL is only
// read; the caller keeps its reference. 0, or -1 for a NULL argument, a CRL
// without bytes, no mutex or a failed create, write or rename.
int ktca_write_crl_file(const ktCRL *crl, const char *path) noexcept;

// ktca_write_crl is ktca_write_crl_file of the file that
// ktca_create_file_name names in |dir| for the issuer of |crl|. 0, or -1
// (also "ktca_write_crl: no filename" for a CRL without issuer, one that
// did not decode).
int ktca_write_crl(const ktCRL *crl, const char *dir) noexcept;

// get_my_ktca_password stores in |*out| the internal-CA password of the DN
// text |dn|: 8 uppercase hex digits. The DN's canonical text (parsed and
// written back by ktDN) is followed by a 9-character suffix and digested with
// SHA-1; the 20 digest bytes are scrambled by pcode_transform under a
// 6-character key and the first 4 are written as hex. Every program that
// opens the internal CA's key material must derive the same password, so the
// suffix and key are the text (KT_REG_SZ) values "ktca_pw_suffix" and
// "ktca_pw_key" of the registry key "SOFTWARE\Quorvex\VIX", shared by all
// programs of the machine and written with mode 0600; when a value is not
// written its default holds: suffix "#ICA-pw.9", key "Qv7!kA". A written
// value of the wrong length fails rather than silently giving another
// password. 0, or -1. Every intermediate buffer is wiped before it is freed.
int get_my_ktca_password(const qvString &dn, qvString *out) noexcept;

#endif  // ZARIC_PKI_CRL_KTCA_CRL_H
