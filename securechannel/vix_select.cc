#include "securechannel/vix_select.h"

// Placeholder: being built.
