// The module 5 payloads that carry fields. The first byte picks the decoder;
// what a decoder accepts must keep its checks and survive its wire form.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lsp/lsp_listener_wire.h"

// Turns one fuzz input into a decode, a check and a round trip, with abort() as the failure signal
// libFuzzer reports. The first byte modulo 3 picks the settings or the activation decoder, and the
// rest is the payload. An accepted payload is encoded again and decoded into fresh variables,
// which must match.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without a selector byte, size - 1 below would wrap around.
    if (size == 0) return 0;
    const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            LSPcmd::LSPsettings_t s;
            s.path = "kept";
            if (!lsp_listener_decode_settings(in, s)) {
                if (s.path != "kept") abort();  // a refused payload leaves the record alone
                return 0;
            }
            if (s.pmp.timeout < 1 || s.ddp < 0 || s.ddp > 2 || s.ddp_loglevel < 0 || s.ddp_loglevel > 3 ||
                s.pmp.loglevel < 0 || s.pmp.loglevel > 3)
                abort();
            std::string again;
            CommandStreamOut(again) << s;
            LSPcmd::LSPsettings_t back;
            if (!lsp_listener_decode_settings(again, back) || back.path != s.path || back.pmp.servers != s.pmp.servers)
                abort();
            return 0;
        }
        default: {
            // A first byte of 5 gives 5 % 3 = 2, the form with a policy text; 4 gives 1, reason
            // only.
            const bool withText = data[0] % 3 == 2;
            std::string reason = "kept", text = "kept";
            if (!lsp_listener_decode_activation(in, withText, reason, text)) {
                if (reason != "kept" || text != "kept") abort();
                return 0;
            }
            // As text started as "kept", this also proves that the decoder emptied it.
            if (!withText && !text.empty()) abort();
            std::string again;
            CommandStreamOut out(again);
            out << reason;
            // An empty text is left out, so the second decode must yield empty from the reason
            // alone.
            if (!text.empty()) out << text;
            std::string r2, t2;
            if (!lsp_listener_decode_activation(again, withText, r2, t2) || r2 != reason || t2 != text) abort();
            return 0;
        }
    }
}
