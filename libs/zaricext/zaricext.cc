// zaricext: the local rule base of a log-filter context; see zaricext.h.
#include "libs/zaricext/zaricext.h"

#include "libs/standins/sievelog_standin.h"
#include "libs/standins/zaric_standin.h"
#include "platform/base/herror.h"

namespace {

// The SDK error codes this library sets.
constexpr int kErrInvalidParameters = 4;  // register: NULL context or rule base
constexpr int kErrUnregisterNoContext = -1;

}  // namespace

int yev_filter_rulebase_register_local(yev_filter_ctx *ctx, yev_rulebase *rulebase) noexcept {
  if (ctx == nullptr || rulebase == nullptr) {
    HERROR_DEBUG(0, "yev_filter_rulebase_register_local: invalid parameters speified");
    yev_filter_ext_set_errno(kErrInvalidParameters);
    return -1;
  }
  if (yev_filter_ext_filtering_hook_exists(ctx) == 1) {
    // Without the engine as the context's hook nothing would apply the
    // rule base, so a failed definition leaves it unset.
    if (yev_filter_ext_filtering_hook_define(ctx, SL_zaric_log_process, SLzaric_filter_destroy,
                                             SLzaric_client_filter_init, 0) != 0) {
      HERROR_DEBUG(0,
                   "yev_filter_rulebase_register_local: failed to register filtering hook "
                   "with zaric");
      return -1;
    }
  }
  return yev_filter_ext_rulebase_local_set(ctx, rulebase);
}

int yev_filter_rulebase_unregister_local(yev_filter_ctx *ctx) noexcept {
  if (ctx == nullptr) {
    // Both functions report under the register_local name.
    HERROR_DEBUG(0, "yev_filter_rulebase_register_local: invalid parameter specified");
    yev_filter_ext_set_errno(kErrUnregisterNoContext);
    return -1;
  }
  return yev_filter_ext_rulebase_local_set(ctx, nullptr);
}
