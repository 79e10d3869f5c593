// Stand-in of the product's platform functions that the shared libraries
// import from platcore but that the system itself does not contain: finding
// an exported variable of a loaded library and the product directory.
#ifndef ZARIC_LIBS_STANDINS_PLATCORE_STANDIN_H
#define ZARIC_LIBS_STANDINS_PLATCORE_STANDIN_H

// SharedLibGetVar returns the address of the exported variable |name| of the
// library loaded as |handle| (a dlopen handle), or NULL.
void *SharedLibGetVar(void *handle, const char *name);

// _qv_get_qvdir returns the product directory (kt_prod_dir), or NULL.
const char *_qv_get_qvdir();

#endif  // ZARIC_LIBS_STANDINS_PLATCORE_STANDIN_H
