// The item list of an initialisation file.
#include "iniload/items.h"

#include <strings.h>

// Leaves the list first, so the neighbours keep no pointer to freed memory. An item in no list is
// left as it is.
TItem::~TItem() { Remove(); }

void TItem::setItem(const char* name, const char* value, int32_t newIndex) {
    if (name == nullptr || value == nullptr) return;
    name_ = name;
    value_ = value;
    index = newIndex;
}

// Blanks the item where it stands. It stays linked, so a walk can still step on from it.
void TItem::clean() {
    name_.clear();
    value_.clear();
    index = kItemConsumed;
}

// The list is a ring closed by its head, so inserting before the head puts an item last.
void TItem::Insert(TItem* before) {
    if (linked()) Remove();
    previous = before->previous;
    next = before;
    before->previous->next = this;
    before->previous = this;
    flags_ |= kLinked;
}

void TItem::Remove() {
    if (!linked()) return;
    previous->next = next;
    next->previous = previous;
    previous = next = this;
    flags_ &= ~kLinked;
}

void TItemList::append(TItem* item) {
    item->Insert(&head_);
    ++size_;
}

// An index of -1 matches any group, and a null name or value matches any text. Values compare
// exactly, names without regard to case, and the first match wins.
TItem* TItemList::search(const char* name, const char* value, int32_t index) const {
    for (TItem* item = first(); item != nullptr; item = next(item)) {
        if (index != -1 && item->index != index) continue;
        if (value != nullptr && item->value() != value) continue;
        if (name != nullptr && strcasecmp(item->getName(), name) != 0) continue;
        return item;
    }
    return nullptr;
}

int TItemList::count(const char* name, int32_t index) const {
    int n = 0;
    for (TItem* item = first(); item != nullptr; item = next(item))
        if ((index == -1 || item->index == index) && strcasecmp(item->getName(), name) == 0) ++n;
    return n;
}

void TItemList::replace_index(int32_t from, int32_t to) {
    for (TItem* item = first(); item != nullptr; item = next(item))
        if (item->index == from) item->index = to;
}

void TItemList::clear() {
    // Takes the first item afresh on each turn, since the previous one is already deleted.
    while (TItem* item = first()) {
        item->Remove();
        delete item;
    }
    size_ = 0;
}
