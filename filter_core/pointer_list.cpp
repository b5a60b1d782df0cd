/*
 * Keeps a doubly linked list in order of appending, duplicates included. Head and tail are both
 * null in an empty list and both set otherwise, and count changes together with the links. Single
 * nodes leave only from the tail, which lets a caller undo its latest appends.
 */
#include "filter_core/pointer_list.h"

#include <new>

PointerList::Node* PointerList::Append(void* item) {
  Node* node = new (std::nothrow) Node{tail, nullptr, item};
  if (node == nullptr) return nullptr;
  if (tail != nullptr) {
    tail->next = node;
  } else {
    head = node;
  }
  tail = node;
  ++count;
  return node;
}

bool PointerList::AppendAll(const PointerList& other) {
  // `other` must be a different list, or the walk would keep reaching the nodes it has just added.
  for (Node* cursor = other.head; cursor != nullptr; cursor = cursor->next) {
    if (Append(cursor->item) == nullptr) return false;
  }
  return true;
}

bool PointerList::RemoveTail() {
  if (tail == nullptr) return false;
  Node* const old = tail;
  tail = old->previous;
  if (tail != nullptr) {
    tail->next = nullptr;
  } else {
    // The only node is going, so head must not keep pointing to it.
    head = nullptr;
  }
  --count;
  delete old;
  return true;
}

PointerList::Node* PointerList::FindNode(const void* item) const {
  for (Node* cursor = head; cursor != nullptr; cursor = cursor->next) {
    if (cursor->item == item) return cursor;
  }
  return nullptr;
}

void* PointerList::NextItem(Node*& cursor) {
  if (cursor == nullptr) return nullptr;
  void* const item = cursor->item;
  cursor = cursor->next;
  return item;
}

void PointerList::Clear() {
  while (head != nullptr) {
    Node* const next = head->next;
    delete head;
    head = next;
  }
  tail = nullptr;
  count = 0;
}
