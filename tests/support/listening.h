// Test support: StartListening with its failure reported to the test.
#ifndef ZARIC_TESTS_SUPPORT_LISTENING_H
#define ZARIC_TESTS_SUPPORT_LISTENING_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"

namespace zaric_test {

// ExpectListening is StartListening that adds a test failure saying why
// when the server does not listen.
inline std::unique_ptr<Subprocess> ExpectListening(
    const std::string &name, const std::function<Place()> &pick,
    const std::function<std::vector<std::string>(const Place &)> &argv_at, Place *place) {
  std::string failure;
  std::unique_ptr<Subprocess> proc = StartListening(name, pick, argv_at, place, &failure);
  if (proc == nullptr) {
    ADD_FAILURE() << failure;
  }
  return proc;
}

}  // namespace zaric_test

#endif  // ZARIC_TESTS_SUPPORT_LISTENING_H
