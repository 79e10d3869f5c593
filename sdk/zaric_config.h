// The configuration tree, the configuration-file grammar and the SDK
// directory.
//
// Every SDK setting lives in one tree per environment (zaric_info), a set
// tree addressed by key paths of plain words: the value of "port" under
// "oxa_server" is the name of the node reached through the root's attribute
// "oxa_server" and that node's attribute "port". The tree is filled from a
// configuration file and from "-v" options while zaric_init reads its
// attributes, read with zaric_get_conf, and travels in datagrams as text
// (info2str, str2info).
//
// Configuration file: one setting per line, key-path tokens then the value,
// separated by blanks or tabs. A line beginning with '#' is a comment; a CR
// before the line end is dropped. A value in double quotes may hold blanks.
//
// Relative file names are resolved against the SDK directory: $ZARICDIR when
// it names an existing path, else ".".
#ifndef ZARIC_SDK_ZARIC_CONFIG_H
#define ZARIC_SDK_ZARIC_CONFIG_H

#include <cstdarg>
#include <cstddef>

#include "sdk/zaric_env.h"

// zaric_info_init returns a new tree (type 1) whose root has no name and the
// attribute "type" = "zaric_info"; NULL when memory runs out (error 12).
zaric_info *zaric_info_init() noexcept;

// zaric_info_destroy releases the tree's set and frees the record; NULL is
// fine.
void zaric_info_destroy(zaric_info *info) noexcept;

// zaric_info_vget walks the key path |args| (strings ended by NULL) from the
// root and returns the reached node's value, borrowed from the tree; NULL when
// a token is missing or the value is empty (error 4 without a tree, 17 for
// another tree type). An empty path gives the root's value.
const char *zaric_info_vget(zaric_info *info, va_list args) noexcept;

// zaric_get_conf is zaric_info_vget on |env|'s tree, with the key path as
// further arguments ended by NULL (pass nullptr).
const char *zaric_get_conf(ZaricEnv *env, ...) noexcept;

// zaric_info_set_path stores tokens[count-1] as the value under the path
// tokens[0..count-2], creating nodes. 0, or -1 (error 4 without a tree, 17
// for another type). A count of 1 sets the root's own value; 0 does nothing.
int zaric_info_set_path(zaric_info *info, char **tokens, int count) noexcept;

// zaric_info_get is zaric_info_vget with the key path as further arguments
// ended by NULL (pass nullptr).
const char *zaric_info_get(zaric_info *info, ...) noexcept;

// zaric_info_set takes words ended by NULL (pass nullptr): the last is the
// value, the ones before it the key path; it stores them with
// zaric_info_set_path and returns its result. The words are copied into the
// tree. At most 100 words: more give -1 with error 4 and leave the tree
// unchanged.
int zaric_info_set(zaric_info *info, ...) noexcept;

// info2str returns the tree's set text: in |buffer| of |size| bytes, or for
// a NULL buffer in a per-thread buffer valid until the thread's next call.
// The empty string for a NULL tree or set; NULL for another tree type or when
// the buffer is too small.
char *info2str(zaric_info *info, char *buffer, int size) noexcept;

// str2info replaces the tree's set by the set parsed from |text|. A NULL or
// empty text leaves the tree without a set (0). A parse failure also leaves
// it without a set: error 17, -1.
int str2info(const char *text, zaric_info *info) noexcept;

// zaric_file2info reads the configuration file |path| into |env|'s tree:
// 0, or -1 (error 4 for bad arguments; the values of the lines before a bad
// line stay stored).
int zaric_file2info(ZaricEnv *env, const char *path) noexcept;

// zaric_conf_file2ktobj reads the configuration file |path| (relative to the
// SDK directory) into |set|, or into a new set named by the path with "type"
// = "zaric_conf" when |set| is NULL. Returns the set, or NULL on failure: the
// file cannot be opened (error 13), a line is bad (the lines before it stay
// stored). A new set is freed on failure; a given one stays the caller's.
KtSet *zaric_conf_file2ktobj(ZaricEnv *env, const char *path, KtSet *set) noexcept;

// zaric_config_argv applies the "-v" options of |argv|: each "-v" takes every
// following word up to the next "-v" as key path and value. The options are
// removed: each "-v" entry becomes NULL and |*argc| the index of the first
// one. Returns the number of options, or -1 when one failed. NULL argv or
// argc: 0.
int zaric_config_argv(zaric_info *info, char **argv, int *argc) noexcept;

// zaric_initdir sets the SDK directory once: $ZARICDIR when set and naming an
// existing path, else ".". 0, or -1 for NULL.
int zaric_initdir(ZaricEnv *env) noexcept;

// zaric_filename writes the full path of |name| into |buffer| of |size|
// bytes: an absolute name (beginning with '/') unchanged, else the SDK
// directory, one '/' unless the directory ends with one, and the name.
// Returns the buffer, or NULL for bad arguments or a buffer that is too
// small.
char *zaric_filename(ZaricEnv *env, const char *name, char *buffer, size_t size) noexcept;

#endif  // ZARIC_SDK_ZARIC_CONFIG_H
