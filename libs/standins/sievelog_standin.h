// Stand-in for the log-filter engine (libsievelog.so): the three callbacks
// of its filtering hook, which only count their calls.
#ifndef ZARIC_LIBS_STANDINS_SIEVELOG_STANDIN_H
#define ZARIC_LIBS_STANDINS_SIEVELOG_STANDIN_H

#include <cstddef>

#include "libs/standins/zaric_standin.h"

// SL_zaric_log_process filters one log record; returns 0.
int SL_zaric_log_process(void *filter, const void *record, size_t record_len);
// SLzaric_filter_destroy frees a hook's state.
void SLzaric_filter_destroy(void *filter);
// SLzaric_client_filter_init makes a hook's state (NULL here); returns 0.
int SLzaric_client_filter_init(yev_filter_ctx *ctx, void **out_filter);

namespace zaric::standin {

struct SievelogCalls {
  int process = 0;
  int destroy = 0;
  int init = 0;
};

// sievelog_calls returns how often each callback has run.
SievelogCalls sievelog_calls();

}  // namespace zaric::standin

#endif  // ZARIC_LIBS_STANDINS_SIEVELOG_STANDIN_H
