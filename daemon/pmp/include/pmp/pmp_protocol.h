// The management protocol's words as they travel inside IKE configuration
// payloads: the operation of a message and the attribute types that the
// engine's management query presents (the engine maps each to its private
// IKE attribute number). Numbers inside values are big-endian.
#pragma once

#include <stdint.h>

namespace PMP {

// The operation of a message: the configuration type of the payload.
enum operation_t : uint8_t {
    OP_NONE = 0,     // nothing received: the engine asks what to send first
    OP_REQUEST = 1,  // the agent's request
    OP_REPLY = 2,    // the gateway's answer to a request
    OP_SET = 3,      // a reply piece pushed to a version 2 agent
    OP_ACK = 4,      // a version 2 agent's acknowledgement of a piece
};

// Attribute types of the management query.
enum attribute_t : uint16_t {
    ATTR_LSP_BODY = 1,       // one piece of the reply body
    ATTR_LSP_BODY_LAST = 2,  // the last piece
    ATTR_LSP_POSITION = 3,   // 4 bytes: offset of the piece, or bytes held
    ATTR_LSP_HASH = 4,       // text: a policy digest; only '0's means none
    ATTR_LSP_CODE = 5,       // 2 bytes: the agent's status for its last result
    ATTR_LSP_MESSAGE = 6,    // text: the agent's message for that status
    ATTR_STATUS = 7,         // bytes
    ATTR_JK_COOKIE = 8,      // text: the relay's session cookie
    ATTR_PMP_VERSION = 9,    // 2 bytes: protocol version
    ATTR_PMP_AGENT = 10,     // text: the agent software
    ATTR_JK_HEADER = 11,     // text "name=value", one header per attribute
};

// Protocol versions this agent offers.
enum : uint16_t { PMP_VERSION_3 = 3, PMP_VERSION_4 = 4 };

// The query kind that every management handler reports with `done`.
enum : uint16_t { PMP_QUERY_KIND = 8 };

}  // namespace PMP
