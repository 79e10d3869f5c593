// Stand-in for the log-filter engine; see sievelog_standin.h.
#include "libs/standins/sievelog_standin.h"

namespace {

// Call counts shared by the three callbacks. They are process-wide, never reset, and
// sievelog_calls hands out a copy.
zaric::standin::SievelogCalls g_calls;

}  // namespace

int SL_zaric_log_process(void *, const void *, size_t) {
  g_calls.process++;
  return 0;
}

void SLzaric_filter_destroy(void *) {
  g_calls.destroy++;
}

// Writes NULL as the hook's state; with a NULL out_filter the call is only counted.
int SLzaric_client_filter_init(yev_filter_ctx *, void **out_filter) {
  g_calls.init++;
  if (out_filter != nullptr) {
    *out_filter = nullptr;
  }
  return 0;
}

namespace zaric::standin {

SievelogCalls sievelog_calls() {
  return g_calls;
}

}  // namespace zaric::standin
