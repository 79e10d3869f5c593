// Stop signals through a descriptor: a server program ends its loop on
// SIGTERM or SIGINT by watching a signalfd, rather than with a handler. A
// handler may run between any two instructions of the loop and could do no
// more than set a flag the loop checks anyway; the descriptor is just
// another readable socket to the loop.
#ifndef ZARIC_PLATFORM_LOOP_STOP_SIGNALS_H
#define ZARIC_PLATFORM_LOOP_STOP_SIGNALS_H

namespace zaric {

// open_stop_signals blocks SIGTERM and SIGINT in the calling thread and
// returns a non-blocking, close-on-exec descriptor that becomes readable
// when one arrives. Call it before starting any thread: threads inherit the
// blocked mask, so a signal sent before the loop runs waits in the
// descriptor instead of killing the process. -1 when the descriptor cannot
// be made; the signals then keep their default action. The caller closes
// the descriptor.
int open_stop_signals() noexcept;

// open_go_signal does the same for SIGUSR1 alone: test servers take it as
// "go on" from a test, to send what they hold on the test's cue rather than
// after a time the test would have to race.
int open_go_signal() noexcept;

// drain_stop_signals reads every signal waiting on |fd| (from
// open_stop_signals or open_go_signal), so that its readiness ends.
void drain_stop_signals(int fd) noexcept;

}  // namespace zaric

#endif  // ZARIC_PLATFORM_LOOP_STOP_SIGNALS_H
