#include "securechannel/ktn1.h"

// Placeholder: being built.
