// zaricext: attaches a local rule base to a filter context of the log-filter
// protocol yev, with the log-filter engine sievelog as the context's filtering
// hook where the context supports one.
#ifndef ZARIC_LIBS_ZARICEXT_ZARICEXT_H
#define ZARIC_LIBS_ZARICEXT_ZARICEXT_H

#include "libs/standins/zaric_standin.h"

extern "C" {

// yev_filter_rulebase_register_local sets |rulebase| as the local rule base
// of |ctx|. When the context supports a filtering hook, it first defines the
// hook with the engine's three callbacks (again on every call); a failed
// definition leaves the rule base unset. Returns the result of setting the
// rule base, or -1 (NULL arguments set the SDK error code 4). The rule base
// stays the caller's.
int yev_filter_rulebase_register_local(yev_filter_ctx *ctx, yev_rulebase *rulebase) noexcept;

// yev_filter_rulebase_unregister_local clears the local rule base of |ctx|;
// the hook stays defined. Returns the result of clearing it, or -1 for a
// NULL context (which sets the SDK error code -1).
int yev_filter_rulebase_unregister_local(yev_filter_ctx *ctx) noexcept;

}  // extern "C"

#endif  // ZARIC_LIBS_ZARICEXT_ZARICEXT_H
