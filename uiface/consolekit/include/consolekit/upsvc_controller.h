// The console's client of the update service (bridge module 111), served by
// the update library the daemon links. The meanings of the values are the
// service's; the console fixes their order and widths.
#pragma once

#include <cstdint>
#include <string>

typedef uint32_t upd_status_t;
typedef uint32_t upd_event_t;

// The service's parameters: three 32-bit values, then seven texts, in this order.
struct Update_LParam_Struct {
    static constexpr int kValues = 3;
    static constexpr int kTexts = 7;
    uint32_t values[kValues] = {0, 0, 0};
    std::string texts[kTexts];

    template <class S>
    void sync(S& s) {
        for (uint32_t& value : values) s& value;
        for (std::string& text : texts) s& text;
    }
    bool operator==(const Update_LParam_Struct& other) const;
};

// Each operation is false without a session or when the command fails (what
// it fills left as it was); a reply shorter than its layout throws
// CommandStreamError.
class VpnUpsvcController {
public:
    enum Command : long { CmdGetStatus = 0, CmdSendEvent = 1, CmdGetParams = 2, CmdSetParams = 3 };

    static bool cmdGetStatus(upd_status_t& status);
    static bool cmdSendEvent(upd_event_t event);
    static bool cmdGetParams(Update_LParam_Struct& params);
    static bool cmdSetParams(const Update_LParam_Struct& params);
};
