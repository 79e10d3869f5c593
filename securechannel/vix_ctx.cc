#include "securechannel/vix_ctx.h"

// Placeholder: the contexts, the handler table and the connection records
// are being built. Only what the SDK already calls is here.

int vix_conn_get_error_code(KtConn *conn) noexcept {
  (void)conn;
  return 0;
}

const char *vix_conn_get_error_text(KtConn *conn) noexcept {
  (void)conn;
  return nullptr;
}
