// Management attributes as the IKE management tests compare them: a type
// and its bytes, read from a query's received attributes and added to the
// message it forms.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ike/ike_query.h"
#include "ike_fakes.h"

namespace ikt {

struct PmpAttr {
    uint16_t type;
    Bytes value;
    bool operator==(const PmpAttr& o) const { return type == o.type && value == o.value; }
};
inline std::ostream& operator<<(std::ostream& os, const PmpAttr& a) {
    return os << a.type << ":" << toHex(a.value.data(), a.value.size());
}
inline PmpAttr pmpText(uint16_t type, const std::string& v) { return {type, Bytes(v.begin(), v.end())}; }
// PMP.Version (type 9), two bytes big-endian.
inline PmpAttr pmpVersion(uint16_t v) { return {9, {(uint8_t)(v >> 8), (uint8_t)v}}; }

// The query's received attributes, in order; none may stand past the count.
inline std::vector<PmpAttr> receivedOf(IkeQuery& q) {
    std::vector<PmpAttr> out;
    const unsigned n = q.numParams(IKE_QP_CFG_ATTRIBUTES);
    for (unsigned i = 0; i < n; ++i) {
        const auto* e = static_cast<const IkeDataPtr*>(q.getParam(IKE_QP_CFG_ATTRIBUTES, i));
        if (e == nullptr) break;
        out.push_back({e->type, Bytes(e->data, e->data + e->length)});
    }
    if (q.getParam(IKE_QP_CFG_ATTRIBUTES, n) != nullptr) ADD_FAILURE() << "an attribute past the end";
    return out;
}
// Adds the attribute to the message the query forms; false when refused.
inline bool addTo(IkeQuery& q, const PmpAttr& a) {
    return q.addParam(IKE_QP_CFG_ATTRIBUTES, a.type, a.value.data(), (uint32_t)a.value.size());
}

}  // namespace ikt
