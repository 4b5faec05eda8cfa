// Event-log catalogue ids written by the policy store and requests.
#pragma once

enum : unsigned {
    LSP_MSG_CONFIGDB_MALFORMED = 659,  // "%s" index, "%s" kept copy, "%s" parser's text
};
