// File services: paths relative to the product directory, opening, copying,
// renaming, deleting and testing files, versioned files and directory
// listings.
//
// Paths are '/'-separated. A relative directory is taken below the product
// directory (kt_prod_dir, platform/prod_dir.h).
//
// A versioned file is a small link file at a path, holding "__KTNTLINK%d\n";
// the data of version n lives in the file named by the path followed by n.
// Writers switch versions by writing the next data file and then the link.
#ifndef ZARIC_PLATFORM_FILES_KT_FILE_H
#define ZARIC_PLATFORM_FILES_KT_FILE_H

#include <cstddef>
#include <cstdio>

// The size of the buffers of ktfilepath and qvfile_version_name.
enum : int { KT_PATH_SIZE = 1024 };

// kt_is_abs_path returns 1 when |path| begins with "/", "./" or "../"
// (a path that does not need the product directory), else 0; 0 for NULL.
int kt_is_abs_path(const char *path);

// kt_make_path writes the path of |name| in |dir| into |buffer| (|size|
// bytes) and returns |buffer|: the name alone when it is absolute or |dir| is
// NULL or "."; "dir/name" when |dir| is absolute; else "prod/dir/name" with
// the product directory. NULL when |name| or |buffer| is NULL, the product
// directory cannot be found, or the path does not fit.
char *kt_make_path(const char *dir, const char *name, char *buffer, size_t size);

// ktfilepath is kt_make_path into a static KT_PATH_SIZE-byte buffer that the
// next call overwrites.
char *ktfilepath(const char *dir, const char *name);

// ktopenfile opens the file kt_make_path(dir, name) with |mode| ("r" when
// NULL). NULL on failure, after the error line "Failed to open file '%s'"
// when |report| is set. The caller closes the stream.
FILE *ktopenfile(const char *name, const char *dir, const char *mode, int report);
// kt_open_dir_file is ktopenfile under the name the SDK's own callers use.
FILE *kt_open_dir_file(const char *name, const char *dir, const char *mode, int report);

// kt_copyfp copies |source| from its start to |target| at its position, then
// flushes |target|. An empty source copies nothing. 0, or -1 after an error
// line (read and write failures only when |report| is set).
int kt_copyfp(FILE *source, FILE *target, int report);

// qvfile_copy copies the file |source| to |target|; a failed copy removes
// |target|. 0 or -1 (also for NULL paths). Messages when |report| is set.
int qvfile_copy(const char *source, const char *target, int report);

// qvfile_rename moves |source| to |target|, replacing |target| atomically
// when it exists. Across file systems the file is copied beside |target|,
// renamed over it and |source| removed. 0 or -1 ("qvfile_rename : failed to
// move %s to %s" when |report| is set).
int qvfile_rename(const char *source, const char *target, int report);

// qvfile_unlink removes kt_make_path(dir, name) followed by |suffix| (NULL
// for none). A missing file counts as removed. 0 or -1.
int qvfile_unlink(const char *dir, const char *name, const char *suffix, int report);

// qvfile_exists returns 1 when kt_make_path(dir, name) followed by |suffix|
// exists (or the test was interrupted), else 0.
int qvfile_exists(const char *dir, const char *name, const char *suffix);

// do_links_getver reads the link header of the open file |fp| (the first 100
// bytes at most): the version, -1 when it is not a link file, or -2 when it
// is a plain data file (more than 20 bytes without the header). |path| only
// names the file in debug lines.
int do_links_getver(FILE *fp, const char *path, int report);

// do_getver returns the current version of the versioned file |path|, or
// -1. A plain data file at the path (more than 20 bytes, no header) becomes
// version 0: it is moved to path + "0" under a new link. With a write |mode|
// (anything but "r" and "b") a missing link is created as version 0.
int do_getver(const char *path, const char *mode, int report);

// writever replaces the link file at |path| by one naming |version|. The new
// link is written beside it and renamed over it, so a crash leaves the old
// link or the new one. Returns |version|, or -1.
int writever(const char *path, int version, int report);

// qvfile_version_name writes the data path of the versioned file |path|
// (the path followed by its current version) into |buffer|, which holds
// KT_PATH_SIZE bytes. With |for_writing| a missing link is created as
// version 0. 0, or -1 when the version cannot be had or the path does not
// fit.
int qvfile_version_name(const char *path, char *buffer, int for_writing);

// A directory listing. |name| is the current entry's name.
struct KtDir {
  char name[512];
  void *handle;  // the system's listing
  int first;     // the first entry is read but not yet returned
};

// kt_opendir starts listing |dir| and reads its first entry. NULL when the
// directory cannot be listed. Freed with kt_closedir.
KtDir *kt_opendir(const char *dir);
// kt_readdir moves to the next entry ("." and ".." included) and returns the
// listing with its name, or NULL at the end.
KtDir *kt_readdir(KtDir *listing);
// kt_closedir ends the listing and frees it; NULL is fine.
void kt_closedir(KtDir *listing);

namespace zaric {
// write_all writes all |len| bytes of |data| to |fd|, going on after short
// writes and EINTR. True when every byte went out; false with errno set by
// the failing write (a write of 0 bytes counts as a failure).
bool write_all(int fd, const void *data, size_t len) noexcept;
}  // namespace zaric

#endif  // ZARIC_PLATFORM_FILES_KT_FILE_H
