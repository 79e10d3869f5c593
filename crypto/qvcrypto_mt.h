// The crypto library's process-wide switches: multithreading (the crypto
// mutex set), the FIPS switch, and the byte-order helper of the key classes.
#ifndef ZARIC_CRYPTO_QVCRYPTO_MT_H
#define ZARIC_CRYPTO_QVCRYPTO_MT_H

#include <cstddef>

// Indices of the crypto mutex set.
enum : int {
  QVCRYPTO_MTX_INIT_FUNCS = 0,  // "INIT_FUNCS"
  QVCRYPTO_MTX_DEBUG = 1,       // "DEBUG"
  QVCRYPTO_MTX_U_C = 2,         // "U_C_MTX": the field scrambler
  QVCRYPTO_MTX_COUNT = 3,
};

// qvcrypto_init_mt creates the crypto mutex set, the process-wide sign that
// the system runs multithreaded. OpenSSL 3 locks itself, so nothing is
// installed in it. 0, or -1 when the set cannot be made (nothing is left
// half made). The SDK calls it when the first environment asks for
// multithreading; a second call without qvcrypto_fini_mt in between keeps the
// existing set and returns 0.
int qvcrypto_init_mt() noexcept;

// qvcrypto_fini_mt destroys the crypto mutex set. No thread may be inside
// QVCRYPTO_LOCK/QVCRYPTO_UNLOCK meanwhile: the SDK calls it when the last
// multithreaded environment goes.
void qvcrypto_fini_mt() noexcept;

// qvcrypto_register_thread_cleanup returns 0 when the crypto mutex set does
// not exist; otherwise adds (fn, arg) to the calling thread's exit list and
// returns MtThreadAtExit's result.
int qvcrypto_register_thread_cleanup(void (*fn)(void *), void *arg) noexcept;

// QVCRYPTO_LOCK and QVCRYPTO_UNLOCK lock and unlock the crypto mutex
// |index|; both do nothing when the set does not exist or the index is out
// of range. |tag| names the caller in the debug trace. Failures are logged.
void QVCRYPTO_LOCK(int index, const char *tag) noexcept;
void QVCRYPTO_UNLOCK(int index, const char *tag) noexcept;

// IsFIPS140 returns 1 when the machine is set up for FIPS 140 operation (a
// non-zero DWORD "FIPS_140" under "SOFTWARE\Quorvex\VIX" in the registry
// store), else 0. Read once per process; a thread that asks during the
// first read waits for it.
int IsFIPS140() noexcept;

// qv_fips_failure is the action on a failed continuous test of the random
// generator: in FIPS mode it reports the failure and aborts the process;
// otherwise it does nothing.
void qv_fips_failure() noexcept;

// qv_reverse_bytes reverses the order of |len| bytes in place (for an odd
// length the middle byte stays).
void qv_reverse_bytes(unsigned char *buffer, size_t len) noexcept;

namespace zaric {
// qvcrypto_mt_active returns true while the crypto mutex set exists.
bool qvcrypto_mt_active() noexcept;
}  // namespace zaric

#endif  // ZARIC_CRYPTO_QVCRYPTO_MT_H
