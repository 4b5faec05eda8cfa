// The IKE logger: variable arguments turned into typed attributes of one
// catalogue message.
#include "ike/ike_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "ike/ike_host.h"

namespace {
IkeLogger g_logger(0);
}  // namespace

IkeLogger* ikeLogger = &g_logger;

// Identity for log entries made with no SA or exchange at hand, such as a received message that
// fails its check.
const TLogIdent IkeLogger::lid = {{0}, {0}, -1, 0, 0};

void IkeLogBuffer::format(const char* fmt, ...) {
    // A buffer of level 0 returns before any formatting, so callers may describe things without
    // testing the level first.
    if (level_ == 0) return;
    char text[256];
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have had, not what it stored. A 300
    // character text is therefore appended as its first 255 characters, and a negative result
    // appends nothing.
    if (n > 0) text_.append(text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
}

TLogIdent ikeLogIdent(const uint8_t spi[8], uint32_t midNetworkOrder, uint16_t level, uint8_t kind, uint8_t role) {
    TLogIdent ident;
    memcpy(ident.value, spi, 8);
    // The four bytes are copied as they stand, so the caller must pass the message id already in
    // network order.
    memcpy(ident.message_id, &midNetworkOrder, 4);
    ident.level = (int16_t)level;
    ident.kind = kind;
    ident.role = role;
    return ident;
}

void IkeLogger::logEvent(const TLogIdent& ident, uint32_t types, unsigned id, ...) const {
    using attr = elog::message_t::attr_t;
    TLogMessage message((log_msg_id)id, ident);
    va_list args;
    va_start(args, id);
    // The list holds one type code per four bits, lowest first, and a zero code ends it, so one
    // call carries at most eight arguments. IKE_ARG_U32 | IKE_ARG_STR << 4 reads a uint32_t, then
    // a string. The codes must match the arguments in order and width, because va_arg cannot check
    // them.
    for (uint32_t list = types; (list & 0xF) != 0; list >>= 4) {
        switch (list & 0xF) {
            case IKE_ARG_U32: {
                const uint32_t v = va_arg(args, uint32_t);
                message.append_attr(attr::i32, &v, sizeof v);
                break;
            }
            case IKE_ARG_I32: {
                const int32_t v = va_arg(args, int32_t);
                message.append_attr(attr::u32, &v, sizeof v);
                break;
            }
            case IKE_ARG_U64: {
                const uint64_t v = va_arg(args, uint64_t);
                message.append_attr(attr::u64, &v, sizeof v);
                break;
            }
            case IKE_ARG_STR: {
                const char* text = va_arg(args, const char*);
                // A null string still adds an empty attribute, so the attributes after it keep
                // their places in the message.
                message.addStr(text != nullptr ? text : "");
                break;
            }
            case IKE_ARG_IKE_RULE: ikeHost().lpLogIkeRuleName(*va_arg(args, const IKE_RULE_ID*), message); break;
            case IKE_ARG_IPSEC_RULE: ikeHost().lpLogIPsecRuleName(*va_arg(args, const IPSEC_RULE_ID*), message); break;
            case IKE_ARG_FILTER: ikeHost().lpLogFilterName(*va_arg(args, const FILTER_ID*), message); break;
            default: break;  // codes 8 to 15 take nothing
        }
    }
    va_end(args);
}
