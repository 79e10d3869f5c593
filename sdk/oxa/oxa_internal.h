// What the files of the log-record library share with one another and with
// nothing outside it: applications and the SDK core never include this
// header.
#ifndef ZARIC_SDK_OXA_OXA_INTERNAL_H
#define ZARIC_SDK_OXA_OXA_INTERNAL_H

#include <concepts>
#include <cstdint>
#include <cstdlib>

#include "sdk/oxa/oxa_context.h"

namespace zaric {

// oxa_obj_new returns a zeroed object of record |T| whose type is |type|,
// or NULL when memory runs out; oxa_obj_destroy frees it.
template <typename T>
T *oxa_obj_new(int type) noexcept {
  auto *obj = static_cast<T *>(calloc(1, sizeof(T)));
  if (obj != nullptr) {
    obj->type = type;
  }
  return obj;
}

// The same for a decoded full object, whose index field carries
// |peer_index| until the object is added to a context.
template <std::derived_from<OxaFullObj> T>
T *oxa_obj_new(int type, int32_t peer_index) noexcept {
  T *obj = oxa_obj_new<T>(type);
  if (obj != nullptr) {
    obj->index = peer_index;
  }
  return obj;
}

}  // namespace zaric

#endif  // ZARIC_SDK_OXA_OXA_INTERNAL_H
