#include "platform/containers/lst.h"

#include <cstdlib>

namespace {

lst_body *BodyOf(const lst_list *list) {
  return static_cast<lst_body *>(list->value);
}

}  // namespace

lst_list *lst_create_destr(lst_destr_t destr) {
  auto *list = static_cast<lst_list *>(calloc(1, sizeof(lst_list)));
  auto *body = static_cast<lst_body *>(calloc(1, sizeof(lst_body)));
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
    lst_destroy(created);
    return nullptr;
  }
  element->value = value;
  lst_body *body = BodyOf(list);
  if (list->next == nullptr) {
    list->next = element;
    body->last = element;
  } else if (at_front) {
    element->next = list->next;
    list->next->prev = element;
    list->next = element;
  } else {
    element->prev = body->last;
    body->last->next = element;
    body->last = element;
  }
  ++body->count;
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

int lst_remove_element(lst_list *list, lst_element *element) {
  if (list == nullptr || element == nullptr) {
    return -1;
  }
  lst_body *body = BodyOf(list);
  if (element->prev != nullptr) {
    element->prev->next = element->next;
  } else {
    list->next = element->next;
  }
  if (element->next != nullptr) {
    element->next->prev = element->prev;
  } else {
    body->last = element->prev;
  }
  --body->count;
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
