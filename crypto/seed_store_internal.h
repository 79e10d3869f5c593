// What the seed store's files share: the seed file path and the seed mutex.
#ifndef ZARIC_CRYPTO_SEED_STORE_INTERNAL_H
#define ZARIC_CRYPTO_SEED_STORE_INTERNAL_H

#include <string>

namespace zaric {

// seed_file_path copies the seed file path into |*out|; false in registry
// mode.
bool seed_file_path(std::string *out);

// seed_set_file_path sets the seed file path (file mode), or clears it for
// NULL (registry mode again).
void seed_set_file_path(const char *path);

// SeedLock holds the seed mutex for its life. |fn| names the caller in the
// messages: |create_message| when the mutex cannot be created, |lock_message|
// when it cannot be taken (both formats take |fn| for "%s"). locked() tells
// whether the mutex is held.
class SeedLock {
 public:
  SeedLock(const char *fn, const char *create_message, const char *lock_message);
  ~SeedLock();
  SeedLock(const SeedLock &) = delete;
  SeedLock &operator=(const SeedLock &) = delete;
  bool locked() const { return locked_; }

 private:
  bool locked_ = false;
};

}  // namespace zaric

#endif  // ZARIC_CRYPTO_SEED_STORE_INTERNAL_H
