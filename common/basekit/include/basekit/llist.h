// An intrusive circular doubly linked list with a count. Each node names the
// object that owns it; a node whose next is null is in no list. The list
// never allocates and never owns its objects: callers keep nodes alive while
// they are linked and guard the list with their own lock.
#pragma once

#include <stddef.h>

namespace basekit {

template <class T>
struct llist_node_t {
    llist_node_t* next = nullptr;
    llist_node_t* prev = nullptr;
    T* owner = nullptr;
    bool linked() const { return next != nullptr; }
};

template <class T>
class llist_t {
public:
    typedef llist_node_t<T> node_t;

    llist_t() { head_.next = head_.prev = &head_; }
    llist_t(const llist_t&) = delete;
    llist_t& operator=(const llist_t&) = delete;

    bool empty() const { return count_ == 0; }
    size_t count() const { return count_; }
    // The first and the last node, null when the list is empty.
    node_t* first() const { return count_ != 0 ? head_.next : nullptr; }
    node_t* last() const { return count_ != 0 ? head_.prev : nullptr; }
    // The node after n, null at the end.
    node_t* after(const node_t* n) const { return n->next != &head_ ? n->next : nullptr; }

    void push_back(node_t* n) { insert(head_.prev, n); }
    void push_front(node_t* n) { insert(&head_, n); }
    // Unlinks n (which must be in this list); its next becomes null.
    void remove(node_t* n) {
        n->prev->next = n->next;
        n->next->prev = n->prev;
        n->next = n->prev = nullptr;
        --count_;
    }
    // Takes the first node off, null when empty.
    node_t* pop_front() {
        node_t* n = first();
        if (n != nullptr) remove(n);
        return n;
    }
    // Moves every node of other to the end of this list, in order.
    void splice_back(llist_t& other) {
        while (node_t* n = other.pop_front()) push_back(n);
    }

private:
    void insert(node_t* at, node_t* n) {
        n->prev = at;
        n->next = at->next;
        at->next->prev = n;
        at->next = n;
        ++count_;
    }

    node_t head_;
    size_t count_ = 0;
};

}  // namespace basekit
