// What the connection files (ktasync.cc, ktasync_connect.cc) share and
// nothing else includes.
#ifndef ZARIC_PLATFORM_LOOP_KTASYNC_INTERNAL_H
#define ZARIC_PLATFORM_LOOP_KTASYNC_INTERNAL_H

#include "platform/base/herror.h"
#include "platform/loop/ktasync.h"

// Debug lines of the "ktasync" topic at sub-level 5.
#define KTASYNC_TOPIC(...)                        \
  do {                                            \
    if (herror_topic_max_level.level >= 4) {      \
      herror_topic("ktasync", 5, 0, __VA_ARGS__); \
    }                                             \
  } while (0)

namespace zaric {

// The socket handlers of a connection, as the loop calls them (argument: the
// connection).
int ktasync_read_handler(int sock, void *conn);
int ktasync_oob_handler(int sock, void *conn);
int ktasync_write_handler(int sock, void *conn);

// The handlers and timers of a connect in progress (ktasync_connect.cc);
// ktasync_end_conn cancels the timers.
int ktasync_connected(int sock, void *conn);
int ktasync_connected_failed(int sock, void *conn);
void ktasync_connect_timeout(void *conn);
void ktasync_connected_now(void *conn);

}  // namespace zaric

#endif  // ZARIC_PLATFORM_LOOP_KTASYNC_INTERNAL_H
