#include "libs/zaricext/zaricext.h"

#include <link.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "libs/standins/sievelog_standin.h"
#include "libs/standins/zaric_standin.h"
#include "platform/base/herror.h"
#include "tests/libs/dl_util.h"
#include "tests/support/output_capture.h"

namespace {

using zaric::standin::FilterContextRecord;

using RegisterFn = int (*)(yev_filter_ctx *, yev_rulebase *);
using UnregisterFn = int (*)(yev_filter_ctx *);

// Context owns a stand-in filter context.
struct Context {
  explicit Context(bool hook_supported) : ctx(zaric::standin::filter_context_new(hook_supported)) {}
  ~Context() { zaric::standin::filter_context_free(ctx); }
  Context(const Context &) = delete;
  Context &operator=(const Context &) = delete;
  // A copy of the record at the time of the call. Take it again after more calls.
  FilterContextRecord record() const { return zaric::standin::filter_context_record(ctx); }
  yev_filter_ctx *ctx;
};

// LoadedCount counts the loaded objects whose path ends in "/|file|".
int LoadedCount(std::string_view file) {
  // The leading slash means "/libzaric.so" matches only a file of exactly that name, not one such
  // as "xlibzaric.so".
  struct Search {
    std::string suffix;
    int count = 0;
  } search{"/" + std::string(file)};
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *data) {
        // The lambda captures nothing, so it converts to the callback pointer, and the search
        // state travels through data.
        auto *s = static_cast<Search *>(data);
        // A null name counts as empty and matches nothing.
        std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        if (name.size() >= s->suffix.size() &&
            name.substr(name.size() - s->suffix.size()) == s->suffix) {
          s->count++;
        }
        // Returning 0 keeps the iteration going over every loaded object.
        return 0;
      },
      &search);
  return search.count;
}

class ZaricextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    yev_filter_ext_set_errno(0);
    // ASSERT stops the test before a null symbol is called.
    ASSERT_NE(lib_.handle(), nullptr);
    register_ = lib_.Sym<RegisterFn>("yev_filter_rulebase_register_local");
    unregister_ = lib_.Sym<UnregisterFn>("yev_filter_rulebase_unregister_local");
    ASSERT_NE(register_, nullptr);
    ASSERT_NE(unregister_, nullptr);
  }

  libs_test::Library lib_{ZARICEXT_LIBRARY};
  RegisterFn register_ = nullptr;
  UnregisterFn unregister_ = nullptr;
  // Any address serves: the library and the SDK only pass the rule base on.
  int rulebase_storage_ = 0;
  // The test never dereferences this pointer, and the record is checked against the pointer as
  // given.
  yev_rulebase *rulebase_ = reinterpret_cast<yev_rulebase *>(&rulebase_storage_);
};

// The loaded library works on the stand-ins this test links, not on copies
// of its own: one instance of each outside library in the process.
TEST_F(ZaricextTest, UsesTheProcessInstancesOfItsImports) {
  EXPECT_EQ(LoadedCount("libzaric.so"), 1);
  EXPECT_EQ(LoadedCount("libsievelog.so"), 1);
  EXPECT_EQ(LoadedCount("libplatcore.so"), 1);
  EXPECT_EQ(LoadedCount("libzaricext.so"), 1);
}

TEST_F(ZaricextTest, RegisterDefinesTheHookEachTimeWhereSupported) {
  Context hooked(true);
  // Each successful register defines the hook again, so two calls give two defines and two
  // rule-base sets.
  ASSERT_EQ(register_(hooked.ctx, rulebase_), 0);
  ASSERT_EQ(register_(hooked.ctx, rulebase_), 0);
  FilterContextRecord r = hooked.record();
  EXPECT_EQ(r.hook_defines, 2);
  EXPECT_EQ(r.process, &SL_zaric_log_process);
  EXPECT_EQ(r.destroy, &SLzaric_filter_destroy);
  EXPECT_EQ(r.init, &SLzaric_client_filter_init);
  EXPECT_EQ(r.define_flags, 0);
  EXPECT_EQ(r.rulebase, rulebase_);
  EXPECT_EQ(r.rulebase_sets, 2);
  // Defining the hook runs none of the engine's callbacks.
  zaric::standin::SievelogCalls calls = zaric::standin::sievelog_calls();
  EXPECT_EQ(calls.process + calls.destroy + calls.init, 0);

  // A context without hook support still takes the rule base, and no errno is set.
  Context plain(false);
  ASSERT_EQ(register_(plain.ctx, rulebase_), 0);
  r = plain.record();
  EXPECT_EQ(r.hook_defines, 0);
  EXPECT_EQ(r.process, nullptr);
  EXPECT_EQ(r.rulebase, rulebase_);
  EXPECT_EQ(zaric::standin::last_errno(), 0);
}

TEST_F(ZaricextTest, FailedHookDefinitionSetsNoRuleBase) {
  Context hooked(true);
  // The next hook definition fails, and register returns -1 before the rule base is set.
  zaric::standin::filter_context_fail_next_define(hooked.ctx);
  zaric_test::OutputCapture capture(true);
  EXPECT_EQ(register_(hooked.ctx, rulebase_), -1);
  FilterContextRecord r = hooked.record();
  EXPECT_EQ(r.hook_defines, 0);
  EXPECT_EQ(r.rulebase, nullptr);
  EXPECT_EQ(r.rulebase_sets, 0);
  EXPECT_EQ(capture.text(),
            "yev_filter_rulebase_register_local: failed to register filtering hook with zaric\n");
}

TEST_F(ZaricextTest, NullArgumentsFailWithTheirErrorCodes) {
  Context hooked(true);
  struct Case {
    const char *name;
    yev_filter_ctx *ctx;
    yev_rulebase *rulebase;
  };
  const Case cases[] = {
      {"no context", nullptr, rulebase_},
      {"no rule base", hooked.ctx, nullptr},
      {"neither", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    yev_filter_ext_set_errno(0);
    zaric_test::OutputCapture capture(true);
    EXPECT_EQ(register_(c.ctx, c.rulebase), -1);
    // 4 for each null combination. Unregister with null sets -1 instead.
    EXPECT_EQ(zaric::standin::last_errno(), 4);
    EXPECT_EQ(capture.text(), "yev_filter_rulebase_register_local: invalid parameters speified\n");
  }
  EXPECT_EQ(hooked.record().hook_defines, 0);
  EXPECT_EQ(hooked.record().rulebase_sets, 0);

  yev_filter_ext_set_errno(0);
  zaric_test::OutputCapture capture(true);
  EXPECT_EQ(unregister_(nullptr), -1);
  EXPECT_EQ(zaric::standin::last_errno(), -1);
  EXPECT_EQ(capture.text(), "yev_filter_rulebase_register_local: invalid parameter specified\n");
}

// Debug lines follow the debug flag and the level threshold that the test
// executable sets: the library reads the process's one platcore.
TEST_F(ZaricextTest, DebugLinesFollowTheFlagAndTheThreshold) {
  // Saved and restored because the threshold is process-wide in platcore, and later tests read it.
  const int saved_threshold = g_MsgTypeThr;
  struct Case {
    const char *name;
    bool debug;
    int threshold;
    bool printed;
  } cases[] = {
      {"both off", false, 3, false},
      {"flag", true, 0, true},
      {"threshold", false, 4, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // With the flag off, threshold 3 prints nothing and threshold 4 prints. The flag alone prints
    // at threshold 0.
    g_MsgTypeThr = c.threshold;
    zaric_test::OutputCapture capture(c.debug);
    EXPECT_EQ(register_(nullptr, nullptr), -1);
    EXPECT_EQ(unregister_(nullptr), -1);
    EXPECT_EQ(capture.text(),
              c.printed ? "yev_filter_rulebase_register_local: invalid parameters speified\n"
                          "yev_filter_rulebase_register_local: invalid parameter specified\n"
                        : "");
  }
  g_MsgTypeThr = saved_threshold;
}

TEST_F(ZaricextTest, UnregisterClearsTheRuleBaseAndKeepsTheHook) {
  Context hooked(true);
  ASSERT_EQ(register_(hooked.ctx, rulebase_), 0);
  EXPECT_EQ(unregister_(hooked.ctx), 0);
  FilterContextRecord r = hooked.record();
  EXPECT_EQ(r.rulebase, nullptr);
  // 2, because clearing the rule base counts as a set after the one register made.
  EXPECT_EQ(r.rulebase_sets, 2);
  // The hook stays defined: one define, and the process callback is unchanged.
  EXPECT_EQ(r.hook_defines, 1);
  EXPECT_EQ(r.process, &SL_zaric_log_process);
}

}  // namespace
