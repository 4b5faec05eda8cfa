// The two request kinds every list view uses: the list request of an area,
// which learns the ids created and deleted since its previous reply and makes
// one item request per new id, and the item request, which reads and decodes
// one record and applies the view's rules to it.
//
// An area's list class L derives from t_AreaListCommand<L, D, C> and supplies:
//   static constexpr ModuleIdType kModule; static constexpr long kListCommand, kItemCommand;
//   static void ClientGet(CommandStreamIn& in, C& record);   // may throw CommandStreamError
//   D* itemAdd(C&); bool itemDel(D*, C&); bool itemUpdate(D*, C&);   // its area-named slots
// D is the view's item, C the record (a container_header_t first).
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "cmdlink/stream.h"
#include "sawatch/monitor_rules.h"
#include "sawatch/monitor_sync.h"

namespace MON {

// The header every area record begins with.
template <class Id>
struct container_header_t {
    typedef Id id_type;
    uint8_t valid = 1;     // passes the view's rules
    uint8_t missing = 0;   // gone, or its last item request failed
    uint32_t updates = 0;  // decodes so far (0: the next request asks for the whole record)
    Id id{};

    // Called by a decoder when it has read a whole record; a wrap to 0 becomes 1.
    void countDecode() {
        if (++updates == 0) updates = 1;
    }
};

// Ids on the wire: their raw bytes in host order. Areas with an id of their
// own overload both for it in the id type's namespace (found there by lookup
// at instantiation).
template <class Id, std::enable_if_t<std::is_integral<Id>::value, int> = 0>
void readId(CommandStreamIn& in, Id& id) {
    in >> id;
}
template <class Id, std::enable_if_t<std::is_integral<Id>::value, int> = 0>
void writeId(std::string& out, const Id& id) {
    out.append(reinterpret_cast<const char*>(&id), sizeof id);
}

template <class L, class D, class C>
class t_UpdateItemCommand;

template <class L, class D, class C>
class t_UpdateListCommand : public AsyncCommand_t, public synchronizable_t {
public:
    typedef typename C::id_type id_type;
    typedef t_UpdateItemCommand<L, D, C> item_type;

    // Places itself in its own queue.
    t_UpdateListCommand() {
        link.data = this;
        queue.append(&link);
    }
    // Destroys every item request with its record.
    ~t_UpdateListCommand() override {
        for (auto& item : items) delete item.second;
        items.clear();
        link.unlink();
    }

    bool commandDone(unsigned&) override { return true; }
    bool isAlive() override { return true; }

    bool parseResp(bool ok, const std::string& reply) override;

    request_link_t link;
    std::vector<id_type> ids;
    std::vector<id_type> deletedIds;
    std::map<id_type, item_type*> items;

private:
    static void readIds(CommandStreamIn& in, std::vector<id_type>& out) {
        uint32_t count;
        in >> count;
        // An id takes at least its wire size: a string id only its length word.
        if (count > in.remaining() / cmdlink_detail::MinWireSize<id_type>::value) throw CommandStreamError();
        out.resize(count);
        for (id_type& id : out) readId(in, id);
    }
};

template <class L, class D, class C>
class t_UpdateItemCommand : public AsyncCommand_t {
public:
    t_UpdateItemCommand(L* owner_, const typename C::id_type& id) : owner(owner_), record(new C) {
        link.data = this;
        record->id = id;
    }
    ~t_UpdateItemCommand() override {
        link.unlink();
        delete record;
    }

    void formCmd(ModuleIdType& module, long& command, std::string& payload) override {
        module = L::kModule;
        command = L::kItemCommand;
        writeId(payload, record->id);
        const uint32_t updates = record->updates;
        payload.append(reinterpret_cast<const char*>(&updates), sizeof updates);
    }

    bool parseResp(bool ok, const std::string& reply) override {
        record->missing = ok ? 0 : 1;
        if (!ok) return true;
        if (reply.empty()) return false;  // no record ready yet: asked again next pass
        CommandStreamIn in(reply);
        L::ClientGet(in, *record);
        owner->validateItem(*this);
        return true;
    }

    bool isAlive() override {
        if (record->missing == 0) return true;
        if (view != nullptr && !owner->itemDel(view, *record)) return true;
        view = nullptr;
        basekit::ObjectLevelLockable::Lock guard(owner->lock);
        owner->items.erase(record->id);
        return false;
    }

    bool commandDone(unsigned& budget) override {
        if (view == nullptr) {
            view = owner->itemAdd(*record);
            return true;
        }
        if (budget == 0) return false;
        if (owner->itemUpdate(view, *record)) --budget;
        return true;
    }

    request_link_t link;
    L* owner;
    D* view = nullptr;
    C* record;
};

template <class L, class D, class C>
bool t_UpdateListCommand<L, D, C>::parseResp(bool ok, const std::string& reply) {
    if (!ok) return false;
    CommandStreamIn in(reply);
    readIds(in, ids);
    deletedIds.clear();
    if (in.remaining() != 0) readIds(in, deletedIds);
    basekit::ObjectLevelLockable::Lock guard(lock);
    for (const id_type& id : deletedIds) {
        auto found = items.find(id);
        if (found != items.end()) found->second->record->missing = 1;
    }
    deletedIds.clear();
    for (const id_type& id : ids) {
        auto found = items.find(id);
        if (found != items.end()) {
            // Made again, or known: read again in full.
            found->second->record->updates = 0;
            found->second->record->missing = 0;
            continue;
        }
        item_type* item = new item_type(static_cast<L*>(this), id);
        items.emplace(id, item);
        queue.append(&item->link);
    }
    ids.clear();
    return true;
}

// An area's list class: the list request with the view's rule list.
template <class L, class D, class C>
class t_AreaListCommand : public t_UpdateListCommand<L, D, C> {
public:
    typedef typename t_Validators<C>::list_t rules_type;

    // Installs rules by swapping them with the current ones.
    void setValidators(rules_type& rules) {
        basekit::ObjectLevelLockable::Lock guard(validatorsLock);
        validators.swap(rules);
    }
    // Sets the record's valid flag from the rule list.
    void validateItem(t_UpdateItemCommand<L, D, C>& item) {
        basekit::ObjectLevelLockable::Lock guard(validatorsLock);
        item.record->valid = evaluateRules<C>(validators, *item.record) ? 1 : 0;
    }

    void formCmd(ModuleIdType& module, long& command, std::string&) override {
        module = L::kModule;
        command = L::kListCommand;
    }

    basekit::ObjectLevelLockable validatorsLock;
    rules_type validators;
};

}  // namespace MON
