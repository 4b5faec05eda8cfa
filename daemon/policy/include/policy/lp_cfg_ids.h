// Policy object ids and the stores that hand them out.
//
// The rest of the daemon never keeps pointers into the policy: it keeps these
// ids and asks the active policy for the object each time. Ids continue from
// one policy to the next, so an id an old SA still holds never silently names
// a different rule of a newly activated policy.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

// One 32-bit id of one kind of policy object. The kinds do not mix (an
// IKE_RULE_ID never becomes a FILTER_ID without a cast), while each converts
// to and from its number, which is what logs, maps and the wire need.
template <class Kind>
struct lp_cfg_id_t {
    uint32_t value;
    constexpr lp_cfg_id_t(uint32_t v = 0) : value(v) {}
    constexpr operator uint32_t() const { return value; }
};

struct lp_cfg_ike_rule_kind;
struct lp_cfg_ipsec_rule_kind;
struct lp_cfg_filter_kind;
struct lp_cfg_eth_filter_kind;

typedef lp_cfg_id_t<lp_cfg_ike_rule_kind> IKE_RULE_ID;
typedef lp_cfg_id_t<lp_cfg_ipsec_rule_kind> IPSEC_RULE_ID;
typedef lp_cfg_id_t<lp_cfg_filter_kind> FILTER_ID;
typedef lp_cfg_id_t<lp_cfg_eth_filter_kind> ETH_FILTER_ID;

// No store ever hands out these values: the store ranges exclude them.
constexpr IKE_RULE_ID IKE_RULE_ID_INVALID{0};
constexpr IKE_RULE_ID IKE_RULE_ID_PMP{0xFFFFFFFFu};  // the management-protocol rule
constexpr IPSEC_RULE_ID IPSEC_RULE_ID_INVALID{0};
constexpr IPSEC_RULE_ID IPSEC_RULE_ID_PASS{1};  // a filter verdict, never a rule
constexpr IPSEC_RULE_ID IPSEC_RULE_ID_DROP{2};  // a filter verdict, never a rule
constexpr IPSEC_RULE_ID IPSEC_RULE_ID_PMP{0xFFFFFFFFu};
constexpr FILTER_ID FILTER_ID_INVALID{0};
constexpr ETH_FILTER_ID ETH_FILTER_ID_INVALID{0};

// An id-indexed store of heap objects of one policy type T, each carrying its
// own id in T::id. The objects occupy the ids from first_id on, consecutive
// in the cyclic sequence min_id..max_id, min_id..; next_id follows the last.
// Finding an object is an index computation, since the IKE engine, the SA
// database and the filter loader resolve ids on every negotiation and event.
//
// The store owns its objects. It has no lock of its own: the active policy's
// stores are used under the policy lock, a parsed policy's by its parser only.
template <class T>
class CfgObjStorage {
public:
    CfgObjStorage(uint32_t min, uint32_t max) : min_id(min), max_id(max), first_id(min), next_id(min) {}
    ~CfgObjStorage() { deleteAll(); }
    CfgObjStorage(const CfgObjStorage&) = delete;
    CfgObjStorage& operator=(const CfgObjStorage&) = delete;

    // Appends the object with id next_id. False (nothing changed) when every
    // id of the range is taken.
    [[nodiscard]] bool append(T* object) {
        if (full()) return false;
        objects.push_back(object);
        object->id = next_id;
        next_id = next_id == max_id ? min_id : next_id + 1;
        return true;
    }

    // Takes the last object out (the caller owns it) and gives its id back.
    T* remove_last() {
        if (objects.empty()) return nullptr;
        T* object = objects.back();
        objects.pop_back();
        next_id = next_id == min_id ? max_id : next_id - 1;
        return object;
    }

    // Puts the object first, with the id before first_id.
    [[nodiscard]] bool prepend(T* object) {
        if (full()) return false;
        first_id = first_id == min_id ? max_id : first_id - 1;
        objects.insert(objects.begin(), object);
        object->id = first_id;
        return true;
    }

    // The object with this id, or none.
    T* find(uint32_t id) const {
        if (objects.empty()) return nullptr;
        size_t slot;
        if (first_id < next_id) {
            if (id < first_id || id >= next_id) return nullptr;
            slot = id - first_id;
        } else if (id >= min_id && id < next_id) {
            slot = static_cast<size_t>(max_id - first_id) + 1 + (id - min_id);
        } else {
            if (id < first_id || id > max_id) return nullptr;
            slot = id - first_id;
        }
        // The wrapped computation must land inside the vector; a store whose
        // numbers were set by hand inconsistently gives none, never a stray read.
        return slot < objects.size() ? objects[slot] : nullptr;
    }

    // Deletes every object; the numbering goes on where it stood.
    void Clear() {
        deleteAll();
        objects.clear();
        first_id = next_id;
    }

    size_t size() const { return objects.size(); }
    bool empty() const { return objects.empty(); }

    // The number of ids the range holds, 2^32 for the full range.
    uint64_t range_size() const { return static_cast<uint64_t>(max_id) - min_id + 1; }

    uint32_t min_id;
    uint32_t max_id;
    uint32_t first_id;
    uint32_t next_id;
    std::vector<T*> objects;

private:
    bool full() const { return objects.size() >= range_size(); }
    void deleteAll() {
        for (T* object : objects) delete object;
    }
};
