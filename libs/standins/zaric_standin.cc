// Stand-in for the SDK's log-filter extension; see zaric_standin.h.
#include "libs/standins/zaric_standin.h"

// The opaque context: the record that tests read back, plus the one-shot failure flag set by
// filter_context_fail_next_define.
struct yev_filter_ctx {
  zaric::standin::FilterContextRecord record;
  bool fail_next_define = false;
};

namespace {

// One error code for the whole process, not one per context; each yev_filter_ext_set_errno call
// overwrites it.
int g_last_errno = 0;

}  // namespace

int yev_filter_ext_filtering_hook_exists(yev_filter_ctx *ctx) noexcept {
  return ctx != nullptr && ctx->record.hook_supported ? 1 : 0;
}

int yev_filter_ext_filtering_hook_define(yev_filter_ctx *ctx, yev_filter_process_fn process,
                                         yev_filter_destroy_fn destroy, yev_filter_init_fn init,
                                         int flags) noexcept {
  if (ctx == nullptr || !ctx->record.hook_supported) {
    return -1;
  }
  // The failure is one-shot: the flag is cleared and nothing is recorded, so the next define on a
  // hook-supporting context succeeds.
  if (ctx->fail_next_define) {
    ctx->fail_next_define = false;
    return -1;
  }
  // A later define overwrites the callbacks and flags, while hook_defines counts each success: two
  // defines give 2.
  ctx->record.hook_defines++;
  ctx->record.process = process;
  ctx->record.destroy = destroy;
  ctx->record.init = init;
  ctx->record.define_flags = flags;
  return 0;
}

int yev_filter_ext_rulebase_local_set(yev_filter_ctx *ctx, yev_rulebase *rulebase) noexcept {
  if (ctx == nullptr) {
    return -1;
  }
  // Only the pointer is stored, and a NULL rule base still counts as a set.
  ctx->record.rulebase = rulebase;
  ctx->record.rulebase_sets++;
  return 0;
}

void yev_filter_ext_set_errno(int code) noexcept {
  g_last_errno = code;
}

namespace zaric::standin {

// The default member initialisers leave the record empty: no callbacks, define_flags -1 and no
// rule base.
yev_filter_ctx *filter_context_new(bool hook_supported) {
  auto *ctx = new yev_filter_ctx;
  ctx->record.hook_supported = hook_supported;
  return ctx;
}

void filter_context_free(yev_filter_ctx *ctx) {
  delete ctx;
}

void filter_context_fail_next_define(yev_filter_ctx *ctx) {
  ctx->fail_next_define = true;
}

FilterContextRecord filter_context_record(const yev_filter_ctx *ctx) {
  return ctx->record;
}

int last_errno() {
  return g_last_errno;
}

}  // namespace zaric::standin
