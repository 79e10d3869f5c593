// Capture of the lines the platform's printer hands to its output callback.
// Header-only: a test linking the static platform and a test linking the
// shared platcore each install the callback in the one platform they hold.
#ifndef ZARIC_TESTS_SUPPORT_OUTPUT_CAPTURE_H
#define ZARIC_TESTS_SUPPORT_OUTPUT_CAPTURE_H

#include <string>
#include <string_view>

#include "platform/base/herror.h"

namespace zaric_test {

// OutputCapture collects every line herror's output callback receives while
// it lives: debug and topic lines, and the error lines while no error
// callback is installed. Made with a flag, it also turns debug output on or
// off and puts the previous setting back at the end; made without, it leaves
// the setting to the test.
class OutputCapture {
 public:
  OutputCapture() { herror_set_output_func(&OutputCapture::Take, this); }
  explicit OutputCapture(bool debug) : sets_debug_(true), saved_debug_(dodebugprt) {
    dodebugprt = debug ? 1 : 0;
    herror_set_output_func(&OutputCapture::Take, this);
  }
  ~OutputCapture() {
    herror_set_output_func(nullptr, nullptr);
    if (sets_debug_) {
      dodebugprt = saved_debug_;
    }
  }
  OutputCapture(const OutputCapture &) = delete;
  OutputCapture &operator=(const OutputCapture &) = delete;

  const std::string &text() const { return text_; }
  bool Has(std::string_view piece) const { return text_.find(piece) != std::string::npos; }

 private:
  static int Take(const char *line, void *self) {
    static_cast<OutputCapture *>(self)->text_ += line;
    return 0;
  }
  bool sets_debug_ = false;
  int saved_debug_ = 0;
  std::string text_;
};

}  // namespace zaric_test

#endif  // ZARIC_TESTS_SUPPORT_OUTPUT_CAPTURE_H
