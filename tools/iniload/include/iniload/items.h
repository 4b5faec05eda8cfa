// The items of an initialisation file: name=value pairs and section heads as
// nodes of an intrusive circular list, each carrying the number of the
// section (or, once an action numbered them, the group) it belongs to.
#pragma once

#include <cstdint>
#include <string>

// An index that marks an item as consumed or excluded.
constexpr int32_t kItemConsumed = -1;

class TItem {
public:
    TItem() = default;
    // Unlinks itself first.
    ~TItem();
    TItem(const TItem&) = delete;
    TItem& operator=(const TItem&) = delete;

    // Copies both texts and sets the index; nothing when either is null.
    void setItem(const char* name, const char* value, int32_t index);
    // Drops both texts; the index becomes kItemConsumed.
    void clean();
    // Links this (unlinked) node before `next`; unlinks it from its list.
    void Insert(TItem* next);
    void Remove();

    const char* getName() const { return name_.c_str(); }
    // The name's storage: section actions shorten a grouped name in place.
    std::string& getNameBuf() { return name_; }
    const char* getValue() const { return value_.c_str(); }
    const std::string& value() const { return value_; }
    bool linked() const { return (flags_ & kLinked) != 0; }

    int32_t index = kItemConsumed;
    TItem* previous = this;
    TItem* next = this;

private:
    static constexpr uint32_t kLinked = 1;
    uint32_t flags_ = 0;
    std::string name_;
    std::string value_;
};

// A list of items headed by a sentinel; it owns its items.
class TItemList {
public:
    TItemList() = default;
    ~TItemList() { clear(); }
    TItemList(const TItemList&) = delete;
    TItemList& operator=(const TItemList&) = delete;

    // Links the item at the end; the list owns it from now on.
    void append(TItem* item);
    // The first item in file order whose index is `index` (any for -1),
    // whose value is `value` exactly (any for null) and whose name is `name`
    // ignoring case (any for null); null when there is none.
    TItem* search(const char* name, const char* value, int32_t index) const;
    // How many items match as in search.
    int count(const char* name, int32_t index) const;
    // Every item with index `from` gets index `to`.
    void replace_index(int32_t from, int32_t to);
    // Unlinks and deletes every item.
    void clear();

    // File-order walk: first() is null for an empty list, next() null after the last.
    TItem* first() const { return head_.next == &head_ ? nullptr : head_.next; }
    TItem* next(const TItem* item) const { return item->next == &head_ ? nullptr : item->next; }
    size_t size() const { return size_; }

private:
    mutable TItem head_;
    size_t size_ = 0;
};
