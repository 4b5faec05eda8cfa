// The OID map: one row per published object (its identifier, the value type
// of the answer, the bridge module and command that fetch it), the ordered
// map of rows with the lookup that GET and GETNEXT rest on, and the table of
// the 209 objects under the maker's enterprise root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "cmdlink/protocol.h"
#include "snmp/snmputil.h"

// One object: its identifier (the arcs of the base), how the reply is decoded
// (a kind code of snmpdata.h), and where the value comes from. A row whose
// last arc is not 0 is a table column (table flag 1); a scalar instance x.0,
// or a row without arcs, has table flag 0.
class TMapString : public TIDnotion {
public:
    // Parses text with ParseIDNotion (its status is not looked at).
    TMapString(const std::string& text, unsigned valueType, ModuleIdType module, long command);
    ~TMapString() override = default;

    // Appends the arcs of a dotted decimal text to oid (arcs already there stay
    // in front). Each token reads as strtol base 10 reads it, taken as an
    // unsigned 32-bit arc. 0, or 9 when the text ends in dots with no arc after
    // them (the arcs read up to there stay appended).
    [[nodiscard]] static int ParseIDNotion(const std::string& text, TIDnotion& oid);

    // True when this row's identifier is a prefix of oid or equal to it.
    bool IsBaseEq(const TIDnotion& oid) const;

    uint32_t valueType() const { return valueType_; }
    ModuleIdType module() const { return module_; }
    long command() const { return command_; }
    uint32_t tableFlag() const { return tableFlag_; }
    bool isColumn() const { return tableFlag_ != 0; }

private:
    uint32_t valueType_;
    ModuleIdType module_;
    long command_;
    uint32_t tableFlag_;
};

// The rows ordered by identifier; the map owns them.
class TMapTbl {
public:
    // Each row is stored under a copy of its own identifier.
    typedef std::map<TIDnotion, std::unique_ptr<TMapString>> TMAPStrings;

    TMapTbl() = default;
    TMapTbl(const TMapTbl&) = delete;
    TMapTbl& operator=(const TMapTbl&) = delete;
    virtual ~TMapTbl() = default;

    // Stores row under its identifier and takes it; a row already stored under
    // that identifier is replaced (and deleted). A null row is ignored.
    void AddNewMAPString(std::unique_ptr<TMapString> row);

    // The row with the greatest identifier not greater than oid; end() when the
    // map is empty or oid sorts before every row.
    TMAPStrings::const_iterator GetStringIter(const TIDnotion& oid) const;

    const TMAPStrings& rows() const { return rows_; }
    TMAPStrings::const_iterator begin() const { return rows_.begin(); }
    TMAPStrings::const_iterator end() const { return rows_.end(); }
    size_t size() const { return rows_.size(); }

private:
    TMAPStrings rows_;
};

namespace mibtable {
// The number of published objects.
constexpr size_t kObjectCount = 209;

// The root of every published identifier: 1.3.6.1.4.1 and the maker's
// enterprise number (the one the event log's traps carry).
TIDnotion Root();
// The root in dotted form, "1.3.6.1.4.1.<enterprise>".
std::string RootText();

// Adds the rows of every published object to map (their full identifiers,
// the root's arcs first).
void AddObjectRows(TMapTbl& map);
}  // namespace mibtable
