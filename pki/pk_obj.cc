#include "pki/pk_obj.h"
