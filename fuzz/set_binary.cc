// The set binary decoder on any bytes, as a peer's message reaches it before
// the peer is authenticated.
//
// What it checks beyond clean memory use: every tree the decoder returns
// encodes, and the encoding decodes back to a tree with the same text form.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/base/herror.h"
#include "platform/set/ktset.h"

namespace {

int Discard(const char *, void *) {
  return 0;
}

std::string TextOf(KtSet *node) {
  const char *text = ktset_to_string(nullptr, 0, node);
  if (text == nullptr) {
    abort();
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    herror_set_output_func(Discard, nullptr);
    error_set_output_func(Discard, nullptr);
    return true;
  }();
  (void)quiet;
  if (size > INT_MAX) {
    return 0;
  }
  KtSet *tree = DecodeKtSet(data, static_cast<int>(size));
  if (tree == nullptr) {
    return 0;
  }
  int len = 0;
  unsigned char *bytes = EncodeKtSet(tree, &len);
  if (bytes == nullptr) {
    abort();  // a decoded tree can always be encoded
  }
  KtSet *again = DecodeKtSet(bytes, len);
  if (again == nullptr || TextOf(again) != TextOf(tree)) {
    abort();
  }
  free(bytes);
  ktobj_free(again);
  ktobj_free(tree);
  return 0;
}
