// The local parameter catalogue against its transcribed tables: every group's
// parameters in wire order with class, type id, default, range, value table,
// title and description; the value tables entry by entry; the wire sizes of
// new groups and the groups' constraints.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cmdlink/stream.h"
#include "consolekit/lparams_client.h"

namespace {

using namespace LPARAMS;
using namespace LPARAMS::Client;

enum Class { Bool, Port, UInt, UIntKb, Enum, StSt, Addr, Qcd, Vector };

struct Row {
    const char* key;
    Class cls;
    const char* def;  // the default as text: numbers in decimal, strings as they are
    long long min, max;
    const Variant* table;
    const char* title;
    const char* description;
};

const long long kMax32 = 4294967295LL;
const char* const kNone = "";

// One parameter as the table describes it, read from the object.
Row describe(const Param& p) {
    Row r{p.name(), Bool, "", 0, 0, nullptr, p.title(), p.description()};
    static std::vector<std::string> texts;  // keeps the default texts alive
    std::string def;
    if (auto* b = dynamic_cast<const BoolParam*>(&p)) {
        r.cls = Bool;
        def = b->defaultValue ? "true" : "false";
        EXPECT_EQ(b->value, b->defaultValue) << p.name();
    } else if (auto* port = dynamic_cast<const PortParam*>(&p)) {
        r.cls = Port;
        def = std::to_string(port->defaultValue);
        r.min = port->minimum;
        r.max = port->maximum;
        EXPECT_EQ(port->value, port->defaultValue) << p.name();
    } else if (auto* u = dynamic_cast<const UIntParam*>(&p)) {
        r.cls = u->kilobyte ? UIntKb : UInt;
        def = std::to_string(u->defaultValue);
        r.min = u->minimum;
        r.max = u->maximum;
        EXPECT_EQ(u->value, u->defaultValue) << p.name();
    } else if (auto* e = dynamic_cast<const EnumParam*>(&p)) {
        r.cls = Enum;
        def = std::to_string(e->defaultValue);
        r.table = e->variants;
        EXPECT_EQ(e->value, e->defaultValue) << p.name();
    } else if (auto* a = dynamic_cast<const AddrParam*>(&p)) {
        r.cls = Addr;
        def = a->defaultValue;
        EXPECT_EQ(a->value, a->defaultValue) << p.name();
    } else if (auto* s = dynamic_cast<const StStParam*>(&p)) {
        r.cls = StSt;
        def = s->defaultValue;
        EXPECT_EQ(s->value, s->defaultValue) << p.name();
    } else if (auto* q = dynamic_cast<const QcdSParam*>(&p)) {
        r.cls = Qcd;
        def = q->defaultValue;
        EXPECT_TRUE(q->value.empty() && q->secrets.empty()) << p.name();
    } else if (auto* v = dynamic_cast<const ParamVector<MULTICAST_ADDR>*>(&p)) {
        r.cls = Vector;
        EXPECT_TRUE(v->entries.empty());
    } else {
        ADD_FAILURE() << p.name() << ": a class outside the catalogue";
    }
    texts.push_back(def);
    r.def = texts.back().c_str();
    return r;
}

int typeIdOf(Class c) {
    switch (c) {
        case Bool: return 0;
        case Port: return 1;
        case UInt:
        case UIntKb: return 2;
        case Enum: return 4;
        case StSt: return 6;
        case Addr: return 3;
        case Qcd: return 10;
        case Vector: return 8;
    }
    return -1;
}

struct GroupCase {
    const char* name;
    std::unique_ptr<ParamGroup> (*make)();
    std::vector<Row> rows;
    size_t wireBytes;  // a new group's values
};

template <class G>
std::unique_ptr<ParamGroup> make() {
    return std::unique_ptr<ParamGroup>(new G);
}

const char* const kQcdHelp =
    "QCD Secret\nEnter value in hexadecimal format (from 8 to 20 bytes in length)\nEnter \"no\" to disable QCD\n"
    "Enter \"auto\" or leave blank to generate QCD secret automatically";
const char* const kAntiReplayHelp =
    "Set IPsec anti-replay window size, must be divisible by 32 and be the power of 2.\nIf set to 0 IPsec "
    "anti-replay service will be disabled.\nThis window limits how far out of order a packet can be, relative to "
    "the packet with the highest sequence number that has been authenticated so far.";

std::vector<GroupCase> catalogue() {
    const Variant* LL = LOG_LEVEL_VARIANTS;
    return {
        {"LOG",
         make<LOG>,
         {{"LOG_LEVEL", Enum, "1", 0, 0, LL, "Log Level", kNone},
          {"LOG_LEVEL_KERNEL", Enum, "1", 0, 0, LL, "Log Level kernel", kNone},
          {"FILELOG_ON", Bool, "true", 0, 0, nullptr, "File Log", kNone},
          {"MAX_LOG_SIZE", UIntKb, "104857600", 0, kMax32, nullptr, "Max Log Size", kNone},
          {"BACKUP_DEPTH", UInt, "10", 0, 1000, nullptr, "Backup Depth", kNone},
          {"SYSLOG_ON", Bool, "false", 0, 0, nullptr, "SysLog", kNone},
          {"ENCODING_FROM", Enum, "6", 0, 0, ENCODINGS_VARIANTS, "Encoding from", kNone},
          {"ENCODING_TO", Enum, "6", 0, 0, ENCODINGS_VARIANTS, "Encoding to", kNone},
          {"FACILITY", UInt, "0", 0, 7, nullptr, "Facility", kNone},
          {"LANGUAGE", Enum, "0", 0, 0, LOG_LANGUAGE_VARIANTS, "Language", kNone},
          {"WALL_ON", Bool, "true", 0, 0, nullptr, "Broadcast messages to terminals from tunneld", kNone},
          {"VERBOSE_MODE_ON", Bool, "false", 0, 0, nullptr, "Debug mode for application level", kNone},
          {"VERBOSE_MODE_ON_KERNEL", Bool, "false", 0, 0, nullptr, "Debug mode for kernel level", kNone},
          {"SYSLOG_SINGLELINE", Bool, "false", 0, 0, nullptr, "Remove new line symbols from messages", kNone}},
         38},
        {"ADMIN",
         make<ADMIN>,
         {{"SESSION_EXPTIME", UInt, "10", 0, 86400, nullptr, "expire time", kNone},
          {"LOGIN_ON_SAVE_TOKEN_PASSWORD", Bool, "true", 0, 0, nullptr,
           "Ask administrator password on token password saving", kNone},
          {"ADMIN_GROUP", StSt, "admin", 0, 0, nullptr, "Administrators group name", "Administrators group name"}},
         4 + 1 + 4 + 5},
        {"JK",
         make<JK>,
         {{"MANAGEMENT_PROTOCOL", Enum, "2", 0, 0, MANAGEMENT_PROTOCOL_VARIANTS, "Management protocol",
           "Management Server communication protocol"},
          {"HTTP_URI", StSt, "http://127.0.0.1:3118/distributor/", 0, 0, nullptr, "HTTP URI", "HTTP URI"},
          {"HTTP_TIMEOUT", UInt, "60", 0, kMax32, nullptr, "HTTP timeout",
           "Maximum time in seconds that you allow the http transfer operation to take. Zero - for infinit timeout"},
          {"MAX_REQUESTS_QUEUE", UInt, "128", 10, 1024, nullptr, "Max Request Queue", kNone},
          {"LOG_LEVEL", Enum, "1", 0, 0, LL, "Log Level", kNone}},
         4 + 4 + 34 + 4 + 4 + 4},
        {"INTERFACE",
         make<INTERFACE>,
         {{"REAL_NAME", StSt, "", 0, 0, nullptr, "Real name", kNone},
          {"PSEUDO_NAME", StSt, "", 0, 0, nullptr, "Alias", kNone},
          {"TYPE", Enum, "0", 0, 0, IF_TYPE_VARIANTS, "Interface type", "Interface type"}},
         12},
        {"HA",
         make<HA>,
         {{"ON_ACTIVATE_LSP", StSt, "", 0, 0, nullptr, "Command to execute after LSP activation",
           "System command to execute after LSP activation"},
          {"HA_MODE", Enum, "0", 0, 0, HA_MODE_VARIANTS, "Mode", kNone},
          {"KEY", StSt, "", 0, 0, nullptr, "Cluster Key", kNone},
          {"MULTICAST_GROUP", Addr, "234.56.78.90", 0, 0, nullptr, "Multicast group", kNone},
          {"MULTICAST_PORT", UInt, "35476", 0, 65535, nullptr, "Multicast port", kNone},
          {"MULTICAST_FILTER_LOGLEVEL", Enum, "1", 0, 0, LL, "Multicast filter log level", kNone},
          {"MULTICAST_ADDRS", Vector, "", 0, 0, nullptr, "Multicast interface",
           "Interface address or name from which the multicast packets will be sent"}},
         4 + 4 + 4 + 16 + 4 + 4 + 4},
        {"POLICY",
         make<POLICY>,
         {{"SYSTEM_LSP_SOURCE", Enum, "0", 0, 0, LSP_SOURCE_VARIANTS, "Source", kNone},
          {"SYSTEM_LSP_FROM_FILE", StSt, "", 0, 0, nullptr, "File", kNone},
          {"PMP_SERVERS", StSt, "", 0, 0, nullptr, "PMP Servers", kNone},
          {"PMP_LOGLEVEL", Enum, "1", 0, 0, LL, "Log Level", kNone},
          {"PMP_AUTH", Enum, "0", 0, 0, PMP_AUTH_VARIANTS, "PMP auth method", kNone},
          {"PMP_AUTH_MODE", Enum, "0", 0, 0, PMP_AUTH_MODE_VARIANTS, "PMP IKEv1 Mode", kNone},
          {"PMP_IDTYPE", Enum, "0", 0, 0, PMP_ID_TYPE_VARIANTS, "Preshared Key Id Type", kNone},
          {"PMP_IDDATA", StSt, "", 0, 0, nullptr, "Preshared Key Id Data", kNone},
          {"LOCAL_CERT_SUBJECT", StSt, "", 0, 0, nullptr, "Subject", kNone},
          {"PSK_NAME", StSt, "", 0, 0, nullptr, "Preshared Key Name", kNone},
          {"PMP_TIMEOUT", UInt, "10", 5, kMax32, nullptr, "Timeout", kNone},
          {"DDP_LOGLEVEL", Enum, "0", 0, 0, LL, "Log Level", kNone}},
         48},
        {"UPDATE",
         make<UPDATE>,
         {{"CHECK_UPDATE_INTERVAL", UInt, "1800", 0, kMax32, nullptr, "Check Interval", kNone},
          {"PATH", StSt, "", 0, 0, nullptr, "Path", kNone},
          {"AVAILABLE_UPDATE_VERSION", StSt, "", 0, 0, nullptr, "Available Update Version", kNone},
          {"DOWNLOADED_UPDATE_VERSION", StSt, "", 0, 0, nullptr, "Downloaded Update Version", kNone},
          {"UPDATE_VERSION", StSt, "", 0, 0, nullptr, "Update Version", kNone},
          {"SCHEDULE", StSt, "", 0, 0, nullptr, "Schedule", kNone},
          {"SETTING", Enum, "13", 0, 0, UPDATE_SETTING_VARIANTS, "Setting", kNone},
          {"URL", StSt, "", 0, 0, nullptr, "URL", kNone},
          {"MODE", Enum, "4", 0, 0, UPDATE_MODE_VARIANTS, "Mode", kNone},
          {"AVAILABLE_UPDATE_NAME", StSt, "", 0, 0, nullptr, "Available Update Name", kNone},
          {"DOWNLOAD_PATH", StSt, "", 0, 0, nullptr, "Download path", "Download path"},
          {"UPDATE_URI", StSt, "", 0, 0, nullptr, "Update URI", "Update URI"},
          {"VERIFY_DOWNLOADS", Bool, "true", 0, 0, nullptr, "Always verify downloaded files",
           "Always check hash from update.ini (fails if it does not contain hash) %else% Do verification only if "
           "update.ini contain hash"}},
         4 + 9 * 4 + 4 + 4 + 1},
        {"IKE",
         make<IKE>,
         {{"IKE1_STATUS", Enum, "2", 0, 0, IKE_STATUS_VARIANTS, "IKEv1", "IKEv1 Status"},
          {"IKE2_STATUS", Enum, "2", 0, 0, IKE_STATUS_VARIANTS, "IKEv2", "IKEv2 Status"},
          {"IKE_PORT", Port, "500", 1, 65535, nullptr, "IKE port", "IKE Port"},
          {"NATT_PORT", Port, "4500", 1, 65535, nullptr, "NAT-T port", "IKE Port for NAT Traversal"},
          {"EXCHANGE_TIMEOUT", UInt, "60", 5, 600, nullptr, "Time to complete exchange (sec)",
           "Time to complete exchange (5..600 sec)"},
          {"SHORT_EXCHANGE_TIMEOUT", UInt, "5", 3, 60, nullptr, "Shortened time to complete exchange",
           "Shortened time to complete exchange (3.. 60 sec)"},
          {"MAX_HALFOPEN", UInt, "2048", 0, 8192, nullptr, "Max half-open states",
           "Maximum number of unacknowledged IKE SA requests (0..8192)"},
          {"WNDSIZE_INITIATOR", UInt, "64", 1, 256, nullptr, "Initiate no more exchanges",
           "Initiator's Message ID window size (1..256)"},
          {"WNDSIZE_RESPONDER", UInt, "64", 1, 256, nullptr, "Respond to no more exchanges",
           "Responder's Message ID Window size (1..256)"},
          {"SERVERS_POLICY", Enum, "1", 0, 0, SERVERS_POLICY_VARIANTS, "Servers selecting policy",
           "Servers selecting policy"},
          {"NATT_POLICY", Enum, "1", 0, 0, NATT_POLICY_VARIANTS, "NAT traversal policy", "NAT Traversal policy"},
          {"ERRNTF_POLICY", Enum, "100", 0, 0, ERRNTF_POLICY_VARIANTS, "Sending unprotected error notifications",
           "Sending unprotected Error Notifications policy"},
          {"IKE1_FRAGM_ENABLED", Bool, "true", 0, 0, nullptr, "IKEv1 fragmentation", "IKEv1 Fragmentation Status"},
          {"IKE2_FRAGMENTATION", Enum, "1", 0, 0, IKE2_FRAGM_VARIANTS, "IKEv2 fragmentation",
           "IKEv2 Fragmentation Status"},
          {"IKE_LIFETIME_JITTER", Bool, "true", 0, 0, nullptr, "IKEv2 SA lifetime jitter",
           "Jitter IKEv2 SA Lifetime by random value"},
          {"IPSEC_LIFETIME_JITTER", Bool, "true", 0, 0, nullptr, "IKEv2 IPsec SA lifetime jitter",
           "Jitter IPsec SA Lifetime by random value"},
          {"QCD_SECRET", Qcd, "", 0, 0, nullptr, "QCD Secret", kQcdHelp},
          {"NATKA_INTERVAL", UInt, "20", 1, 60, nullptr, "NAT Keep-alive interval (sec)",
           "NAT keepalive messages interval (1..60 sec)"},
          {"IPSEC_PROV_TRAFFIC", UInt, "2048", 0, 16384, nullptr, "IPsec SA provision traffic (KB)",
           "IPsec SA provision traffic (0..16384 kB)"},
          {"IPSEC_DELAYED_DELETE_IN_SA", UInt, "5", 0, 60, nullptr, "IPsec SA removal delay (sec)",
           "IPsec SA removal delay (0..60 sec)"},
          {"IPSEC_ANTI_REPLAY_WINDOW", Enum, "64", 0, 0, ANTI_REPLAY_WINDOW_SIZE_VARIANTS,
           "IPsec SA anti-replay window", kAntiReplayHelp},
          {"IPSEC_TFC_PADDING", Enum, "0", 0, 0, TFC_PADDING_VARIANTS, "TFC Padding",
           "Traffic Flow Confidentiality Padding"},
          {"SAVE_SA_ON_RELOAD_LSP", Bool, "false", 0, 0, nullptr, "Save SAs on LSP reload", "Save SAs on LSP reload"},
          {"PERSISTENT_SA", Bool, "false", 0, 0, nullptr, "Initiate Persistent IPsec SAs on LSP reload",
           "After reload LSP initiate all IPsec SAs discribed in LSP"},
          {"IKECFG_MOST_UNUSED", Bool, "true", 0, 0, nullptr, "IKE-CFG most long unused address",
           "Allocate most long unused IKE-CFG address, if all addresses are occupied"},
          {"IKECFG_AUTO_ROUTE", Bool, "false", 0, 0, nullptr, "IKE-CFG auto route",
           "Add route entry when IKE-CFG address has been allocated"},
          {"RRI", Bool, "false", 0, 0, nullptr, "Reverse Route Injection", "Enable Reverse Route Injection (RRI)"},
          {"RRI_TABLE_ID", UInt, "111", 1, 255, nullptr, "Route Injection Table Id", "Route Injection Table Id"},
          {"CRL_PROCESSING", Enum, "0", 0, 0, CRL_PROC_VARIANTS, "CRL processing", "Enable CRL processing"}},
         2 * 4 + 2 * 2 + 5 * 4 + 3 * 4 + 1 + 4 + 2 + 4 + 3 * 4 + 2 * 4 + 5 + 4 + 4},
    };
}

TEST(LparamsCatalogue, EveryGroupHoldsItsParametersInWireOrderAsTabled) {
    const size_t counts[] = {14, 3, 5, 3, 7, 12, 13, 29};
    size_t at = 0;
    for (const GroupCase& c : catalogue()) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ParamGroup> group = c.make();
        EXPECT_STREQ(group->name(), c.name);
        ASSERT_EQ(group->params().size(), c.rows.size());
        EXPECT_EQ(c.rows.size(), counts[at++]);
        for (size_t i = 0; i < c.rows.size(); ++i) {
            const Row& want = c.rows[i];
            const Param& param = *group->params()[i];
            SCOPED_TRACE(want.key);
            const Row got = describe(param);
            EXPECT_STREQ(got.key, want.key);
            EXPECT_EQ(got.cls, want.cls);
            EXPECT_EQ(param.getTypeId(), typeIdOf(want.cls));
            EXPECT_STREQ(got.def, want.def);
            EXPECT_EQ(got.min, want.min);
            EXPECT_EQ(got.max, want.max);
            EXPECT_EQ(got.table, want.table);
            EXPECT_STREQ(got.title, want.title);
            EXPECT_STREQ(got.description, want.description);
        }
        EXPECT_EQ(group->find(c.rows.back().key), group->params().back());
        EXPECT_EQ(group->find("NO_SUCH_KEY"), nullptr);
        std::string wire;
        CommandStreamOut out(wire);
        group->save(out);
        EXPECT_EQ(wire.size(), c.wireBytes);
        EXPECT_TRUE(group->snapshot().empty());
    }
}

struct Entry {
    int32_t value;
    const char* title;
    const char* name;
};

struct TableCase {
    const char* name;
    const Variant* table;
    std::vector<Entry> entries;
};

TEST(LparamsCatalogue, ValueTablesHoldTheirEntriesInOrder) {
    const TableCase tables[] = {
        {"LOG_LEVEL",
         LOG_LEVEL_VARIANTS,
         {{0, "Disabled", "_LL_DISABLED"},
          {1, "Events", "_LL_EVENTS"},
          {2, "Details", "_LL_DETAILS"},
          {3, "Debug", "_LL_VERBOSE"}}},
        {"ENCODINGS",
         ENCODINGS_VARIANTS,
         {{7, "KOI8-R", "XLAT_KOI8R"},
          {8, "DOS-866", "XLAT_DOS"},
          {1251, "Win-1251", "XLAT_1251"},
          {6, "UTF-8", "XLAT_UTF8"}}},
        {"LOG_LANGUAGE", LOG_LANGUAGE_VARIANTS, {{0, "English", "LOG_LANG_ENG"}, {1, "Russian", "LOG_LANG_RUS"}}},
        {"MANAGEMENT_PROTOCOL",
         MANAGEMENT_PROTOCOL_VARIANTS,
         {{0, "Disabled", "MANAGEMENT_OFF"}, {1, "HTTP", "MANAGEMENT_HTTP"}, {2, "JK", "MANAGEMENT_JK"}}},
        {"IF_TYPE",
         IF_TYPE_VARIANTS,
         {{0, "Generic interface", "IP_ENC_GENERIC"},
          {1, "L2 Bridge interface", "IP_ENC_L2_BRIDGE"},
          {2, "L2 Bridge interface with forwarded IP-packets filtering", "IP_ENC_L2_BRIDGE_WITH_IP_FILT"}}},
        {"HA_MODE", HA_MODE_VARIANTS, {{0, "Disabled", "HA_DISABLED"}, {1, "Multicast", "HA_MULTICAST"}}},
        {"LSP_SOURCE",
         LSP_SOURCE_VARIANTS,
         {{0, "DDP", "SOURCE_DDP"}, {1, "File", "SOURCE_FILE"}, {2, "PMP", "SOURCE_PMP"}, {3, "ORVA", "SOURCE_HMC"}}},
        {"PMP_AUTH", PMP_AUTH_VARIANTS, {{0, "Signature", "PMPAUTH_SIG"}, {1, "Preshared key", "PMPAUTH_PSK"}}},
        {"PMP_AUTH_MODE",
         PMP_AUTH_MODE_VARIANTS,
         {{0, "Main Mode", "PMPAUTH_MM"}, {1, "Aggressive Mode", "PMPAUTH_AM"}}},
        {"PMP_ID_TYPE",
         PMP_ID_TYPE_VARIANTS,
         {{0, "Key ID", "PMPID_KEY_ID"},
          {5, "Key ID (hex)", "PMPID_KEY_ID_HEX"},
          {1, "IP", "PMPID_IP"},
          {2, "DNS", "PMPID_DNS"},
          {3, "E-mail", "PMPID_EMAIL"},
          {4, "DN", "PMPID_DN"}}},
        {"UPDATE_SETTING",
         UPDATE_SETTING_VARIANTS,
         {{13, "Disabled", "UpSrv::DISABLED"}, {14, "LSP", "UpSrv::LSP"}, {15, "Manual Settings", "UpSrv::LOCAL"}}},
        {"UPDATE_MODE",
         UPDATE_MODE_VARIANTS,
         {{0, "Disabled", "UpSrv::NO_MODE"},
          {1, "Immediately", "UpSrv::IMMEDIATELY"},
          {2, "On Schedule", "UpSrv::ON_SCHEDULE"},
          {3, "Download Only", "UpSrv::DOWNLOAD_ONLY"},
          {4, "Notify Only", "UpSrv::NOTIFY_ONLY"}}},
        {"IKE_STATUS",
         IKE_STATUS_VARIANTS,
         {{0, "Disable", "IKE_STATUS_DISABLED"},
          {2, "Enabled", "IKE_STATUS_ENABLED"},
          {1, "Responder only", "IKE_STATUS_RESPONDER"}}},
        {"SERVERS_POLICY",
         SERVERS_POLICY_VARIANTS,
         {{0, "Use first server only", "SERVERS_POLICY_FIRST"},
          {1, "Try servers sequentially", "SERVERS_POLICY_SEQ"},
          {2, "Try up to 2 servers in parallel", "SERVERS_POLICY_PAR2"},
          {4, "Try up to 4 servers in parallel", "SERVERS_POLICY_PAR4"},
          {8, "Try up to 8 servers in parallel", "SERVERS_POLICY_PAR8"}}},
        {"NATT_POLICY",
         NATT_POLICY_VARIANTS,
         {{0, "Disabled", "NATT_POLICY_DISABLED"},
          {1, "Standard", "NATT_POLICY_STD"},
          {2, "All methods", "NATT_POLICY_ALL"},
          {3, "Huttunen", "NATT_POLICY_OLD"},
          {4, "Autoselect", "NATT_POLICY_AUTO"},
          {129, "Standard (force)", "NATT_POLICY_STD_FORCE"},
          {130, "All methods (force)", "NATT_POLICY_ALL_FORCE"},
          {131, "Huttunen (force)", "NATT_POLICY_OLD_FORCE"},
          {132, "Autoselect (force)", "NATT_POLICY_AUTO_FORCE"}}},
        {"ERRNTF_POLICY",
         ERRNTF_POLICY_VARIANTS,
         {{0, "Never send", "ERRNTF_POLICY_NEVER"},
          {1, "Limit rate to 1 per second", "ERRNTF_POLICY_1"},
          {10, "Limit rate to 10 per second", "ERRNTF_POLICY_10"},
          {100, "Limit rate to 100 per second", "ERRNTF_POLICY_100"},
          {1000, "Limit rate to 1000 per second", "ERRNTF_POLICY_1000"},
          {-1, "Always send (not recommended)", "ERRNTF_POLICY_ALWAYS"}}},
        {"IKE2_FRAGM",
         IKE2_FRAGM_VARIANTS,
         {{0, "Disabled", "IKE2_FRAGM_DISABLED"}, {1, "Auto", "IKE2_FRAGM_AUTO"}, {2, "Always", "IKE2_FRAGM_ALWAYS"}}},
        {"ANTI_REPLAY_WINDOW_SIZE",
         ANTI_REPLAY_WINDOW_SIZE_VARIANTS,
         {{0, "anti-replay disabled", "0"},
          {32, "32", "1*32"},
          {64, "64", "2*32"},
          {128, "128", "4*32"},
          {256, "256", "8*32"},
          {512, "512", "16*32"}}},
        {"TFC_PADDING", TFC_PADDING_VARIANTS, {{0, "Off", "TFC_PADDING_OFF"}, {1, "On", "TFC_PADDING_ON"}}},
        {"CRL_PROC",
         CRL_PROC_VARIANTS,
         {{0, "Disabled", "CRL_DISABLE"},
          {1, "Enabled, revoke also if CRL not available", "CRL_ENABLE"},
          {2, "Enabled, don't revoke if CRL not available", "CRL_ENABLE_SOFT"}}},
    };
    for (const TableCase& t : tables) {
        SCOPED_TRACE(t.name);
        size_t i = 0;
        for (; t.table[i].title != nullptr; ++i) {
            ASSERT_LT(i, t.entries.size());
            EXPECT_EQ(t.table[i].value, t.entries[i].value) << i;
            EXPECT_STREQ(*t.table[i].title, t.entries[i].title) << i;
            EXPECT_STREQ(t.table[i].name, t.entries[i].name) << i;
        }
        EXPECT_EQ(i, t.entries.size());
    }
}

TEST(LparamsCatalogue, LookupsByTitleIgnoreCaseAndByValueFallBack) {
    EXPECT_EQ(ENCODINGS_VARIANTS->getValue("win-1251", -5), 1251);
    EXPECT_EQ(HA_MODE_VARIANTS->getValue("multicast", -5), 1);
    EXPECT_EQ(HA_MODE_VARIANTS->getValue("unicast", -5), -5);
    EXPECT_STREQ(ERRNTF_POLICY_VARIANTS->getName(-1, "none"), "Always send (not recommended)");
    EXPECT_STREQ(MANAGEMENT_PROTOCOL_VARIANTS->getName(1, "none"), "HTTP");
    EXPECT_STREQ(HA_MODE_VARIANTS->getName(7, "none"), "none");
}

TEST(LparamsCatalogue, HaRefusesMulticastModeWithoutAnInterface) {
    HA ha;
    ASSERT_EQ(ha.errors().size(), 1u);
    EXPECT_TRUE(ha.warnings().empty());
    const Constraint& error = *ha.errors()[0];
    EXPECT_EQ(error.message,
              "You set agent to multicast mode (parameter 'Mode' has value 'Multicast'). In this mode you must select "
              "at least one interface to use for cluster synchronization");
    EXPECT_FALSE(error.condition());
    ha.HA_MODE.value = 1;
    EXPECT_TRUE(error.condition());
    ha.MULTICAST_ADDRS.add().value = "eth0";
    EXPECT_FALSE(error.condition());
    ha.HA_MODE.value = 0;
    ha.MULTICAST_ADDRS.clear();
    EXPECT_FALSE(error.condition());
}

TEST(LparamsCatalogue, IkeWarnsOfNoVersionEnabledAndOfSystemRoutingTables) {
    IKE ike;
    ASSERT_EQ(ike.warnings().size(), 3u);
    EXPECT_TRUE(ike.errors().empty());
    EXPECT_EQ(ike.warnings()[0]->message,
              "At least one of the parameters 'IKEv1' or 'IKEv2' must be set to 'Enabled' (2)");
    EXPECT_EQ(ike.warnings()[1]->message,
              "Using the main routing table(254) can lead to conflicts, in particular the removal of the system routes "
              "may occur");
    EXPECT_EQ(
        ike.warnings()[2]->message,
        "Using the local routing table(255) can lead to conflicts, in particular the removal of the system routes "
        "may occur");
    auto holding = [&] {
        std::vector<size_t> out;
        for (size_t i = 0; i < ike.warnings().size(); ++i)
            if (ike.warnings()[i]->condition()) out.push_back(i);
        return out;
    };
    EXPECT_EQ(holding(), std::vector<size_t>{});
    ike.IKE1_STATUS.value = 1;
    ike.IKE2_STATUS.value = 1;
    EXPECT_EQ(holding(), std::vector<size_t>{0});
    ike.IKE2_STATUS.value = 2;
    EXPECT_EQ(holding(), std::vector<size_t>{});
    const struct {
        unsigned table;
        std::vector<size_t> warned;
    } tables[] = {{254, {1}}, {255, {2}}, {253, {}}, {111, {}}};
    for (const auto& t : tables) {
        ike.RRI_TABLE_ID.value = t.table;
        EXPECT_EQ(holding(), t.warned) << t.table;
    }
}

TEST(LparamsCatalogue, BooleanHelpMarkersAndCopiedParameters) {
    EXPECT_STREQ(BoolParam::HelpMarker(), " %else% ");
    EXPECT_STREQ(BoolParam::HelpMarkerReplaceBy(), " else ");
    UPDATE update;
    const size_t before = update.params().size();
    std::unique_ptr<StStParam> copy(StStParam::fromParam(update, update.VERIFY_DOWNLOADS));
    ASSERT_EQ(update.params().size(), before + 1);
    EXPECT_EQ(update.params().back(), copy.get());
    EXPECT_STREQ(copy->name(), "VERIFY_DOWNLOADS");
    EXPECT_EQ(copy->titleCell(), update.VERIFY_DOWNLOADS.titleCell());
    EXPECT_EQ(copy->descriptionCell(), update.VERIFY_DOWNLOADS.descriptionCell());
    EXPECT_TRUE(copy->value.empty() && copy->defaultValue.empty());
    update.params().pop_back();

    MULTICAST_ADDR entry;
    EXPECT_STREQ(entry.name(), "MULTICAST_ADDR");
    EXPECT_STREQ(entry.title(), "Multicast interface");
    EXPECT_STREQ(entry.description(), "Interface address or name from which the multicast packets will be sent");
    EXPECT_EQ(entry.getTypeId(), 6);
}

}  // namespace
