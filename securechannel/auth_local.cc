#include "securechannel/auth_local.h"

// Placeholder: being built.
