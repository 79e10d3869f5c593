// lst_list: a doubly linked list of opaque values with an optional element
// destructor.
//
// A list is a handle that gives the first element and points to a body with
// the element count, the last element and the destructor. Handle and element
// share their first two words (lst_link), so the handle can stand where an
// element is expected: lst_next of the handle is the first element.
//
// A list has no lock: its owner serialises access.
#ifndef ZARIC_PLATFORM_CONTAINERS_LST_H
#define ZARIC_PLATFORM_CONTAINERS_LST_H

typedef void (*lst_destr_t)(void *value);

struct lst_element;

// The common head of list handles and elements.
struct lst_link {
  void *value;        // an element's value; in a list handle, its lst_body
  lst_element *next;  // the next element; in a list handle, the first element
};

struct lst_element : lst_link {
  lst_element *prev;  // NULL for the first element
};

struct lst_body {
  int count;
  lst_element *last;
  void *reserved;
  lst_destr_t destr;  // or NULL
};

struct lst_list : lst_link {
  void *reserved;
};

// lst_create_destr returns a new empty list whose values are passed to
// |destr| (which may be NULL) when they are removed or the list is destroyed;
// lst_create the same without destructor. NULL when memory runs out. Freed
// with lst_destroy.
lst_list *lst_create_destr(lst_destr_t destr);
lst_list *lst_create();

// lst_create_element returns a new zeroed element, or NULL. Freed with free().
lst_element *lst_create_element();

// lst_insert adds |value| at the front (|at_front| non-zero) or at the back.
// A NULL |list| is created first, without destructor. Returns the list, or
// NULL when memory runs out; the list passed in then stays as it was and
// still belongs to the caller (a list created by the call is freed again).
// The list does not take |value| until the call succeeds.
lst_list *lst_insert(lst_list *list, void *value, int at_front);
lst_list *lst_prepend(lst_list *list, void *value);
lst_list *lst_append(lst_list *list, void *value);

// lst_next returns the element after |node|; for a list handle, its first
// element. NULL at the end and for NULL.
lst_element *lst_next(const lst_link *node);
// lst_last returns the last element, or NULL for an empty or NULL list.
lst_element *lst_last(const lst_list *list);

// lst_prev returns the element before |element|; NULL for the first element
// and for NULL.
lst_element *lst_prev(const lst_element *element);

// lst_insert_after puts a new element holding |value| directly after |after|,
// which is an element of |list| or the list handle itself (then the new
// element becomes the first). A NULL |after| appends. Returns the new
// element, or NULL when memory runs out (the list stays as it was).
// A NULL |list| instead creates a list holding |value| as its only element
// and returns that list; |after| is then ignored.
lst_link *lst_insert_after(lst_list *list, lst_link *after, void *value);

// lst_remove_end unlinks the first element (|first| non-zero) or the last,
// stores its value in |*out_value| (when |out_value| is not NULL) and frees
// the element. The list's destructor does not run: the value passes to the
// caller. Returns 1, or 0 for a NULL or empty list (|*out_value| untouched).
int lst_remove_end(lst_list *list, void **out_value, int first);
// lst_remove_first is lst_remove_end of the first element.
int lst_remove_first(lst_list *list, void **out_value);

// lst_count returns the number of elements, 0 for NULL.
int lst_count(const lst_list *list);

// lst_remove_element unlinks |element| (which must belong to |list|), runs
// the list's destructor on its value and frees it. 0, or -1 for a NULL
// argument.
int lst_remove_element(lst_list *list, lst_element *element);

// lst_destroy runs the destructor on every value from the first, then frees
// the elements, the body and the handle. NULL does nothing.
void lst_destroy(lst_list *list);

#endif  // ZARIC_PLATFORM_CONTAINERS_LST_H
