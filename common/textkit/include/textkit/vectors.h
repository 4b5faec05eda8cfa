// Vectors of plain values and of owned pointers, and single-buffer owners.
// Growth is by need (Bag::getOptimalSize counted in elements), not by doubling.
#pragma once

#include <string.h>

#include "textkit/bag.h"

template <class T>
class SimpleVector {
public:
    SimpleVector() = default;
    SimpleVector(const SimpleVector&) = delete;
    SimpleVector& operator=(const SimpleVector&) = delete;
    ~SimpleVector() { delete[] items_; }

    void expand(int n) {
        if (capacity_ >= n) return;
        int capacity = Bag::getOptimalSize(n);
        T* items = new T[capacity];
        for (int i = 0; i < count_; ++i) items[i] = items_[i];
        delete[] items_;
        items_ = items;
        capacity_ = capacity;
    }
    int append(T item) {
        expand(count_ + 1);
        items_[count_] = item;
        return ++count_;
    }
    T* appendPtr(int n) {
        expand(count_ + n);
        T* first = items_ + count_;
        count_ += n;
        return first;
    }
    void insert(int pos, T item) {
        if (pos < 0 || pos > count_) return;
        expand(count_ + 1);
        for (int i = count_; i > pos; --i) items_[i] = items_[i - 1];
        items_[pos] = item;
        ++count_;
    }
    void removeRange(int from, int to) {
        if (to > count_) to = count_;
        if (from < 0 || from >= count_ || from >= to) return;
        for (int i = to; i < count_; ++i) items_[from + i - to] = items_[i];
        count_ -= to - from;
    }
    void removeAll() {
        delete[] items_;
        items_ = nullptr;
        count_ = capacity_ = 0;
    }

    int count() const { return count_; }
    int capacity() const { return capacity_; }
    T* items() { return items_; }
    const T* items() const { return items_; }
    T& operator[](int i) { return items_[i]; }
    const T& operator[](int i) const { return items_[i]; }

protected:
    T* items_ = nullptr;
    int count_ = 0;
    int capacity_ = 0;
};

// Elements are new[] arrays owned by the vector.
template <class T>
class ArrayVector : public SimpleVector<T*> {
public:
    ArrayVector() = default;
    ~ArrayVector() { removeAll(); }
    void removeAll() {
        for (int i = 0; i < this->count_; ++i) delete[] this->items_[i];
        SimpleVector<T*>::removeAll();
    }
};

// A list of owned NUL-terminated strings.
template <class C>
class StringVector : public ArrayVector<C> {
public:
    int appendCopy(const C* text) {
        int n = 0;
        if (text != nullptr)
            while (text[n] != 0) ++n;
        C* copy = new C[n + 1];
        for (int i = 0; i < n; ++i) copy[i] = text[i];
        copy[n] = 0;
        return this->append(copy);
    }
};

// Elements are objects owned by the vector and deleted through their virtual destructor.
template <class T>
class ObjectVector : public SimpleVector<T*> {
public:
    ObjectVector() = default;
    ~ObjectVector() { removeAll(); }
    void remove(int index) {
        if (index < 0 || index >= this->count_) return;
        delete this->items_[index];
        this->removeRange(index, index + 1);
    }
    void removeAll() {
        for (int i = 0; i < this->count_; ++i) delete this->items_[i];
        SimpleVector<T*>::removeAll();
    }
    void moveAllTo(ObjectVector<T>& other) {
        if (&other == this || this->count_ == 0) return;
        T** target = other.appendPtr(this->count_);
        for (int i = 0; i < this->count_; ++i) target[i] = this->items_[i];
        SimpleVector<T*>::removeAll();
    }
};

// Owns one new[] array.
template <class T>
class ArrayHolder {
public:
    ArrayHolder() = default;
    explicit ArrayHolder(T* items) : items_(items) {}
    ArrayHolder(const ArrayHolder&) = delete;
    ArrayHolder& operator=(const ArrayHolder&) = delete;
    ~ArrayHolder() { delete[] items_; }
    void reset(T* items = nullptr) {
        if (items != items_) delete[] items_;
        items_ = items;
    }
    T* release() {
        T* items = items_;
        items_ = nullptr;
        return items;
    }
    T* get() const { return items_; }
    T& operator[](int i) const { return items_[i]; }

private:
    T* items_ = nullptr;
};

// Owns one new[] byte buffer.
class BufHolder : public ArrayHolder<char> {
public:
    BufHolder() = default;
    explicit BufHolder(int size) : ArrayHolder<char>(new char[size > 0 ? size : 1]) {}
};
