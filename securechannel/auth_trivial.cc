#include "securechannel/auth_trivial.h"

// Placeholder: being built.
