// The handlers of the shipped command table. A row enters the table with the
// view that runs it; until then its handler stays empty and sawatch does not
// offer the command.
#include "sawatch/algproxy_view.h"
#include "sawatch/ikecfg_view.h"
#include "sawatch/monitor_main.h"
#include "sawatch/policyinfo.h"
#include "sawatch/rri_view.h"
#include "sawatch/showfilters.h"
#include "sawatch/showstates.h"
#include "sawatch/statistics_view.h"

namespace MON {

const MonitorHandlers& ShippedHandlers() {
    static const MonitorHandlers handlers = [] {
        MonitorHandlers h;
        h.showStats = ShowStatistics;
        h.showAlgProxy = ShowAlgProxy;
        h.showFilters = ShowFilters;
        h.showStates = ShowStates;
        h.setHaMode = SetHaModeCommand;
        h.policyInfo = PolicyInfo;
        h.policyDetails = PolicyInfoDetails;
        h.showIkeCfg = ShowIkeCfg;
        h.showRoutes = ShowRRI;
        return h;
    }();
    return handlers;
}

}  // namespace MON
