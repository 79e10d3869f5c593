#include "securechannel/auth_conn.h"

// Placeholder: being built.
