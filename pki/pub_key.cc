#include "pki/pub_key.h"
