// Assertion lists: ordered lists of (type, value) string pairs, the tokens
// that an administration command carries to the management daemon and that
// its reply carries back.
//
// A list owns a copy of every type and value it holds. Types may repeat; a
// caller that needs them unique checks before adding. Order is insertion
// order until a removal, which moves the last pair into each freed slot.
//
// Datagram form (sdk/zaric_dg.h letters): "d" the number of pairs, then "ss"
// type and value for each pair. Reading continues at the datagram's read
// position, so a list can follow other fields of a payload.
//
// The strings that assert_t_get_value and assert_t_iter_get_next give point
// into the list: they stay valid until their pair is removed or the list is
// destroyed. An iterator borrows its list and must not outlive it; a removal
// while iterating may skip the pair moved into the freed slot.
//
// Messages go to herror_topic under the topic "PA" at sub-level 0, built only
// when some topic stands at level 4 or more. A list and its iterators are
// used by one thread at a time.
#ifndef ZARIC_PROTOCOLS_QVD_CLIENT_QVD_ASSERT_H
#define ZARIC_PROTOCOLS_QVD_CLIENT_QVD_ASSERT_H

#include "sdk/zaric_dg.h"

struct assert_t;
struct assert_t_iter;

// assert_t_create returns an empty list, or NULL when memory runs out.
assert_t *assert_t_create() noexcept;

// assert_t_destroy frees every copy, the pairs and the list. NULL is logged.
void assert_t_destroy(assert_t *list) noexcept;

// assert_t_duplicate returns a new list with the same pairs in the same
// order, or NULL (NULL list, or memory short: the partial copy is freed).
assert_t *assert_t_duplicate(const assert_t *list) noexcept;

// assert_t_add appends a copy of (|type|, |value|): 0, or -1 for a NULL
// argument or when memory runs out (the list is then unchanged).
int assert_t_add(assert_t *list, const char *type, const char *value) noexcept;

// assert_t_remove removes every pair of |type|: 0, or -1 for a NULL argument.
// |type| may be a string the list gave out, even one of a pair it removes.
int assert_t_remove(assert_t *list, const char *type) noexcept;

// assert_t_n_elements returns the number of pairs; -1 for NULL.
int assert_t_n_elements(const assert_t *list) noexcept;

// assert_t_get_value stores in |*value| the value of the first pair of
// |type|, or NULL when there is none, and returns 0; -1 for a NULL argument.
int assert_t_get_value(const assert_t *list, const char *type, const char **value) noexcept;

// assert_t_iter_create returns an iterator over |list| positioned before the
// first pair, giving only the pairs of |type_filter| (copied) when it is not
// NULL; NULL for a NULL list or when memory runs out.
assert_t_iter *assert_t_iter_create(const assert_t *list, const char *type_filter) noexcept;

// assert_t_iter_destroy frees the iterator (never the list); NULL is fine.
void assert_t_iter_destroy(assert_t_iter *iter) noexcept;

// assert_t_iter_get_next moves to the next pair (of the filter's type, when
// there is a filter) and gives its type and value (a NULL out is skipped):
// 0, or -1 at the end, where the iterator stays, and for a NULL iterator.
int assert_t_iter_get_next(assert_t_iter *iter, const char **type, const char **value) noexcept;

// assert_t_add_to_dg appends the list's datagram form to |dg| (a NULL list
// is written as the count 0): 0, or -1 when a field cannot be written (the
// datagram then holds a partial list: discard it) or |dg| is NULL.
int assert_t_add_to_dg(ZaricDatagram *dg, const assert_t *list) noexcept;

// assert_t_scan_from_dg reads a list's datagram form at |dg|'s read position
// and appends copies of its pairs to |list|: 0, or -1 for a NULL argument, a
// field cut short or memory short. Pairs read before a failure stay added.
// The count drives no allocation: a count larger than the payload holds
// fails at the first missing pair.
int assert_t_scan_from_dg(ZaricDatagram *dg, assert_t *list) noexcept;

// assert_t_print writes the list as debug lines; NULL prints nothing.
void assert_t_print(const assert_t *list) noexcept;

// dg_scanf_next is dg_scanf (sdk/zaric_dg.h) reading on from |dg|'s read
// position instead of the payload's start: 0, or -1 at the first field that
// fails (with dg_scanf's error codes), and -1 with error 4 for a NULL
// datagram or format or a format longer than 1022 characters.
int dg_scanf_next(ZaricDatagram *dg, const char *format, ...) noexcept;

#endif  // ZARIC_PROTOCOLS_QVD_CLIENT_QVD_ASSERT_H
