// The older revision's own SDK functions (sdk/zaric_oldrev.h).
#include "sdk/zaric_oldrev.h"
