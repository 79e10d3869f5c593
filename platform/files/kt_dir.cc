// Directory listings.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/files/kt_file.h"

namespace {

// ReadEntry moves the listing to the system's next entry. False at the end.
bool ReadEntry(KtDir *listing) {
  // This includes "." and "..". The name is copied into the 512-byte |name| and cut short if it is
  // longer.
  dirent *entry = readdir(static_cast<DIR *>(listing->handle));
  if (entry == nullptr) {
    return false;
  }
  snprintf(listing->name, sizeof(listing->name), "%s", entry->d_name);
  return true;
}

}  // namespace

KtDir *kt_opendir(const char *dir) {
  if (dir == nullptr) {
    return nullptr;
  }
  DIR *handle = opendir(dir);
  if (handle == nullptr) {
    return nullptr;
  }
  KtDir *listing = new (std::nothrow) KtDir{};
  if (listing == nullptr) {
    closedir(handle);
    return nullptr;
  }
  listing->handle = handle;
  // The first entry is read here so that a listing that yields nothing fails at open. |first| then
  // lets the first kt_readdir return it without reading again.
  if (!ReadEntry(listing)) {
    kt_closedir(listing);
    return nullptr;
  }
  listing->first = 1;
  return listing;
}

KtDir *kt_readdir(KtDir *listing) {
  if (listing == nullptr) {
    return nullptr;
  }
  if (listing->first) {
    listing->first = 0;
    return listing;
  }
  return ReadEntry(listing) ? listing : nullptr;
}

void kt_closedir(KtDir *listing) {
  if (listing == nullptr) {
    return;
  }
  if (listing->handle != nullptr) {
    closedir(static_cast<DIR *>(listing->handle));
  }
  delete listing;
}
