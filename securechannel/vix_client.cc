#include "securechannel/vix_client.h"

// Placeholder: being built.
