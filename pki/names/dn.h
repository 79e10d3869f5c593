// Distinguished names: ktDN over the decoded RDN sequence, with its text form
// in both directions, a cached DER form, attribute lookup, CN removal,
// equality and the subtree test; the attribute value functions; and five
// plain functions on DN text.
//
// Order: a DN's text lists its RDNs in the reverse of their encoded order.
// The first RDN of the text ("CN=host" in "CN=host,O=Org,C=US") is the last
// RDN of the encoded sequence. Inside one RDN the pairs keep the same order
// in text and encoding.
//
// The text form is for display, comparison and hashing, not a lossless
// round trip: a value shown in hex ("#" and hex digits) is not decoded back,
// and a backslash inside a value is not escaped. Other code hashes this
// exact text, so it must not change.
//
// Threads: a ktDN, a value and the functions below are used by one thread at
// a time. The one shared slot, the result of ktBMPString2ASCII, is kept per
// thread. Nothing here calls back, and no function throws.
#ifndef ZARIC_PKI_NAMES_DN_H
#define ZARIC_PKI_NAMES_DN_H

#include <cstdint>

class ktASN_RDNSequence;
class ktASN_AttributeValue;
class ktAsnOid;
class qvString;
struct ktDN_imp;

// ktDN_ShortName: one row of the attribute short-name table.
struct ktDN_ShortName {
  const ktAsnOid *oid;  // process-wide constant, never NULL
  const char *name;     // "CN", "C", ... "principalName"
};

// ktDN_ShortNameCount is the number of rows of the table.
inline constexpr int ktDN_ShortNameCount = 13;

// ktDN_ShortNames returns the 13-row table, in search order: CN, C, ST, O,
// OU, L, T, serialNumber, STREET, DC, Email, UID, principalName. The table
// and its identifiers are made on the first call (safe from any thread) and
// live until the process ends.
const ktDN_ShortName *ktDN_ShortNames() noexcept;

// ktDN: a distinguished name. A DN that could not be built (text that does
// not parse, DER that does not decode, a NULL argument) is "not valid": it
// has no RDN sequence, its text is NULL, its DER fails and it equals
// nothing, itself included. Whoever makes a ktDN deletes it.
class ktDN {
 public:
  // ktDN(rdns) deep-copies |rdns|; NULL gives a DN that is not valid.
  explicit ktDN(const ktASN_RDNSequence *rdns) noexcept;
  // ktDN(other) deep-copies the other's RDNs; its cached forms are not
  // copied.
  ktDN(const ktDN &other) noexcept;
  // ktDN(text) parses DN text ("CN=a+OU=b,O=c,C=US"). Blanks (space and
  // newline) around names, "=" and values are skipped; "+" or ";" separate
  // the pairs of one RDN and "," the RDNs; a value may be quoted ("q,r"), and
  // a backslash takes the next character as it is. Names are the table's
  // short names in any case, or "OID." and a dotted identifier. Email and DC
  // values become IA5String; values of letters, digits and ' " ( ) + , - . /
  // : = ? and blank become PrintableString; all others TeletexString, with
  // the octets as given (a leading "#" is an ordinary character). The empty
  // text is a valid DN of zero RDNs; NULL, text of blanks only, an unknown
  // name, an empty RDN or more than 5 pairs in one RDN give a DN that is not
  // valid.
  explicit ktDN(const char *text) noexcept;
  // ktDN(der, length) decodes an RDN sequence from exactly |length| octets;
  // failure (or NULL, or length <= 0) gives a DN that is not valid.
  ktDN(const void *der, int length) noexcept;
  ~ktDN();
  ktDN &operator=(const ktDN &) = delete;

  // GetString returns the text form, built on the first call and owned by
  // the DN until it is deleted or RemoveCN changes it. Pairs are written as
  // short name (or "OID." and the dotted identifier), "=" and ktAvaText of
  // the value. NULL when the DN is not valid or a value cannot be shown (the
  // next call tries again); "" for a DN of zero RDNs.
  const char *GetString() const noexcept;
  // GetDER sets |*der| and |*length| to the DER form (every SET OF sorted),
  // built on the first call and owned by the DN like the text: 0. -1 when
  // the DN is not valid, an argument is NULL, or the encoding fails or needs
  // more than 4096 octets.
  int GetDER(const uint8_t **der, int *length) const noexcept;
  // GetAttribute copies the text of the first value of attribute |oid| into
  // |buf| (terminated), searching the RDNs in text order and the pairs of
  // each RDN in order. The text is escaped or hex as in GetString ("a\,b").
  // 0, or -1 when |oid| is NULL or empty, |buf| is NULL, |size| <= 0, the DN
  // is not valid or has no RDN, the attribute is absent, its value cannot be
  // shown, or the text and its terminator do not fit (|buf| is then
  // unspecified).
  int GetAttribute(const ktAsnOid *oid, char *buf, int size) const noexcept;
  // GetCN, GetO and GetOU are GetAttribute of 2.5.4.3, 2.5.4.10, 2.5.4.11.
  int GetCN(char *buf, int size) const noexcept;
  int GetO(char *buf, int size) const noexcept;
  int GetOU(char *buf, int size) const noexcept;
  // RemoveCN looks at the first RDN of the text only: when any of its pairs
  // is a CN the whole RDN is removed, both cached forms are dropped (earlier
  // GetString and GetDER results become invalid) and the result is 1.
  // Otherwise 0 and nothing changes (also for a DN not valid or empty).
  int RemoveCN() noexcept;
  // operator== is 1 when both DNs are valid, have as many RDNs and every RDN
  // matches its counterpart: as many pairs, and each pair of this RDN finds
  // one of the other with the same type and a value equal by ktAvaEqual.
  int operator==(const ktDN &other) const noexcept;
  int operator!=(const ktDN &other) const noexcept;
  // IsWithin is 1 when both are valid and |other|'s RDNs match the first
  // RDNs of this DN in encoded order (|other| names a subtree holding this
  // DN). A DN is within itself, and every valid DN is within one of zero
  // RDNs.
  int IsWithin(const ktDN &other) const noexcept;
  // RDNs returns the RDN sequence the DN owns, or NULL when it is not valid.
  const ktASN_RDNSequence *RDNs() const noexcept;

 private:
  ktDN_imp *imp_;
};

// ktAvaStr returns the octets to show for |value| and sets |*length| to
// their count and |*hex| to 1 when they must be shown in hex, else 0.
// TeletexString, PrintableString and IA5String give their octets as text;
// UTF8String as text when every octet is below 0x80, else hex; BMPString
// the ktBMPString2ASCII result as text when it succeeds, else its octets in
// hex; UniversalString its octets in hex. The octets belong to |value| or to
// the calling thread's conversion slot (see ktBMPString2ASCII); an empty
// string gives a non-NULL pointer and length 0. NULL for a NULL argument,
// and for any other alternative after "ktAvaStr: unknown choice type %d" in
// the debug log.
const uint8_t *ktAvaStr(const ktASN_AttributeValue *value, int *length, int *hex) noexcept;

// ktBMPString2ASCII converts |length| octets of big-endian 16-bit
// characters to one octet each, setting |*out_length|. NULL for NULL
// arguments, an odd length ("ktBMPString2ASCII odd length %d" in the debug
// log), or any character of U+0080 and above. The result lives in the
// calling thread's one conversion slot: the next conversion on the same
// thread frees and replaces it.
const uint8_t *ktBMPString2ASCII(const uint8_t *octets, int length, int *out_length) noexcept;

// ktAvaText sets |*out| to the display text of |value|: when ktAvaStr asks
// for hex, "#" and two lowercase hex digits per octet; else the octets with
// a backslash before each of , + = newline < > # ; (a backslash itself is
// not escaped). 0, or -1 (|*out| unchanged) when an argument is NULL or
// ktAvaStr fails.
int ktAvaText(const ktASN_AttributeValue *value, qvString *out) noexcept;

// ktAvaEqual is 1 when both values can be shown and: both are hex, of the
// same string alternative, and of equal octets apart from ASCII letter case;
// or both are text and equal ignoring ASCII letter case, leading and
// trailing spaces, and with a run of spaces equal to one space (a space must
// still meet a space: "a b" is not "ab"). Else 0. Letter case is folded the
// same in every locale.
int ktAvaEqual(const ktASN_AttributeValue *a, const ktASN_AttributeValue *b) noexcept;

// The plain functions on DN text. Messages go to the debug log.

// ktDN_CN_from_string is GetCN of the DN parsed from |dn|: 0 or -1.
int ktDN_CN_from_string(const char *dn, char *buf, int size) noexcept;
// ktDN_cmp_strings is 1 when both texts are given and their DNs are equal,
// else 0.
int ktDN_cmp_strings(const char *a, const char *b) noexcept;
// ktDN_remove_CN writes into |out| the normalised text of |dn| without its
// first RDN when that RDN holds a CN (unchanged otherwise): 0. -1 for NULL
// text or buffer, size <= 0, text that is no DN or an empty one
// ("ktDN_remove_CN: dn_s is not dn"), nothing left after the removal
// ("ktDN_remove_CN: no dn after remove cn") or a text that with its
// terminator exceeds |size| ("ktDN_remove_CN: new_dn  len is too short").
int ktDN_remove_CN(const char *dn, char *out, int size) noexcept;
// ktDN_add_CN writes into |out| the normalised text of |rdn| (given ready
// made, as "cn=name"), "," and the normalised |dn|: 0. -1 for a NULL
// pointer, size <= 0, a |dn| that is no non-empty DN ("ktDN_add_CN: dn is
// illegal"), a result that is none ("ktDN_add_CN: new dn is illegal") or
// one that does not fit ("ktDN_add_CN: new_dn len is too short").
int ktDN_add_CN(const char *dn, const char *rdn, char *out, int size) noexcept;
// ktDN_IsLegalDN is 1 when |text| parses to a DN whose text is not empty,
// else 0.
int ktDN_IsLegalDN(const char *text) noexcept;

#endif  // ZARIC_PKI_NAMES_DN_H
