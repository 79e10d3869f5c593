// General names and their lists.
#include "pki/names/gn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "asn1/pkix1/pkix1.h"
#include "asn1/pkix1exts/pkix1exts.h"
#include "asn1/buf/qv_buf.h"
#include "pki/names/dn.h"
#include "pki/names/names_internal.h"
#include "platform/base/herror.h"
#include "platform/base/kt_string.h"
#include "platform/base/owners.h"
#include "platform/containers/kt_stream.h"

// ktGN_imp starts at ktGN_Error, and a fill step changes type only after the member it needs has
// been set, so a failed allocation leaves a name of kind ktGN_Error.
struct ktGN_imp {
  int type = ktGN_Error;
  std::unique_ptr<ktDN> dn;                // kind 4
  uint8_t ipv4[4] = {0, 0, 0, 0};          // kind 7, network order
  zaric::UniqueFree<char> text;            // kinds 0, 1, 2 and 6
  const ktAsnOid *otherNameOid = nullptr;  // kind 0, not owned
};

// Only the first count entries of items are set; capacity is how many pointers the malloc'd array
// can hold.
struct ktGNs_imp {
  ktGN **items = nullptr;  // owned array of owned names
  int count = 0;
  int capacity = 0;
};

namespace {

// The list array grows this many entries at a time.
constexpr int kGrowBy = 5;
// A printed general-name line is cut to this many characters.
constexpr size_t kMaxLine = 127;

// CopyUpTo copies at most |length| octets, stopping at a zero octet, and
// adds a terminator. NULL when memory runs out.
char *CopyUpTo(const uint8_t *octets, int length) {
  // A NULL |octets| or a negative |length| gives n = 0 and so the empty text. For "a\0b" with
  // length 3 the scan stops at the zero octet and copies only "a".
  size_t n = 0;
  while (octets != nullptr && n < static_cast<size_t>(length > 0 ? length : 0) && octets[n] != 0) {
    ++n;
  }
  auto *text = static_cast<char *>(malloc(n + 1));
  if (text == nullptr) {
    return nullptr;
  }
  if (n > 0) {
    memcpy(text, octets, n);
  }
  text[n] = '\0';
  return text;
}

// SetText makes |imp| a text name of |kind|, or leaves it ktGN_Error when
// memory runs out.
void SetText(ktGN_imp *imp, int kind, const uint8_t *octets, int length) {
  // When CopyUpTo returns NULL, text is reset to NULL and type keeps its starting ktGN_Error.
  imp->text.reset(CopyUpTo(octets, length));
  if (imp->text != nullptr) {
    imp->type = kind;
  }
}

// FillFromAsn fills |imp| from a decoded general name.
void FillFromAsn(ktGN_imp *imp, const ktASN_GeneralName &name) {
  // A decoded name without a value stays ktGN_Error.
  if (name.value == nullptr) {
    return;
  }
  // The choiceId values are the ktGNtype numbers, so the text cases can pass choiceId on as the
  // kind.
  switch (name.choiceId) {
    case ktGN_Email:
    case ktGN_DNS:
    case ktGN_URI: {
      const auto *text = static_cast<const ktAsnOcts *>(name.value);
      SetText(imp, name.choiceId, text->Octets(), text->Length());
      break;
    }
    case ktGN_DN: {
      // A ktDN whose RDNs() is NULL is not kept; the unique_ptr then deletes it when the case
      // ends.
      std::unique_ptr<ktDN> dn(new (std::nothrow) ktDN(name.directoryName));
      if (dn != nullptr && dn->RDNs() != nullptr) {
        imp->dn = std::move(dn);
        imp->type = ktGN_DN;
      }
      break;
    }
    case ktGN_IP:
      // IPv6 and other lengths are not kept.
      if (name.iPAddress->Length() == 4) {
        memcpy(imp->ipv4, name.iPAddress->Octets(), 4);
        imp->type = ktGN_IP;
      }
      break;
    // Only a user principal name held as a UTF8String is kept; any other otherName stays
    // ktGN_Error.
    case ktGN_OtherName: {
      ktAsnType *value = name.otherName->value.Value();
      if (name.otherName->type_id == id_ms_userPrincipalName && value != nullptr &&
          value->IsA("ktAsnUTF8String") != nullptr) {
        const auto *utf8 = static_cast<const ktAsnOcts *>(value);
        SetText(imp, ktGN_OtherName, utf8->Octets(), utf8->Length());
        if (imp->type == ktGN_OtherName) {
          // The identifier is set only once SetText has succeeded. It points at the process-wide
          // id_ms_userPrincipalName, so copies share it and nothing frees it.
          imp->otherNameOid = &id_ms_userPrincipalName;
        }
      }
      break;
    }
    default:
      break;
  }
}

// Label returns NULL for ktGN_Error and unknown kinds, which sends PrintToStream down its error
// branch.
const char *Label(int type) {
  switch (type) {
    case ktGN_OtherName:
      return "Other Name";
    case ktGN_Email:
      return "Email";
    case ktGN_DNS:
      return "DNS";
    case ktGN_DN:
      return "DN";
    case ktGN_URI:
      return "URI";
    case ktGN_IP:
      return "IP";
    default:
      return nullptr;
  }
}

// Indent returns |indent| TABs (none for a negative count), at most a line.
std::string Indent(int indent) {
  // The count is clamped to 0..127, so a negative indent gives no TABs and 200 gives 127.
  return std::string(static_cast<size_t>(indent > 0 ? (indent < 127 ? indent : 127) : 0), '\t');
}

}  // namespace

ktGN::ktGN(const ktASN_GeneralName *name) noexcept : imp_(new (std::nothrow) ktGN_imp) {
  if (imp_ != nullptr && name != nullptr) {
    FillFromAsn(imp_, *name);
  }
}

ktGN::ktGN(const ktDN *dn) noexcept : imp_(new (std::nothrow) ktGN_imp) {
  // The source DN is checked before copying, and the copy is checked again, because the nothrow
  // new or the copy may leave it without RDNs.
  if (imp_ == nullptr || dn == nullptr || dn->RDNs() == nullptr) {
    return;
  }
  imp_->dn.reset(new (std::nothrow) ktDN(*dn));
  if (imp_->dn != nullptr && imp_->dn->RDNs() != nullptr) {
    imp_->type = ktGN_DN;
  } else {
    imp_->dn.reset();
  }
}

// Only kinds 1, 2 and 6 are accepted. Bytes are copied as given, so a zero byte inside |text| is
// kept, though later strcmp and Text stop at it.
ktGN::ktGN(int kind, const char *text, int length) noexcept : imp_(new (std::nothrow) ktGN_imp) {
  if (imp_ == nullptr || !(kind == ktGN_Email || kind == ktGN_DNS || kind == ktGN_URI)) {
    return;
  }
  // Exactly |length| characters, as the caller gives them.
  size_t n = (text != nullptr && length > 0) ? static_cast<size_t>(length) : 0;
  imp_->text.reset(static_cast<char *>(malloc(n + 1)));
  if (imp_->text == nullptr) {
    return;
  }
  if (n > 0) {
    memcpy(imp_->text.get(), text, n);
  }
  imp_->text.get()[n] = '\0';
  imp_->type = kind;
}

ktGN::ktGN(const ktGN &other) noexcept : imp_(new (std::nothrow) ktGN_imp) {
  const ktGN_imp *from = other.imp_;
  // A source of kind ktGN_Error copies nothing, so the copy is ktGN_Error as well.
  if (imp_ == nullptr || from == nullptr || from->type == ktGN_Error) {
    return;
  }
  if (from->dn != nullptr) {
    imp_->dn.reset(new (std::nothrow) ktDN(*from->dn));
    if (imp_->dn == nullptr || imp_->dn->RDNs() == nullptr) {
      imp_->dn.reset();
      return;
    }
  }
  if (from->text != nullptr) {
    imp_->text.reset(zaric::copy_text(from->text.get()));
    if (imp_->text == nullptr) {
      // On a failed text copy the DN already copied is dropped, so a failed copy holds no members
      // and stays ktGN_Error.
      imp_->dn.reset();
      return;
    }
  }
  memcpy(imp_->ipv4, from->ipv4, sizeof(imp_->ipv4));
  imp_->otherNameOid = from->otherNameOid;
  // type is set last, after every allocation has succeeded.
  imp_->type = from->type;
}

ktGN::~ktGN() {
  delete imp_;
}

int ktGN::Type() const noexcept {
  return imp_ != nullptr ? imp_->type : ktGN_Error;
}

const ktDN *ktGN::DN() const noexcept {
  return Type() == ktGN_DN ? imp_->dn.get() : nullptr;
}

uint32_t ktGN::IPv4() const noexcept {
  uint32_t word = 0;
  if (Type() == ktGN_IP) {
    memcpy(&word, imp_->ipv4, sizeof(word));
  }
  return word;
}

const ktAsnOid *ktGN::OtherNameOID() const noexcept {
  return Type() == ktGN_OtherName ? imp_->otherNameOid : nullptr;
}

void ktGN::Text(qvString *out) const noexcept try {
  if (out == nullptr) {
    return;
  }
  std::string text;
  switch (Type()) {
    case ktGN_OtherName: {
      char name[256];
      // The 256-octet buffer meets dn_attribute_name's minimum of 32.
      text = zaric::dn_attribute_name(*imp_->otherNameOid, name, sizeof(name));
      text += ": ";
      text += imp_->text.get();
      break;
    }
    case ktGN_Email:
    case ktGN_DNS:
    case ktGN_URI:
      text = imp_->text.get();
      break;
    case ktGN_DN: {
      const char *dn = imp_->dn->GetString();
      text = dn != nullptr ? dn : "";
      break;
    }
    case ktGN_IP: {
      char dotted[16];
      snprintf(dotted, sizeof(dotted), "%d.%d.%d.%d", imp_->ipv4[0], imp_->ipv4[1], imp_->ipv4[2],
               imp_->ipv4[3]);
      text = dotted;
      break;
    }
    default:
      break;
  }
  out->Set(text.data(), static_cast<int>(text.size()));
} catch (const std::bad_alloc &) {
  // When building the text runs out of memory, |out| is set to the empty string instead.
  out->Set("");
}

int ktGN::operator==(const ktGN &other) const noexcept {
  int type = Type();
  // A ktGN_Error name equals nothing, not even another ktGN_Error name, so error entries never
  // match in Contains.
  if (type == ktGN_Error || type != other.Type()) {
    return 0;
  }
  const ktGN_imp *a = imp_;
  const ktGN_imp *b = other.imp_;
  switch (type) {
    // otherNameOid is always set for kind 0, so both pointers can be dereferenced here.
    case ktGN_OtherName:
      return (*a->otherNameOid == *b->otherNameOid && strcmp(a->text.get(), b->text.get()) == 0)
                 ? 1
                 : 0;
    case ktGN_Email:
    case ktGN_DNS:
    case ktGN_URI:
      return strcmp(a->text.get(), b->text.get()) == 0 ? 1 : 0;
    case ktGN_DN:
      return *a->dn == *b->dn;
    case ktGN_IP:
      return memcmp(a->ipv4, b->ipv4, sizeof(a->ipv4)) == 0 ? 1 : 0;
    default:
      return 0;
  }
}

void ktGN::PrintToStream(KtStream *s, int indent) const noexcept try {
  if (s == nullptr) {
    return;
  }
  std::string line = Indent(indent);
  const char *label = Label(Type());
  if (label == nullptr) {
    char error[64];
    snprintf(error, sizeof(error), "Error in general name. type = %d\n", Type());
    line += error;
    // Only this error line is cut to kMaxLine. With 127 TABs of indent the cut leaves just the
    // TABs.
    if (line.size() > kMaxLine) {
      line.resize(kMaxLine);
    }
  } else {
    qvString text;
    Text(&text);
    line += label;
    line += ": ";
    line += text.c_str() != nullptr ? text.c_str() : "";
    line += '\n';
  }
  // The line is appended in one call after it has been fully built, so a bad_alloc part-way
  // through appends nothing.
  s->append(line.c_str());
} catch (const std::bad_alloc &) {
}

ktGNs::ktGNs(const ktASN_GeneralNames *names) noexcept : imp_(new (std::nothrow) ktGNs_imp) {
  Set(names);
}

ktGNs::ktGNs(const ktGNs &other) noexcept : imp_(new (std::nothrow) ktGNs_imp) {
  for (int i = 0; i < other.Count(); ++i) {
    AppendCopy(other.Get(i));
  }
}

ktGNs::~ktGNs() {
  // Set(nullptr) deletes every entry and frees the array before imp_ itself is deleted.
  Set(nullptr);
  delete imp_;
}

void ktGNs::Set(const ktASN_GeneralNames *names) noexcept {
  if (imp_ == nullptr) {
    return;
  }
  // The old entries are released before the new ones are added, so Set on a filled list replaces
  // its contents instead of adding to them.
  for (int i = 0; i < imp_->count; ++i) {
    delete imp_->items[i];
  }
  free(static_cast<void *>(imp_->items));
  imp_->items = nullptr;
  imp_->count = 0;
  imp_->capacity = 0;
  if (names == nullptr) {
    return;
  }
  for (const ktASN_GeneralNames::ktAsnListNode *n = names->first; n != nullptr; n = n->next) {
    // A ktGN that fails to allocate is NULL and is skipped by AppendOwned, so the list may be
    // shorter than |names|.
    AppendOwned(new (std::nothrow) ktGN(n->elmt));
  }
}

void ktGNs::AppendCopy(const ktGN *name) noexcept {
  if (name != nullptr) {
    AppendOwned(new (std::nothrow) ktGN(*name));
  }
}

void ktGNs::AppendOwned(ktGN *name) noexcept {
  // |name| is wrapped at once, so each early return below deletes it instead of leaking it.
  std::unique_ptr<ktGN> owned(name);
  if (imp_ == nullptr || owned == nullptr) {
    return;
  }
  if (imp_->count == imp_->capacity) {
    // The array grows in steps of kGrowBy: capacity 0 becomes 5 on the first append, and the sixth
    // append moves the five pointers into an array of 10.
    int capacity = imp_->capacity + kGrowBy;
    auto **items = static_cast<ktGN **>(malloc(sizeof(ktGN *) * static_cast<size_t>(capacity)));
    if (items == nullptr) {
      return;
    }
    // Only the pointers are moved into the new array; the ktGN objects stay where they are, so
    // pointers from Get stay valid.
    for (int i = 0; i < imp_->count; ++i) {
      items[i] = imp_->items[i];
    }
    free(static_cast<void *>(imp_->items));
    imp_->items = items;
    imp_->capacity = capacity;
  }
  imp_->items[imp_->count++] = owned.release();
}

int ktGNs::Count() const noexcept {
  return imp_ != nullptr ? imp_->count : 0;
}

const ktGN *ktGNs::Get(int index) const noexcept {
  if (index < 0 || index >= Count()) {
    return nullptr;
  }
  return imp_->items[index];
}

int ktGNs::Contains(const ktGN *name) const noexcept {
  if (name == nullptr) {
    return 0;
  }
  for (int i = 0; i < Count(); ++i) {
    // Each entry is compared with ktGN::operator==, so kinds must match and texts compare with
    // letter case counting.
    if (*imp_->items[i] == *name) {
      return 1;
    }
  }
  return 0;
}

int ktGNs::Intersects(const ktGNs *other) const noexcept {
  if (other == nullptr) {
    return 0;
  }
  for (int i = 0; i < Count(); ++i) {
    // Each entry of this list is looked up in |other|, so the cost is this list's count times the
    // other's count.
    if (other->Contains(imp_->items[i])) {
      return 1;
    }
  }
  return 0;
}

void ktGNs::PrintToStream(KtStream *s, const char *title, int indent) const noexcept try {
  // An empty list prints nothing at all, not even its title.
  if (s == nullptr || Count() == 0) {
    return;
  }
  if (title != nullptr) {
    std::string line = Indent(indent) + title + ":\n";
    s->append(line.c_str());
  }
  for (int i = 0; i < Count(); ++i) {
    imp_->items[i]->PrintToStream(s, indent);
  }
} catch (const std::bad_alloc &) {
}

void ktGNs::Print(FILE *f, const char *title, int indent) const noexcept {
  KtStream s;
  PrintToStream(&s, title, indent);
  // The text is built fully in a KtStream first and then written to the file in one call.
  fputs(s.data(), f != nullptr ? f : stdout);
}

void ktGNs::Herror(const char *title) const noexcept {
  // The flag is checked before anything is built, so no text is formatted when debug output is
  // off.
  if (!dodebugprt) {
    return;
  }
  KtStream s;
  PrintToStream(&s, title, 0);
  if (s.length() > 0) {
    // The text is passed through "%s" so that a % inside a name is not read as a format directive.
    herror_func(0, 0, "%s", s.data());
  }
}
