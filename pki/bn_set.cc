#include "pki/bn_set.h"
