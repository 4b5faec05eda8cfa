// A list parameter: owned elements of one class, each built with its fixed
// element name (INTERFACE groups, MULTICAST_ADDR texts).
#pragma once

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "settingstore/param.h"

namespace LPARAMS {
namespace Server {

template <class Element>
class ParamVector : public ParamGroup {
public:
    ParamVector(ParamGroup* owner, const char* name, Wire wire = Wire::Yes)
        : ParamGroup(owner, name, wire), elementName_(Element().name) {}
    ~ParamVector() override {
        for (Element* item : items) delete item;
    }

    int getTypeId() const override { return 8; }

    bool save(std::ostream& out, int indent) override {
        Lock guard(*this);
        const std::string pad(static_cast<size_t>(indent) * 4, ' ');
        out << pad << '/' << name << "=\n";
        for (Element* item : items) item->save(out, indent + 1);
        out << pad << "end=\n";
        return true;
    }

    bool write(CommandStreamOut& out) override {
        Lock guard(*this);
        out << static_cast<uint32_t>(items.size());
        for (Element* item : items) item->write(out);
        return true;
    }

    bool read(CommandStreamIn& in) override {
        Lock guard(*this);
        clearItems();
        // Every element takes at least one byte, so a count beyond the rest of
        // the payload is corrupt; refuse it before building anything.
        const uint32_t count = in.readCount<uint8_t>(sizeof(Element) + sizeof(Element*));
        for (uint32_t i = 0; i < count; ++i) {
            Element* item = new Element();
            items.push_back(item);
            if (!item->read(in)) return false;
        }
        return true;
    }

    // An element name adds a new default element; any other name is unknown.
    Param* getParam(const std::string& requested) override {
        if (requested != elementName_) return nullptr;
        Element* item = new Element();
        items.push_back(item);
        return item;
    }

    std::unique_ptr<ParamGroup> newBlank() const override {
        return std::unique_ptr<ParamGroup>(new ParamVector<Element>(nullptr, name));
    }

    bool acceptWireValues() override;

    void clearItems() {
        for (Element* item : items) delete item;
        items.clear();
    }

    std::vector<Element*> items;

private:
    const char* elementName_;  // a static text, as every parameter name
};

template <class Element>
bool ParamVector<Element>::acceptWireValues() {
    Lock guard(*this);
    for (Element* item : items)
        if (!acceptWireValue(*item)) return false;
    return true;
}

// The list functions do not lock: the caller holds the list's lock.
template <class Element>
Element* listAdd(ParamVector<Element>& list) {
    Element* item = new Element();
    list.items.push_back(item);
    return item;
}

template <class Element>
void listDel(ParamVector<Element>& list, Element* item) {
    if (item == nullptr) return;
    list.items.erase(std::remove(list.items.begin(), list.items.end(), item), list.items.end());
    delete item;
}

template <class Element>
void listClear(ParamVector<Element>& list) {
    list.clearItems();
}

}  // namespace Server
}  // namespace LPARAMS
