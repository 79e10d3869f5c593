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

#include "fuzz/fuzz_util.h"
#include "platform/base/herror.h"
#include "platform/set/ktset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zaric_fuzz::Quiet();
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
  if (again == nullptr || zaric_fuzz::SetText(again) != zaric_fuzz::SetText(tree)) {
    abort();
  }
  free(bytes);
  ktobj_free(again);
  ktobj_free(tree);
  return 0;
}
