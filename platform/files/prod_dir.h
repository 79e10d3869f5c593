// The installed firewall product's directory, the product temp directory and
// the reads of the product's registry values.
//
// The product directory anchors every relative path of the file services
// (kt_make_path). It comes from the registry value KTDIR of the firewall
// product key's current version, else the environment variable KTDIR, else
// the directory of a program "kt" found on PATH, else /opt/KT1/4.1. Finding
// it completes the environment: KTDIR, and its "bin" and "lib" on PATH and
// "doc" on HELPPATH.
//
// The temp directory holds the backing files of shared-memory segments.
//
// Registry key paths are '\'-separated, under HKEY_LOCAL_MACHINE (the root of
// the registry store, platform/registry.h).
#ifndef ZARIC_PLATFORM_FILES_PROD_DIR_H
#define ZARIC_PLATFORM_FILES_PROD_DIR_H

#include <cstddef>

#include "platform/files/registry.h"

// Access rights asked of kt_reg_open_product_key. The store keeps rights in
// its files' modes, so these only say what the caller means to do.
enum : int {
  KT_REG_KEY_READ = 1,
  KT_REG_KEY_WRITE = 2,
};

// The size of the version-name buffer of kt_reg_open_product_key: a version
// name is one key name of at most 255 characters.
enum : int { KT_REG_VERSION_NAME_SIZE = 256 };

// kt_prod_dir returns the product directory, or NULL. The first call finds it
// (see above) and every later call returns the same text, which lives as long
// as the process. When OVER_WRITE_CURRENT_VER is set, every call instead
// returns the KTDIR value of that version of the firewall product key, read
// afresh into kt_reg_get_product_string's buffer, and the environment is left
// alone.
const char *kt_prod_dir();

// QVPROD_GetRegKt1Path returns the firewall product key path
// "SOFTWARE\Quorvex\KT1". When its copy cannot be made the process ends
// (status 1).
const char *QVPROD_GetRegKt1Path();

// kt_reg_open_product_key opens |key_path| and, when |use_version| is set,
// the version subkey below it: the subkey named by OVER_WRITE_CURRENT_VER
// when that is set, else by the key's CurrentVersion text. A version subkey
// that does not exist is created. The subkey's name is copied into
// |version_name| (KT_REG_VERSION_NAME_SIZE bytes) when it is not NULL, empty
// when no version was asked for. 0 with |*out| set (closed by the caller with
// kt_reg_close), or -1 when a key cannot be opened or created, or no version
// name is found.
int kt_reg_open_product_key(const char *key_path, KtRegKey **out, int access, char *version_name,
                            int use_version);

// kt_reg_read_product_value opens the key as kt_reg_open_product_key does,
// reads the value |name| into |buffer| (kt_reg_query_value: |*size| is the
// buffer's size on entry and the value's on return, |*type| its type) and
// closes the key. 0 or -1.
int kt_reg_read_product_value(const char *key_path, const char *name, int *type, void *buffer,
                              size_t *size, int use_version);

// kt_reg_get_product_string returns the value |name| of the key as a text in
// a static 4096-byte buffer that the next call overwrites: a DWORD as its
// decimal number, anything else as stored. NULL when it cannot be read or
// does not fit. Not for concurrent use (start-up reads).
const char *kt_reg_get_product_string(const char *key_path, const char *name, int use_version);

// kt_reg_read returns the value |name| of the key |key_path| (no version) in
// a static 2048-byte buffer, cut to at most 2047 bytes and terminated; a
// DWORD comes back as its decimal number. NULL when the key or the value
// cannot be read. Not for concurrent use.
const char *kt_reg_read(const char *key_path, const char *name);

// _get_qv_temp_dir returns the product temp directory, found on first use:
// the directory "tmp" in the QVDIR of the shared product key's current
// version, else the directory given to _set_qv_temp_dir, when it exists with
// read and write access; else QVTMPDIR of the maker's key when it does. NULL,
// with a debug line, when none is found; the next call searches again.
const char *_get_qv_temp_dir();

// _set_qv_temp_dir sets the directory that the temp-directory search falls
// back to, cut to 1023 characters. Returns the length kept, -1 for NULL.
int _set_qv_temp_dir(const char *path);

namespace zaric {

// kt_path_list_add puts |dir| (with "/" and |sub| when |sub| is not NULL) at
// the front of the ':'-separated list in the environment variable |var|,
// unless the list already holds it. Nothing happens when the element would
// reach 2048 characters.
void kt_path_list_add(const char *var, const char *dir, const char *sub);

// kt_search_path looks for the program |name| along PATH and writes the
// first existing candidate into |out| (|out_len| bytes). An absolute name is
// taken unchanged. True when found.
bool kt_search_path(const char *name, char *out, size_t out_len);

}  // namespace zaric

#endif  // ZARIC_PLATFORM_FILES_PROD_DIR_H
