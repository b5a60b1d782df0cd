// An ordered list of untyped pointers, compared by identity only. The list
// never owns, frees or reference-counts what its items point to. Not
// synchronised: the holder guards it.
#pragma once

#include "platform/win_types.h"

class PointerList {
 public:
  struct Node {
    Node* previous;
    Node* next;
    void* item;
  };

  PointerList() = default;
  ~PointerList() { Clear(); }
  PointerList(const PointerList&) = delete;
  PointerList& operator=(const PointerList&) = delete;

  // Links a new node holding `item` after the tail and returns it; null (and
  // the list unchanged) when the node cannot be allocated.
  Node* Append(void* item);
  // Appends every item of `other`, head first. Stops at the first failed
  // Append and returns false; the items appended before it stay.
  bool AppendAll(const PointerList& other);
  // Unlinks and frees the tail node; false when the list is empty.
  bool RemoveTail();
  // The first node, from the head, that holds `item`, or null.
  Node* FindNode(const void* item) const;
  Node* FirstNode() const { return head; }
  // The item of *cursor, moving *cursor on to the next node; null once the
  // cursor is null.
  static void* NextItem(Node*& cursor);
  static void* ItemAt(const Node* node) { return node != nullptr ? node->item : nullptr; }
  // Frees every node, from the head.
  void Clear();

  LONG Count() const { return count; }

 private:
  Node* head = nullptr;
  Node* tail = nullptr;
  LONG count = 0;
};
