// Singly linked list of pointers. A list is its first node; the empty list is
// a null pointer. Operations that can change the first node return it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KivList {
  void* data;
  struct KivList* next;
} KivList;

typedef int (*KivCompareFunc)(const void* a, const void* b);

KivList* kivListAdd(KivList* list, void* data);
KivList* kivListAddAtEnd(KivList* list, void* data);
KivList* kivListAddAt(KivList* list, void* data, int pos);
void* kivListGetData(KivList* node);
KivList* kivListNext(KivList* node);
int kivListIsEmpty(KivList* list);
int kivListLength(KivList* list);
void kivListDelete(KivList* list, int freeData);
KivList* kivListRemoveNthWithFn(KivList* list, void* data, int n, KivCompareFunc compare, int freeData);
KivList* kivListRemoveNthString(KivList* list, const char* text, int n, int freeData);
KivList* kivListRemoveNth(KivList* list, void* data, int n, int freeData);
KivList* kivListRemove(KivList* list, void* data, int freeData);

#ifdef __cplusplus
}
#endif
