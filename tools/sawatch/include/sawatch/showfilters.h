// "-f": the filters the daemon's filter database has loaded into the packet
// module, listed (filtered by rules, sorted by a counter or rate, cut to
// head or tail, in one of five views) or shown one by its dotted id, and
// optionally deleted (the daemon deletes only dynamic ones).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmdlink/protocol.h"
#include "sawatch/cli.h"
#include "sawatch/filter_fields.h"
#include "sawatch/filter_record.h"
#include "sawatch/monitor_requests.h"
#include "sawatch/tableview.h"

namespace MON {
namespace FiltDB {
// The view choice and the command of "-f" (the other listings have their own).
enum ViewMode_t { VIEW_COUNT = 0, VIEW_TABLE = 1, VIEW_DETAILS = 2, VIEW_LIST = 3, VIEW_LINE = 4 };
enum StateCmd_t { CMD_NONE = 0, CMD_DELETE = 1 };
}  // namespace FiltDB
}  // namespace MON

// One listed filter: its record (its item request's), its dotted id and its
// child filters in the order they were added.
struct CmdLineFilterData {
    const MON::FiltDB::container_t* record = nullptr;
    std::string id;
    std::vector<CmdLineFilterData*> children;

    // Appends this filter when it passed the rules, then each child's walk.
    void PutValid(std::vector<CmdLineFilterData*>& out);
    // Asks the daemon to delete the filter; adds one to deleted when it accepted.
    bool Delete(unsigned& deleted) const;
    void Print(ConsoleTableViewWrap& view) const;
    void PrintLine() const;
    void PrintInfo(ConsoleTableViewWrap& view) const;
    void PrintList(ConsoleListViewWrap& view) const;
};

namespace MON {
namespace FiltDB {
// Module 4 command 6 with the record's id; the bridge call's result.
bool RequestDeleteItem(const container_t& record);
bool RequestDeleteItem(container_t& record);
// The filter's value of a sortable field is less than the other's.
typedef bool (*orderOper_t)(const container_t& a, const container_t& b);
}  // namespace FiltDB
}  // namespace MON

class FiltersEnumerator
    : public MON::t_AreaListCommand<FiltersEnumerator, CmdLineFilterData, MON::FiltDB::container_t> {
public:
    static constexpr ModuleIdType kModule = bridge::module::Filters;
    static constexpr long kListCommand = 1;
    static constexpr long kItemCommand = 2;

    static void ClientGet(CommandStreamIn& in, MON::FiltDB::container_t& record) {
        MON::FiltDB::container_t::ClientGet(in, record);
    }

    CmdLineFilterData* itemAdd(MON::FiltDB::container_t& record) { return FiltDB_Item_Add(record); }
    bool itemDel(CmdLineFilterData*, MON::FiltDB::container_t&) { return false; }
    bool itemUpdate(CmdLineFilterData*, MON::FiltDB::container_t&) { return false; }

    // Numbers the filter below its listed parent, else at the top level.
    CmdLineFilterData* FiltDB_Item_Add(const MON::FiltDB::container_t& record);

    // Stores the comparison of a sortable field (case ignored); false for any other name.
    bool FiltDB_SortBy(const char* field, bool descending);
    // Every passing filter in the map's key order, each inserted by binary search.
    void FiltDB_SwapSortedItems(std::vector<CmdLineFilterData*>& out);
    unsigned count() {
        basekit::ObjectLevelLockable::Lock guard(lock);
        return static_cast<unsigned>(items.size());
    }

    MON::FiltDB::orderOper_t order = nullptr;
    bool descending = false;
    std::vector<CmdLineFilterData*> top;

private:
    std::vector<std::unique_ptr<CmdLineFilterData>> all_;
};

namespace MON {
// The handler of "-f".
void ShowFilters(cli::argsi_t words, cli::usage& usage);
// Returns false only when the rule words could not be built.
bool ShowFiltersTable(int, FiltDB::ViewMode_t view, const std::vector<const char*>& rules, unsigned delay,
                      const char* orderby, bool up, int tail, FiltDB::StateCmd_t cmd);
void ShowFilterDetails(int, const char* id, FiltDB::ViewMode_t view, unsigned delay, FiltDB::StateCmd_t cmd);
// The seam of the delay's one-second waits (tests count them instead).
void SetDelaySleep(void (*sleep_one_second)());
}  // namespace MON
