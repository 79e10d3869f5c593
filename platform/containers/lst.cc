/*
 * Implements a doubly linked list of opaque values. The handle's next field points to the first
 * element and its value field to a separately allocated body holding the last element, the count
 * and an optional value destructor. Every insert builds an element with lst_create_element and
 * links it with LinkAfter, and every removal unlinks through Unlink, so first, last and count stay
 * in step. lst_remove_element and lst_destroy run the destructor on values, while lst_remove_end
 * hands the value back to the caller.
 */
#include "platform/containers/lst.h"

#include <cstdlib>

namespace {

lst_body *BodyOf(const lst_list *list) {
  return static_cast<lst_body *>(list->value);
}

// Unlinks |element| of |list| and updates first, last and count; the element
// and its value stay the caller's.
void Unlink(lst_list *list, lst_element *element) {
  lst_body *body = BodyOf(list);
  if (element->prev != nullptr) {
    element->prev->next = element->next;
  } else {
    // With no previous element this was the first one, so the handle's next field skips past it.
    list->next = element->next;
  }
  if (element->next != nullptr) {
    element->next->prev = element->prev;
  } else {
    // With no next element this was the last one, so its predecessor becomes last; that is NULL
    // when the list is now empty.
    body->last = element->prev;
  }
  --body->count;
}

// Links |element| into |list| after |after| (the handle itself for the
// front) and updates last and count.
void LinkAfter(lst_list *list, lst_link *after, lst_element *element) {
  lst_body *body = BodyOf(list);
  element->next = after->next;
  // The handle is no element: the first element has no previous.
  element->prev = after == list ? nullptr : static_cast<lst_element *>(after);
  after->next = element;
  if (element->next != nullptr) {
    element->next->prev = element;
  } else {
    body->last = element;
  }
  ++body->count;
}

}  // namespace

lst_list *lst_create_destr(lst_destr_t destr) {
  auto *list = static_cast<lst_list *>(calloc(1, sizeof(lst_list)));
  auto *body = static_cast<lst_body *>(calloc(1, sizeof(lst_body)));
  // If either allocation fails, both are freed (free(NULL) does nothing) and no half-built list
  // escapes.
  if (list == nullptr || body == nullptr) {
    free(list);
    free(body);
    return nullptr;
  }
  body->destr = destr;
  list->value = body;
  return list;
}

lst_list *lst_create() {
  return lst_create_destr(nullptr);
}

lst_element *lst_create_element() {
  return static_cast<lst_element *>(calloc(1, sizeof(lst_element)));
}

lst_list *lst_insert(lst_list *list, void *value, int at_front) {
  lst_list *created = nullptr;
  if (list == nullptr) {
    created = lst_create();
    if (created == nullptr) {
      return nullptr;
    }
    list = created;
  }
  lst_element *element = lst_create_element();
  if (element == nullptr) {
    // created is NULL when the caller passed a list, so only a list made by this call is dropped
    // and the caller's list stays as it was.
    lst_destroy(created);
    return nullptr;
  }
  element->value = value;
  lst_element *last = BodyOf(list)->last;
  // An empty list has no last element, so appending links after the handle, exactly as prepending
  // does.
  LinkAfter(list, at_front || last == nullptr ? static_cast<lst_link *>(list) : last, element);
  return list;
}

lst_list *lst_prepend(lst_list *list, void *value) {
  return lst_insert(list, value, 1);
}

lst_list *lst_append(lst_list *list, void *value) {
  return lst_insert(list, value, 0);
}

lst_element *lst_next(const lst_link *node) {
  return node != nullptr ? node->next : nullptr;
}

lst_element *lst_last(const lst_list *list) {
  return list != nullptr ? BodyOf(list)->last : nullptr;
}

lst_element *lst_prev(const lst_element *element) {
  return element != nullptr ? element->prev : nullptr;
}

lst_link *lst_insert_after(lst_list *list, lst_link *after, void *value) {
  if (list == nullptr) {
    // This path returns the new list handle, not the new element.
    return lst_insert(nullptr, value, 0);
  }
  lst_element *element = lst_create_element();
  if (element == nullptr) {
    return nullptr;
  }
  lst_body *body = BodyOf(list);
  if (after == nullptr) {
    // A NULL after means the end of the list: after the last element, or after the handle when the
    // list is empty.
    after = body->last != nullptr ? static_cast<lst_link *>(body->last) : list;
  }
  element->value = value;
  LinkAfter(list, after, element);
  return element;
}

int lst_remove_end(lst_list *list, void **out_value, int first) {
  // An empty list returns 0 and leaves out_value untouched.
  if (list == nullptr || list->next == nullptr) {
    return 0;
  }
  lst_element *element = first ? list->next : BodyOf(list)->last;
  Unlink(list, element);
  if (out_value != nullptr) {
    *out_value = element->value;
  }
  free(element);
  return 1;
}

int lst_remove_first(lst_list *list, void **out_value) {
  return lst_remove_end(list, out_value, 1);
}

int lst_count(const lst_list *list) {
  return list != nullptr ? BodyOf(list)->count : 0;
}

int lst_remove_element(lst_list *list, lst_element *element) {
  if (list == nullptr || element == nullptr) {
    return -1;
  }
  Unlink(list, element);
  lst_body *body = BodyOf(list);
  // Unlike lst_remove_end, this runs the destructor, so the value is gone once this returns.
  if (body->destr != nullptr) {
    body->destr(element->value);
  }
  free(element);
  return 0;
}

void lst_destroy(lst_list *list) {
  if (list == nullptr) {
    return;
  }
  lst_body *body = BodyOf(list);
  lst_element *element = list->next;
  while (element != nullptr) {
    lst_element *next = element->next;
    if (body->destr != nullptr) {
      body->destr(element->value);
    }
    free(element);
    element = next;
  }
  free(body);
  free(list);
}
