/*
 * Listening side of the secure channel. vix_server_addrbind only logs that the channel is
 * unavailable on the given port and returns NULL. vix_server_stop tears a server record down: it
 * drops the read watch, closes the socket, marks the record stopped and frees it when its last
 * reference goes.
 */
#include "securechannel/vix_server.h"

#include "platform/base/herror.h"
#include "platform/loop/event.h"

// Placeholder: the listener and the server handshake are being built.

vix_server_rec *vix_server_addrbind(ktd_env *t_env, uint32_t ip, uint16_t port,
                                    KtConnHandler app_handler, int decision_state,
                                    VixCtxDecisionFunc decide, VixCtxLookupFunc lookup,
                                    ZaricEntity *entity) noexcept {
  (void)t_env;
  (void)ip;
  (void)app_handler;
  (void)decision_state;
  (void)decide;
  (void)lookup;
  (void)entity;
  HERROR_DEBUG(0, "vix_server_addrbind: %s - cannot listen on auth-port %d", "the secure channel is not available",
               static_cast<int>(port));
  return nullptr;
}

int vix_server_stop(vix_server_rec *server) noexcept {
  if (server == nullptr) {
    return -1;
  }
  if (server->sock >= 0) {
    // The watch goes before the close, so the loop never watches a closed descriptor.
    T_event_del_read(server->t_env, server->sock);
    ktasync_close(server->sock);
    server->sock = -1;
  }
  server->stopped = 1;
  // Connections still running hold references of their own.
  if (--server->refs <= 0) {
    free(server->my_addrs);
    free(server);
  }
  return 0;
}
