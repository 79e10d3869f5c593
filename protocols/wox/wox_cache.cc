// The cache information of a category reply: its entries, newest first,
// their iteration and printout, and the reader of the entries from a reply.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/base/herror.h"
#include "platform/net/sk.h"
#include "protocols/wox/wox_internal.h"
#include "protocols/wox/wox_protocol.h"
#include "sdk/zaric_errno.h"

namespace {

void FreeEntryValue(void *value) {
  wox_free_data_entry(static_cast<WoxDataEntry *>(value));
}

WoxDataEntry *EntryOf(const lst_element *element) {
  return element != nullptr ? static_cast<WoxDataEntry *>(element->value) : nullptr;
}

// Fails wox_add_to_cache_info: the entry goes with the failure.
int Refuse(WoxDataEntry *entry, const char *message) {
  HERROR_DEBUG(0, "%s", message);
  wox_free_data_entry(entry);
  return -1;
}

}  // namespace

WoxCacheInfo *wox_create_cache_info(uint32_t value) noexcept {
  auto *cache = static_cast<WoxCacheInfo *>(calloc(1, sizeof(WoxCacheInfo)));
  if (cache != nullptr) {
    cache->entries = lst_create_destr(FreeEntryValue);
  }
  if (cache == nullptr || cache->entries == nullptr) {
    HERROR_DEBUG(0, "wox_create_cache_info: malloc failed");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    free(cache);
    return nullptr;
  }
  cache->value = value;
  return cache;
}

void wox_free_cache_info(WoxCacheInfo *cache) noexcept {
  if (cache == nullptr) {
    return;
  }
  lst_destroy(cache->entries);
  free(cache);
}

WoxDataEntry *wox_create_data_entry() noexcept {
  auto *entry = static_cast<WoxDataEntry *>(calloc(1, sizeof(WoxDataEntry)));
  if (entry == nullptr) {
    HERROR_DEBUG(0, "wox_create_data_entry: malloc failed");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return nullptr;
  }
  entry->mask_type = WOX_MASK_TYPE_UNSET;
  return entry;
}

void wox_free_data_entry(WoxDataEntry *entry) noexcept {
  if (entry == nullptr) {
    return;
  }
  free(entry->locator);
  free(entry->mask);
  free(entry);
}

int wox_cache_add_entry(WoxCacheInfo *cache, WoxDataEntry *entry) noexcept {
  if (cache == nullptr || entry == nullptr || lst_prepend(cache->entries, entry) == nullptr) {
    HERROR_DEBUG(0, "wox_cache_add_entry: error while adding entry");
    return -1;
  }
  return 0;
}

namespace {

// AddEntry builds and adds an entry once the cache and the address are
// known to be there. The address is |ip_text| when not NULL (parsed and
// checked where the entry's fields are), else the word |ip_word|, network
// order: a word needs no check, since its dotted text always parses back to
// it.
int AddEntry(WoxCacheInfo *cache, const char *locator, const char *ip_text, uint32_t ip_word,
             int port, const unsigned char *mask, int mask_len, int mask_type) {
  WoxDataEntry *entry = wox_create_data_entry();
  if (entry == nullptr) {
    HERROR_DEBUG(0, "wox_add_to_cache_info: Space allocation failed . . . returning");
    return -1;
  }
  if (locator == nullptr) {
    HERROR_DEBUG(0, "wox_add_to_cache_info: NULL locator received, not added");
  } else if ((entry->locator = strdup(locator)) == nullptr) {
    return Refuse(entry, "wox_add_to_cache_info: strdup failed . . . returning");
  }
  if (ip_text != nullptr && !zaric::inet_parse(ip_text, &ip_word)) {
    return Refuse(entry, "wox_add_to_cache_info: invalid ip data");
  }
  entry->ip = ip_word;
  entry->port = static_cast<uint16_t>(port);
  if (mask == nullptr || mask_len <= 0) {
    return Refuse(entry, "wox_add_to_cache_info: Invalid mask length ... returning");
  }
  size_t bytes = static_cast<size_t>((static_cast<int64_t>(mask_len) + 7) / 8);
  entry->mask = static_cast<unsigned char *>(malloc(bytes));
  if (entry->mask == nullptr) {
    return Refuse(entry, "wox_add_to_cache_info: Mask space allocation failed...returning");
  }
  memcpy(entry->mask, mask, bytes);
  entry->mask_len = mask_len;
  if (mask_type != WOX_MASK_RELATIVE && mask_type != WOX_MASK_ABSOLUTE) {
    return Refuse(entry, "wox_add_to_cache_info: Unknown mask type...returning");
  }
  entry->mask_type = mask_type;
  if (wox_cache_add_entry(cache, entry) != 0) {
    wox_free_data_entry(entry);
    return -1;
  }
  return 0;
}

}  // namespace

int wox_add_to_cache_info(WoxCacheInfo *cache, const char *locator, const char *ip, int port,
                          const unsigned char *mask, int mask_len, int mask_type) noexcept {
  HERROR_DEBUG(0, "wox_add_to_cache_info: Adding ip=%s", ip != nullptr ? ip : "(null)");
  if (cache == nullptr || ip == nullptr) {
    HERROR_DEBUG(0, "wox_add_to_cache_info: Cache Info not initiated");
    return -1;
  }
  return AddEntry(cache, locator, ip, 0, port, mask, mask_len, mask_type);
}

int zaric::wox_add_cache_entry(WoxCacheInfo *cache, const char *locator, uint32_t ip, int port,
                               const unsigned char *mask, int mask_len, int mask_type) noexcept {
  // The address text exists only for the debug line, and only when it is on.
  char ip_text[16];
  HERROR_DEBUG(0, "wox_add_to_cache_info: Adding ip=%s", kt_inet_ntoa(ip_text, ip));
  if (cache == nullptr) {
    HERROR_DEBUG(0, "wox_add_to_cache_info: Cache Info not initiated");
    return -1;
  }
  return AddEntry(cache, locator, nullptr, ip, port, mask, mask_len, mask_type);
}

WoxDataEntry *wox_get_first_cache_entry(WoxCacheInfo *cache) noexcept {
  if (cache == nullptr) {
    return nullptr;
  }
  cache->cursor = lst_next(cache->entries);
  if (cache->cursor == nullptr) {
    HERROR_DEBUG(0, "wox_get_first_cache_entry: Cache info is empty");
  }
  return EntryOf(cache->cursor);
}

WoxDataEntry *wox_get_next_cache_entry(WoxCacheInfo *cache) noexcept {
  if (cache == nullptr) {
    return nullptr;
  }
  if (cache->cursor == nullptr) {
    return wox_get_first_cache_entry(cache);
  }
  cache->cursor = lst_next(cache->cursor);
  if (cache->cursor == nullptr) {
    HERROR_DEBUG(0, "wox_get_first_cache_entry: End of Cache info");
  }
  return EntryOf(cache->cursor);
}

void wox_add_cache_info_to_dg(const WoxCacheInfo *cache) noexcept {
  if (cache == nullptr || !HERROR_DEBUG_ON()) {
    return;
  }
  HERROR_DEBUG(0, "==============================");
  HERROR_DEBUG(0, "Printing WOX cache info");
  int count = lst_count(cache->entries);
  const lst_element *element = lst_next(cache->entries);
  for (int i = 1; i <= count; ++i, element = lst_next(element)) {
    const WoxDataEntry *entry = EntryOf(element);
    if (entry == nullptr) {
      HERROR_DEBUG(0, "wox_add_cache_info_to_dg: List error");
      return;
    }
    char ip[16];
    HERROR_DEBUG(0, "%2d. locator : %s", i, entry->locator != nullptr ? entry->locator : "None");
    HERROR_DEBUG(0, "    ip       : %s", entry->ip != 0 ? kt_inet_ntoa(ip, entry->ip) : "None");
    // Stored as received, in network order; printed as the number it is.
    HERROR_DEBUG(0, "    port     : %d", static_cast<int>(ntohs(entry->port)));
    HERROR_DEBUG(0, "    mask_type: %s",
                 entry->mask_type == WOX_MASK_ABSOLUTE ? "Absolute" : "Relative");
    wox_print_mask(entry->mask, entry->mask_len);
  }
  HERROR_DEBUG(0, "==============================");
}

int wox_create_cache_info_from_dg(ZaricDatagram *dg, WoxCacheInfo *cache) noexcept {
  int32_t count = 0;
  if (dg == nullptr || cache == nullptr || dg_scanf(dg, "+d", &count) != 0 || count < 0) {
    HERROR_DEBUG(0, "wox_create_cache_info_from_dg: can't read the entry count");
    return -1;
  }
  // Entries are read and added one by one: a count larger than the payload
  // fails when the bytes run out, having sized nothing after it.
  for (int32_t i = 0; i < count; ++i) {
    const char *locator = nullptr;
    uint32_t ip = 0;
    uint16_t port = 0;
    int32_t mask_type = 0;
    zaric::WoxMask mask;
    if (dg_scanf(dg, "+sap", &locator, &ip, &port) != 0 || !zaric::wox_read_mask(dg, &mask) ||
        dg_scanf(dg, "+d", &mask_type) != 0) {
      HERROR_DEBUG(0, "wox_create_cache_info_from_dg: can't read entry %d", static_cast<int>(i));
      return -1;
    }
    // A locator sent empty (or as length 0, which reads as "") is none.
    if (zaric::wox_add_cache_entry(cache, *locator != '\0' ? locator : nullptr, ip, port,
                                   mask.bytes, mask.bits, mask_type) != 0) {
      HERROR_DEBUG(0, "wox_create_cache_info_from_dg: error while adding entry");
      return -1;
    }
  }
  return 0;
}
