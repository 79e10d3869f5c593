// Stand-in for the SDK's log-filter extension (libzaric.so): the filter
// contexts of the log-filter protocol yev, with their filtering hook and local
// rule base. Tests create the contexts, choose how they behave and read back
// what was done to them.
#ifndef ZARIC_LIBS_STANDINS_ZARIC_STANDIN_H
#define ZARIC_LIBS_STANDINS_ZARIC_STANDIN_H

#include <cstddef>

// A filter context of the log-filter protocol; opaque to its users.
struct yev_filter_ctx;
// A rule base of the log-filter engine; opaque to the SDK.
struct yev_rulebase;

// The callbacks of a filtering hook: init makes the hook's per-context state
// (|out_filter|), process filters one log record with it, destroy frees it.
// init and process return 0 on success.
using yev_filter_init_fn = int (*)(yev_filter_ctx *ctx, void **out_filter);
using yev_filter_process_fn = int (*)(void *filter, const void *record, size_t record_len);
using yev_filter_destroy_fn = void (*)(void *filter);

// yev_filter_ext_filtering_hook_exists returns 1 when |ctx| supports a
// filtering hook, else 0 (also for NULL).
int yev_filter_ext_filtering_hook_exists(yev_filter_ctx *ctx) noexcept;

// yev_filter_ext_filtering_hook_define makes the three callbacks the hook of
// |ctx|. Returns 0 on success, -1 for NULL, a context without hook support or
// one told to fail its next definition.
int yev_filter_ext_filtering_hook_define(yev_filter_ctx *ctx, yev_filter_process_fn process,
                                         yev_filter_destroy_fn destroy, yev_filter_init_fn init,
                                         int flags) noexcept;

// yev_filter_ext_rulebase_local_set sets the local rule base of |ctx|, or
// clears it for NULL. Returns 0, or -1 for a NULL context. The rule base stays
// the caller's.
int yev_filter_ext_rulebase_local_set(yev_filter_ctx *ctx, yev_rulebase *rulebase) noexcept;

// yev_filter_ext_set_errno sets the SDK's error code.
void yev_filter_ext_set_errno(int code) noexcept;

namespace zaric::standin {

// What a filter context holds and what was done to it.
struct FilterContextRecord {
  bool hook_supported = false;
  int hook_defines = 0;  // successful definitions
  yev_filter_process_fn process = nullptr;
  yev_filter_destroy_fn destroy = nullptr;
  yev_filter_init_fn init = nullptr;
  int define_flags = -1;
  yev_rulebase *rulebase = nullptr;
  int rulebase_sets = 0;  // calls of yev_filter_ext_rulebase_local_set
};

// filter_context_new makes a context, with or without hook support; free it
// with filter_context_free (which accepts NULL).
yev_filter_ctx *filter_context_new(bool hook_supported);
void filter_context_free(yev_filter_ctx *ctx);
// filter_context_fail_next_define makes the next hook definition of |ctx| fail.
void filter_context_fail_next_define(yev_filter_ctx *ctx);
// filter_context_record returns a copy of what |ctx| holds.
FilterContextRecord filter_context_record(const yev_filter_ctx *ctx);
// last_errno returns the code last set by yev_filter_ext_set_errno (0 at start).
int last_errno();

}  // namespace zaric::standin

#endif  // ZARIC_LIBS_STANDINS_ZARIC_STANDIN_H
