// General names: ktGN, one name of a certificate extension (alternative
// names, CRL distribution points, name constraints), and ktGNs, a list of
// them. Only the kinds the certificate code reads are kept; every other
// form becomes a name of kind ktGN_Error, which equals nothing and prints an
// error line.
//
// Threads: a name or list is used by one thread at a time. Nothing here
// calls back, and no function throws.
#ifndef ZARIC_PKI_NAMES_GN_H
#define ZARIC_PKI_NAMES_GN_H

#include <cstdint>
#include <cstdio>

class ktASN_GeneralName;
class ktASN_GeneralNames;
class ktAsnOid;
class ktDN;
class qvString;
class KtStream;
struct ktGN_imp;
struct ktGNs_imp;

// ktGNtype: the kinds of general names; the numbers are the GeneralName
// CHOICE alternatives.
enum ktGNtype : int {
  ktGN_Error = -1,     // any other form, or input that cannot be kept
  ktGN_OtherName = 0,  // only the user principal name with a UTF8String
  ktGN_Email = 1,      // rfc822Name
  ktGN_DNS = 2,        // dNSName
  ktGN_DN = 4,         // directoryName
  ktGN_URI = 6,        // uniformResourceIdentifier
  ktGN_IP = 7,         // iPAddress, IPv4 only
};

// ktGN: one general name. Whoever makes one deletes it.
class ktGN {
 public:
  // ktGN(name) keeps a decoded general name: rfc822Name, dNSName and
  // uniformResourceIdentifier give kinds 1, 2 and 6 with a copy of the text
  // (up to its length, or to an embedded zero octet); directoryName gives
  // kind 4 with its DN; iPAddress kind 7 when it has exactly 4 octets;
  // otherName kind 0 when it is a user principal name held as UTF8String.
  // NULL and everything else give ktGN_Error.
  explicit ktGN(const ktASN_GeneralName *name) noexcept;
  // ktGN(dn) is kind 4 with a copy of |dn| when it is given and valid, else
  // ktGN_Error.
  explicit ktGN(const ktDN *dn) noexcept;
  // ktGN(kind, text, length) is kind 1, 2 or 6 with a copy of |length|
  // characters of |text| (a NULL text or negative length gives the empty
  // text); any other kind gives ktGN_Error.
  ktGN(int kind, const char *text, int length) noexcept;
  // ktGN(other) copies kind, text, DN (deeply), address and identifier.
  ktGN(const ktGN &other) noexcept;
  ~ktGN();
  ktGN &operator=(const ktGN &) = delete;

  // Type returns the ktGNtype, or ktGN_Error.
  int Type() const noexcept;
  // DN returns the name's DN for kind 4 (owned by the name), else NULL.
  const ktDN *DN() const noexcept;
  // IPv4 returns for kind 7 the 4 octets as they stand in memory (network
  // order: the first octet is the lowest-addressed byte of the word), else 0.
  uint32_t IPv4() const noexcept;
  // OtherNameOID returns for kind 0 the process-wide user-principal-name
  // identifier (not owned), else NULL.
  const ktAsnOid *OtherNameOID() const noexcept;
  // Text sets |*out| to the display text: kind 0 "name: value" with the
  // identifier's short name ("principalName") or "OID." and its dotted form;
  // kinds 1, 2 and 6 the text; kind 4 the DN text; kind 7 "a.b.c.d";
  // ktGN_Error the empty string. NULL |out| does nothing.
  void Text(qvString *out) const noexcept;
  // operator== is 1 when the kinds are equal and: kind 0, the same
  // identifier and equal texts; kinds 1, 2 and 6, texts equal byte for byte
  // (letter case counts); kind 4, equal DNs; kind 7, the same octets. Else 0.
  int operator==(const ktGN &other) const noexcept;

  // PrintToStream appends one line: |indent| TABs, the label ("Other Name",
  // "Email", "DNS", "DN", "URI", "IP"), ": ", the Text and "\n"; for
  // ktGN_Error "Error in general name. type = -1" after the TABs. The line
  // is cut to 127 characters. Nothing for a NULL stream.
  void PrintToStream(KtStream *s, int indent) const noexcept;

 private:
  ktGN_imp *imp_;
};

// ktGNs: a list of general names that owns copies of its entries, kept in
// the order given; entries of kind ktGN_Error stay in the list. Whoever
// makes one deletes it.
class ktGNs {
 public:
  // ktGNs(names) holds one ktGN per element of |names|, in order; NULL
  // gives an empty list.
  explicit ktGNs(const ktASN_GeneralNames *names = nullptr) noexcept;
  // ktGNs(other) holds deep copies of the other's entries.
  ktGNs(const ktGNs &other) noexcept;
  ~ktGNs();
  ktGNs &operator=(const ktGNs &) = delete;

  // Set replaces the entries with those of |names| (NULL empties the list).
  void Set(const ktASN_GeneralNames *names) noexcept;
  // AppendCopy appends a copy of |name|; the array grows 5 entries at a
  // time. NULL is ignored, and so is a name when memory runs out.
  void AppendCopy(const ktGN *name) noexcept;
  // Count returns the number of entries.
  int Count() const noexcept;
  // Get returns entry |index| (owned by the list), or NULL out of range.
  const ktGN *Get(int index) const noexcept;
  // Contains is 1 when an entry is equal to |name|; 0 for NULL or an empty
  // list.
  int Contains(const ktGN *name) const noexcept;
  // Intersects is 1 when some entry of this list is contained in |other|;
  // 0 when |other| is NULL or either list is empty.
  int Intersects(const ktGNs *other) const noexcept;

  // PrintToStream appends nothing for an empty list; else, when |title| is
  // given, a line of |indent| TABs, the title and ":\n", then each entry's
  // line (ktGN::PrintToStream with |indent|).
  void PrintToStream(KtStream *s, const char *title, int indent) const noexcept;
  // Print writes the same text to |f| (NULL: stdout).
  void Print(FILE *f, const char *title, int indent) const noexcept;
  // Herror writes the same text as one debug message, only when the debug
  // flag dodebugprt is set.
  void Herror(const char *title) const noexcept;

 private:
  // AppendOwned appends |name|, which the list then owns; it is deleted
  // when memory for the array runs out. NULL is ignored.
  void AppendOwned(ktGN *name) noexcept;

  ktGNs_imp *imp_;
};

#endif  // ZARIC_PKI_NAMES_GN_H
