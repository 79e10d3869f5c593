// The URL-categorisation protocol: a client asks a categorisation server for
// a description of its service, for its category dictionary (the names of
// the categories and the width of the category mask), and for the
// categories of a URL. A category reply carries a bit mask over the
// dictionary, an optional redirection URL and cache information: entries
// telling which other addresses and locators share the answer.
//
//   type   direction         payload (integers big-endian)
//   0x901  client to server  d kind; for kind 2 also: d dictionary version,
//                            s URL, i request-information tree
//   0x902  server to client  kind 0: d 0, d status, s description
//                            kind 1: d 1, d status, d dictionary version,
//                              d entry count, d mask length in bits, then
//                              per entry s text
//                            kind 2: d 2, d status, b category mask,
//                              s redirection URL ("none": none), d cache
//                              value, d entry count, then per entry
//                              s locator ("": none), a IPv4 address,
//                              p port, b mask, d mask type
//
// Each request travels on a session of its own; the protocol keeps no state
// per session, and the client keeps no answers across replies: a category
// reply's cache information lives only for its handler call. An application
// that wants answers later copies them in its handler.
//
// The server side decodes requests and hands them to the application; the
// replies (0x902) are the server application's to write, in the formats
// above.
//
// A mask of n bits is (n + 7) / 8 bytes, read as one big-endian number in
// which bit i weighs 2 to the power i: bit i lives in byte
// (n + 7) / 8 - i / 8 - 1, at value 1 << (i % 8). A mask received as a
// block of no bytes (also the NULL block, length word 0xFFFFFFFF) is the
// empty mask: one zero byte, 8 bits.
//
// Handlers are entity attributes (zaric_init_entity), passed converted to
// ZaricHookFunc; each is optional, and a missing one counts as returning 0.
// A handler may end its session, and may destroy its comm or entity: the
// library then frees what it holds for the call and touches nothing of the
// session again. Everything runs on the thread of the session's event loop.
#ifndef ZARIC_PROTOCOLS_WOX_WOX_PROTOCOL_H
#define ZARIC_PROTOCOLS_WOX_WOX_PROTOCOL_H

#include <cstdint>

#include "platform/containers/lst.h"
#include "sdk/zaric_dg.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_env.h"

struct ZaricSession;

// Datagram types (the pair of entity types owns 0x800 to 0x9FF).
enum : int {
  WOX_DG_REQUEST = 0x901,
  WOX_DG_REPLY = 0x902,
};

// Request and reply kinds: the first word of both datagrams.
enum : int {
  WOX_KIND_DESC = 0,
  WOX_KIND_DICT = 1,
  WOX_KIND_CAT = 2,
};

// Reply status.
enum : int {
  WOX_OK = 0,
  WOX_DICT_VERSION_ERROR = 2,  // the request named another dictionary version
};

// Capacities of the request datagrams the client builds: a request that
// does not fit is not sent.
enum : int {
  WOX_SMALL_RQST_BUF_SIZE = 1024,  // description and dictionary requests
  WOX_CAT_RQST_BUF_SIZE = 4096,    // category requests
};

// Mask types of a cache entry.
enum : int {
  WOX_MASK_TYPE_UNSET = -1,
  WOX_MASK_RELATIVE = 0,
  WOX_MASK_ABSOLUTE = 1,
};

// Handler attributes. Client: hook slots 0 to 2; server: slots 0 to 2.
enum : int {
  WOX_DESC_HANDLER = 0x10800,          // WoxDescHandler
  WOX_DICT_HANDLER = 0x10801,          // WoxDictHandler
  WOX_CAT_HANDLER = 0x10802,           // WoxCatHandler
  WOX_DESC_REQUEST_HANDLER = 0x10900,  // WoxDescRequestHandler
  WOX_DICT_REQUEST_HANDLER = 0x10901,  // WoxDictRequestHandler
  WOX_CAT_REQUEST_HANDLER = 0x10902,   // WoxCatRequestHandler
};

// One cache entry. Owned by its cache information once added.
struct WoxDataEntry {
  char *locator;        // owned text; NULL for none
  uint32_t ip;          // IPv4 address, network order
  uint16_t port;        // as received, network order
  unsigned char *mask;  // owned, (mask_len + 7) / 8 bytes
  int mask_len;         // bits
  int mask_type;        // WOX_MASK_RELATIVE or WOX_MASK_ABSOLUTE; unset until added
};

// The cache information of a category reply: its entries, newest first (a
// list of WoxDataEntry that frees them), the iteration cursor (NULL: unset)
// and the 32-bit value the reply carries with the entries (kept, not
// interpreted).
struct WoxCacheInfo {
  lst_list *entries;
  lst_element *cursor;
  uint32_t value;
};

// Client handlers. Whatever they are given belongs to the library and is
// freed when they return. A non-zero result is the demultiplexer's and ends
// the session.
//
// WoxDescHandler gets the description text.
typedef int (*WoxDescHandler)(ZaricSession *session, const char *description, int status);
// WoxDictHandler gets the dictionary version, the entry texts (an array of
// |count| texts followed by NULL; never NULL itself), and the mask length
// in bits as the server sent it.
typedef int (*WoxDictHandler)(ZaricSession *session, int version, char **entries, int count,
                              int mask_len, int status);
// WoxCatHandler gets the category mask (never NULL) and its length in bits
// (8 times its bytes), the cache information or NULL (when the reply's
// redirection URL, cache value or entries could not be read), and the
// redirection URL or NULL (for "none", or when it could not be read).
typedef int (*WoxCatHandler)(ZaricSession *session, int mask_len, unsigned char *mask, int status,
                             WoxCacheInfo *cache, const char *redirect);

// Server handlers; each result is the demultiplexer's (0 keeps the
// session). The URL points into the datagram and the request-information
// tree is freed after the call.
typedef int (*WoxDescRequestHandler)(ZaricSession *session);
typedef int (*WoxDictRequestHandler)(ZaricSession *session);
typedef int (*WoxCatRequestHandler)(ZaricSession *session, const char *url, int version,
                                    zaric_info *info);

// The entity types: client "wox" (0x08) and server "wox" (0x09).
extern const ZaricEntityType *const wox_client_entity_type;
extern const ZaricEntityType *const wox_server_entity_type;

// ---------------------------------------------------------------------------
// Masks

// wox_mask_create returns a zeroed mask of |bits| bits ((bits + 7) / 8
// bytes, freed with free()), or NULL for |bits| of 0 or less or when memory
// runs out.
unsigned char *wox_mask_create(int bits) noexcept;

// wox_mask_set_bit sets bit |i| of the |bits|-bit mask. 0, or -1 (nothing
// written) for a NULL mask or an |i| outside 0 to |bits| - 1.
int wox_mask_set_bit(unsigned char *mask, int bits, int i) noexcept;

// wox_mask_get_bit returns bit |i| of the |bits|-bit mask: 0 or 1; 0 for a
// NULL mask or an |i| outside 0 to |bits| - 1.
int wox_mask_get_bit(const unsigned char *mask, int bits, int i) noexcept;

// wox_mask_to_string writes "0x" and two lower-case hexadecimal digits per
// byte, first byte first, and returns the text. |buffer| needs
// 2 * ((bits + 7) / 8) + 3 bytes; when it is NULL the text goes to a
// per-thread buffer that grows to fit, valid until the thread's next call
// with NULL. A NULL mask or |bits| of 0 or less gives "0x". NULL when the
// per-thread buffer cannot grow.
char *wox_mask_to_string(const unsigned char *mask, int bits, char *buffer) noexcept;

// wox_print_mask writes the debug line "WOX mask :" and then
// "Mask[i] = bit" for each bit from 0.
void wox_print_mask(const unsigned char *mask, int bits) noexcept;

// ---------------------------------------------------------------------------
// Cache information

// wox_create_cache_info returns empty cache information holding |value|, or
// NULL ("wox_create_cache_info: malloc failed"). Freed with
// wox_free_cache_info, which frees its entries; NULL is fine.
WoxCacheInfo *wox_create_cache_info(uint32_t value) noexcept;
void wox_free_cache_info(WoxCacheInfo *cache) noexcept;

// wox_create_data_entry returns a zeroed entry of mask type
// WOX_MASK_TYPE_UNSET, or NULL ("wox_create_data_entry: malloc failed").
// wox_free_data_entry frees an entry with its locator and mask; NULL is
// fine.
WoxDataEntry *wox_create_data_entry() noexcept;
void wox_free_data_entry(WoxDataEntry *entry) noexcept;

// wox_cache_add_entry puts |entry| at the front of |cache|'s entries, which
// then own it. 0, or -1 with the entry still the caller's.
int wox_cache_add_entry(WoxCacheInfo *cache, WoxDataEntry *entry) noexcept;

// wox_add_to_cache_info adds an entry at the front: a copy of |locator|
// (NULL: none), the dotted IPv4 address |ip|, |port| (network order, low 16
// bits), a copy of the (mask_len + 7) / 8 bytes of |mask|, and |mask_type|
// (0 or 1 only). 0, or -1 with nothing added: no cache or address text, an
// address that is not dotted IPv4, no mask or a length of 0 or less,
// another mask type, or no memory.
int wox_add_to_cache_info(WoxCacheInfo *cache, const char *locator, const char *ip, int port,
                          const unsigned char *mask, int mask_len, int mask_type) noexcept;

// wox_get_first_cache_entry sets the cursor to the first (newest) entry and
// returns it; NULL for an empty or NULL cache. wox_get_next_cache_entry
// starts like it while the cursor is unset, else moves the cursor on and
// returns that entry; NULL at the end, which unsets the cursor.
WoxDataEntry *wox_get_first_cache_entry(WoxCacheInfo *cache) noexcept;
WoxDataEntry *wox_get_next_cache_entry(WoxCacheInfo *cache) noexcept;

// wox_add_cache_info_to_dg writes |cache| as debug lines, entries newest
// first (nothing for NULL). It writes no datagram.
void wox_add_cache_info_to_dg(const WoxCacheInfo *cache) noexcept;

// wox_create_cache_info_from_dg reads a category reply's entries from the
// datagram's read position into |cache|: the count, then per entry locator,
// address, port, mask and mask type. 0, or -1 for a count that cannot be
// read or is negative (as an unsigned word, more entries than any payload
// holds), or at the first entry that cannot be read or added (the entries
// added before stay in |cache|).
int wox_create_cache_info_from_dg(ZaricDatagram *dg, WoxCacheInfo *cache) noexcept;

// ---------------------------------------------------------------------------
// Client side

// wox_new_session opens a session from |client| to |server| with the
// automatic comm choice; NULL on failure.
ZaricSession *wox_new_session(ZaricEntity *client, ZaricEntity *server) noexcept;

// wox_client_make_desc_rqst and wox_client_make_dict_rqst send the
// description or dictionary request; a failure is only logged.
void wox_client_make_desc_rqst(ZaricSession *session) noexcept;
void wox_client_make_dict_rqst(ZaricSession *session) noexcept;

// wox_client_make_cat_rqst sends the category request for |url| under the
// dictionary |version|, with the request-information tree |info| (NULL
// allowed; it stays the caller's). 0, or -1 when the request does not fit
// its 4096 bytes or cannot be sent.
int wox_client_make_cat_rqst(ZaricSession *session, const char *url, int version,
                             zaric_info *info) noexcept;

// wox_end_session ends |session| (zaric_end_session).
void wox_end_session(ZaricSession *session) noexcept;

// The demultiplexer of the client entity type: reads a reply and calls its
// handler. -1 for another datagram type and for a reply whose kind, status
// or fields cannot be read (no handler called; a category reply whose
// redirection URL or cache value cannot be read still reaches the handler
// without cache information); -2 for an unknown kind; else the handler's
// result.
int wox_client_demultiplex_datagram(ZaricSession *session, ZaricDatagram *dg) noexcept;

// The session creator (always 0) and deletor (nothing) of both entity
// types.
int wox_session_creator(ZaricSession *session) noexcept;
void wox_session_deletor(ZaricSession *session) noexcept;

// ---------------------------------------------------------------------------
// Server side

// The demultiplexer of the server entity type: -2 for another datagram
// type or an unknown kind, -1 for a request that cannot be read, else the
// handler's result.
int wox_server_demultiplex_datagram(ZaricSession *session, ZaricDatagram *dg) noexcept;

#endif  // ZARIC_PROTOCOLS_WOX_WOX_PROTOCOL_H
