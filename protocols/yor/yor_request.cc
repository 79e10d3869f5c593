// Placeholder: the body comes with the content-inspection library.
#include "protocols/yor/yor_protocol.h"
