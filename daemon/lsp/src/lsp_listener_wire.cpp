#include "lsp/lsp_listener_wire.h"

namespace {
bool logLevel(int32_t level) { return level >= _LL_DISABLED && level <= _LL_VERBOSE; }
}  // namespace

bool lsp_listener_decode_settings(const std::string& in, LSPcmd::LSPsettings_t& settings) {
    LSPcmd::LSPsettings_t s;
    try {
        CommandStreamIn(in) >> s;
    } catch (const CommandStreamError&) {
        return false;
    }
    if (s.pmp.timeout < 1 || s.ddp < LSP_DDP_DROP_ALL || s.ddp > LSP_DDP_PASS_ALL || !logLevel(s.ddp_loglevel) ||
        !logLevel(s.pmp.loglevel))
        return false;
    settings = s;
    return true;
}

bool lsp_listener_decode_activation(const std::string& in, bool withText, std::string& reason, std::string& text) {
    std::string r, t;
    try {
        CommandStreamIn s(in);
        s >> r;
        if (withText && s.remaining() > 0) s >> t;
    } catch (const CommandStreamError&) {
        return false;
    }
    reason.swap(r);
    text.swap(t);
    return true;
}
