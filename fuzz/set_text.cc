// The set text reader on any bytes, from a string and from a file (through a
// memory stream), as configuration and key files reach it.
//
// What it checks beyond clean memory use: a tree that was read writes to a
// text that reads back to a tree writing the same text; and, for input
// without CR or NUL bytes (where the two modes differ by design), the string
// and the file reader agree.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "platform/base/herror.h"
#include "platform/set/ktset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zaric_fuzz::Quiet();
  ktset_set_filename(nullptr);

  std::string input(reinterpret_cast<const char *>(data), size);
  KtSet *from_string = ktset_read_string(input.c_str());
  int string_kind = ktset_last_error_kind();

  KtSet *from_file = nullptr;
  int file_kind = 0;
  if (size > 0) {
    FILE *file = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (file != nullptr) {
      from_file = ktset_read_file(file);
      file_kind = ktset_last_error_kind();
      fclose(file);
    }
  }

  if (from_string != nullptr) {
    std::string text = zaric_fuzz::SetText(from_string);
    KtSet *again = ktset_read_string(text.c_str());
    if (again == nullptr || zaric_fuzz::SetText(again) != text) {
      abort();
    }
    ktobj_free(again);
  }

  bool same_bytes = memchr(data, '\r', size) == nullptr && memchr(data, 0, size) == nullptr;
  if (same_bytes) {
    if ((from_string == nullptr) != (from_file == nullptr) || string_kind != file_kind) {
      abort();
    }
    if (from_string != nullptr &&
        zaric_fuzz::SetText(from_string) != zaric_fuzz::SetText(from_file)) {
      abort();
    }
  }
  ktobj_free(from_string);
  ktobj_free(from_file);
  return 0;
}
