// Stand-in for the set-library function that the product's libraries import
// from the outside datakit component.
#ifndef ZARIC_LIBS_STANDINS_DATAKIT_STANDIN_H
#define ZARIC_LIBS_STANDINS_DATAKIT_STANDIN_H

class KtSet;

// ktobj_obj returns the value of |node|'s first attribute named |name| (the
// member of that name), borrowed; NULL when there is none or an argument is
// NULL.
KtSet *ktobj_obj(KtSet *node, const char *name) noexcept;

#endif  // ZARIC_LIBS_STANDINS_DATAKIT_STANDIN_H
