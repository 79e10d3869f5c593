// The older revision's own secure-channel functions (securechannel/vix_oldrev.h).
#include "securechannel/vix_oldrev.h"
