// Decoding of the IKE SA information reply and its display texts.
#include "sawatch/ike_sa_record.h"

#include <stdio.h>

#include "cmdlink/stream.h"
#include "hexcodec.h"
#include "sawatch/monitor_localizer.h"
#include "sawatch/monitor_utils.h"

namespace MON {

namespace {

using sa_detail::en_ru;
using sa_detail::pairText;
using sa_detail::requireBytes;

// The variant column of the NAT traversal table (IKEv1, IKEv2), then the state.
struct NattRow {
    const char *v1_en, *v1_ru, *v2_en, *v2_ru;
};
const NattRow kNattVariants[] = {
    {"Not supported", "Не поддерживается", "Not supported", "Не поддерживается"},
    {"Standard (RFC3947)", "Стандартный (RFC3947)", "Supported", "Поддерживается"},
    {"draft-nat-t-ike-02/03", "draft-nat-t-ike-02/03", "draft-nat-t-ike-02/03", "draft-nat-t-ike-02/03"},
    {"Old (draft-huttunen-esp-in-udp)", "Old (draft-huttunen-esp-in-udp)", "Old (draft-huttunen-esp-in-udp)",
     "Old (draft-huttunen-esp-in-udp)"},
};
// natt 0..11: the variant row and the state (0 empty, 1 no, 2 yes, 3 behind NAT, 4 forced).
const uint8_t kNattVariantOf[12] = {0, 1, 2, 3, 1, 1, 1, 2, 2, 2, 3, 3};
const uint8_t kNattStateOf[12] = {0, 1, 1, 1, 2, 3, 4, 2, 3, 4, 2, 4};
const char* const kNattStates[5][2] = {
    {"", ""}, {"No", "Нет"}, {"Yes", "Да"}, {"Yes (behind NAT)", "Да (за NAT)"}, {"Forced", "Принудительный"}};

struct Feature {
    uint32_t bit;
    const char* name;
};
const Feature kFeatures[] = {{0, "DPD"},       {1, "IKE Fragmentation"}, {8, "MOBIKE"}, {9, "Redirect"},
                             {10, "MID Sync"}, {11, "SN Sync"},          {12, "QCD"},   {13, "Resumption"}};

}  // namespace

void algnameUnwrap(CommandStreamIn& in, unsigned key_length, const char* format, std::string& out) {
    std::string name, provider;
    in >> name;
    if (key_length != 0) {
        char bits[32];
        snprintf(bits, sizeof bits, format, key_length * 8);
        name += bits;
    }
    in >> provider;
    if (!provider.empty()) name += " (" + provider + ")";
    out.swap(name);
}

namespace IKE {

const char* StateName(uint32_t state_code) {
    static const char* const kNames[10][2] = {{"Waiting", "Ожидание"},
                                              {"New", "Начальное"},
                                              {"Acked", "Подтвержденное"},
                                              {"Keyed", "Согласован общий ключ"},
                                              {"Authenticated", "Аутентифицированное"},
                                              {"User Authentication", "Аутентификация пользователя"},
                                              {"Configuring", "Конфигурирование"},
                                              {"Active", "Активное"},
                                              {"Rekeying", "Смена ключа"},
                                              {"Deleting", "Удаление"}};
    if (state_code < 1 || state_code > 10) return "Unknown";
    return en_ru(kNames[state_code - 1][0], kNames[state_code - 1][1]);
}

const char* ExchangeName(uint32_t mode) {
    static const char* const kNames[10] = {"Main Mode",       "Aggressive Mode", "Quick Mode",  "Informational",
                                           "Transaction",     "IKE SA Resume",   "IKE SA Init", "IKE SA Auth",
                                           "Create Child SA", "Informational"};
    return mode >= 1 && mode <= 10 ? kNames[mode - 1] : "Unknown";
}

const char* VendorName(uint32_t vendor) {
    switch (vendor) {
        case 1: return "MRV";
        case 2: return "Cisco";
        case 3: return "Microsoft";
        case 4: return "CheckPoint";
        case 5: return "Nortel";
        case 6: return "Openswan";
        case 7: return "strongSwan";
        case 80: return "Kormine";
        case 84: return "Kormine 5.4";
        case 96: return "Kormine 6.0";
        case 97: return "Kormine 6.1";
        default: return "Unknown";
    }
}

const char* AuthMethodName(uint32_t method) {
    switch (method) {
        case 1: return "EAP";
        case 2: return en_ru("Preshared key", "Симметричный ключ");
        case 3: return en_ru("Signature", "Подпись");
        case 4: return en_ru("Public Key Encryption", "Шифрование с открытым ключом");
        case 5: return "Revised Public Key Encryption";
        case 6: return "Secure Password Method ";
        case 7: return "NULL";
        default: return "Unknown";
    }
}

const char* AuthMethodShortName(uint32_t method) {
    static const char* const kNames[7] = {"EAP", "PSK", "Sig", "PKE", "RPKE", "SPM", "NULL"};
    return method >= 1 && method <= 7 ? kNames[method - 1] : "?";
}

const char* SignAlgName(uint32_t alg) {
    switch (alg) {
        case 0:
        case 1: return "";
        case 2: return "RSA";
        case 3: return "DSA";
        case 4: return "ECDSA";
        case 5: return en_ru("GOST3410.94", "ГОСТ3410.94");
        case 6: return en_ru("GOST3410.2001", "ГОСТ3410.2001");
        case 7: return en_ru("GOST3410.2012(256)", "ГОСТ3410.2012(256)");
        case 8: return en_ru("GOST3410.2012(512)", "ГОСТ3410.2012(512)");
        default: return "Unknown";
    }
}

const char* AuthSuffix(uint32_t ext) {
    // The EAP method types with a name, and 151..154 the secure password methods.
    switch (ext) {
        case 4: return "-MD5";
        case 5: return "-OTP";
        case 6: return "-GTC";
        case 13: return "-TLS";
        case 15: return "-SecurID";
        case 18: return "-SIM";
        case 21: return "-TTLS";
        case 23: return "-AKA";
        case 25: return "-PEAP";
        case 26: return "-MSEAP";
        case 29: return "-MSCHAPv2";
        case 47: return "-PSK";
        case 48: return "-SAKE";
        case 49: return "-IKEv2";
        case 50: return "-AKA'";
        case 51: return "-GPSK";
        case 52: return "-PWD";
        case 53: return "-EKEv1";
        case 151: return "(PACE)";
        case 152: return "(AugPAKE)";
        case 153: return "(SPSK)";
        case 154: return "(EKE-GOST)";
        default: return "";
    }
}

const char* LogLevelName(uint32_t level) {
    switch (level) {
        case 0: return en_ru("Disabled", "Запрещен");
        case 1: return en_ru("Events", "События");
        case 2: return en_ru("Details", "Подробный");
        case 3: return en_ru("Debug", "Отладочный");
        default: return en_ru("UNDEFINED", "НЕОПРЕДЕЛЕН");
    }
}

void info_t::read(CommandStreamIn& in) {
    requireBytes(in, kWireSize);
    uint16_t pad;
    in >> role >> ike_version >> ike_version_minor >> goal >> state_code >> vendor >> mode >> created;
    in >> unused_ref >> spi_i >> spi_r;
    in >> local_ip >> local_port >> pad >> peer_ip >> peer_port >> pad;
    in >> local_sign_alg >> peer_sign_alg >> local_auth >> peer_auth >> local_auth_ext >> peer_auth_ext;
    in >> natt >> redirect_ip >> sa_flags >> feature_flags;
    for (uint32_t& word : engine_ids) in >> word;
    in >> ike_rule >> log_level >> expires >> expire_traffic >> expire_children >> unused_last;
}

void stats_t::read(CommandStreamIn& in) {
    requireBytes(in, kWireSize);
    in >> bytes_sent >> bytes_received >> bytes_encrypted >> bytes_decrypted >> msgs_sent >> msgs_received;
    in >> unused[0] >> unused[1];
    in >> frags_sent >> frags_received >> exch_initiated >> exch_responded;
    in >> exch_failed_initiated >> exch_failed_responded >> exch_child_initiated >> exch_child_responded;
    in >> msgs_retransmitted >> msgs_old >> msgs_invalid >> peer_updates;
}

namespace {

std::string xauth(uint32_t ext) { return ext == kAuthExtXauth ? " + XAUTH" : ""; }

// One side's short form: "EAP-TLS", "SPM(PACE)", "PSK + XAUTH", "RSA-Sig".
std::string shortAuth(uint32_t method, uint32_t ext, uint32_t sign_alg, bool spm_allowed) {
    if (method == kAuthEap) return std::string("EAP") + AuthSuffix(ext);
    if (spm_allowed && method == kAuthSpm) return std::string("SPM") + AuthSuffix(ext);
    if (method == kAuthPsk) return "PSK" + xauth(ext);
    return std::string(SignAlgName(sign_alg)) + "-" + AuthMethodShortName(method) + xauth(ext);
}

void buildAuthTexts(container_t& r) {
    const info_t& i = r.info;
    const bool v1 = i.ike_version == 1;
    const bool peer_shown =
        v1 ? i.local_auth_ext != i.peer_auth_ext
           : i.local_auth != 0 && i.local_auth != kAuthSpm && !(i.local_auth == kAuthEap && i.peer_auth == kAuthEap);
    if (peer_shown) {
        std::string text = AuthMethodName(i.peer_auth);
        if (i.peer_auth == kAuthEap)
            text += AuthSuffix(i.peer_auth_ext);
        else if (i.peer_auth == kAuthPsk)
            text += xauth(i.peer_auth_ext);
        else
            text += std::string(" ") + SignAlgName(i.peer_sign_alg) + xauth(i.peer_auth_ext);
        r.peer_auth_method.swap(text);
    }
    std::string own = AuthMethodName(i.local_auth);
    if (i.local_auth == kAuthEap || i.local_auth == kAuthSpm)
        own += AuthSuffix(i.local_auth_ext);
    else if (i.local_auth == kAuthPsk)
        own += xauth(i.local_auth_ext);
    else
        own += std::string(" ") + SignAlgName(i.local_sign_alg) + xauth(i.local_auth_ext);
    r.auth_method.swap(own);
}

}  // namespace

void auth_combined_FieldInfo::clientGet(fmt_t&, CommandStreamIn&, container_t& r) {
    const info_t& i = r.info;
    std::string text = shortAuth(i.local_auth, i.local_auth_ext, i.local_sign_alg, true);
    const bool peer_part = i.ike_version == 1
                               ? i.local_auth_ext != i.peer_auth_ext
                               : !(i.local_auth == kAuthSpm || (i.local_auth == kAuthEap && i.peer_auth == kAuthEap));
    if (peer_part) text += " / " + shortAuth(i.peer_auth, i.peer_auth_ext, i.peer_sign_alg, false);
    r.auth_combined.swap(text);
}

uint32_t container_t::ClientGet(CommandStreamIn& in, container_t& r) {
    fmt_t fmt;
    r.info.read(in);
    r.stats.read(in);
    const info_t& i = r.info;
    const bool v1 = i.ike_version == 1;

    r.type = v1 ? "IKEv1" : "IKEv2";
    if (i.goal == kGoalPmp) r.type += "(PMP)";
    if (i.sa_flags & kSaFlagResumed) r.type += en_ru(", Resumed", ", Восстановлена");
    if (i.sa_flags & kSaFlagSynchronized) r.type += en_ru(", Synchronized", ", Синхронизирована");

    r.mode_text = ExchangeName(i.mode);
    r.role_text = i.role == 0   ? en_ru("Initiator", "Инициатор")
                  : i.role == 1 ? en_ru("Responder", "Ответчик")
                                : "Unknown";
    r.role_mode_text = r.role_text + " (" + r.mode_text + ")";
    r.state = StateName(i.state_code);

    std::string text;
    in >> r.eapid_local >> r.ikeid_local;
    in >> text;
    AssignShownPeerText(text, r.eapid_remote);
    in >> text;
    AssignShownPeerText(text, r.ikeid_remote);
    r.id_remote = !r.eapid_remote.empty() ? r.eapid_remote : r.ikeid_remote;
    in >> r.rule_name;

    uint32_t key_length;
    in >> key_length;
    algnameUnwrap(in, key_length, en_ru("(%u bit)", "(%u бит)"), r.algcipher);
    algnameUnwrap(in, 0, "", r.alghash);
    algnameUnwrap(in, 0, "", r.dhgroup);
    algnameUnwrap(in, 0, "", r.algintegrity);
    algnameUnwrap(in, 0, "", r.algprf);

    r.vendor_text = VendorName(i.vendor);
    r.local_ip_text = fmt.GetIpStr_(i.local_ip);
    r.local_port_text = fmt.GetPortName_(i.local_port);
    r.local_endpoint = r.local_ip_text + " : " + r.local_port_text;
    r.peer_ip_text = fmt.GetIpStr_(i.peer_ip);
    r.peer_port_text = fmt.GetPortName_(i.peer_port);
    r.peer_endpoint = r.peer_ip_text + " : " + r.peer_port_text;
    if (i.redirect_ip != 0) r.redirect_ip_text = fmt.GetIpStr_(i.redirect_ip);

    buildAuthTexts(r);
    auth_combined_FieldInfo::clientGet(fmt, in, r);

    if (i.ike_version == 1) r.cookie = fmt.GetCookieStr_(i.spi_i, i.spi_r);
    if (i.ike_version == 2) r.spi = fmt.GetCookieStr_(i.spi_i, i.spi_r);

    r.created_text = fmt.GetTimeStr_(i.created);
    GetLifeTimeStr(i.created, i.expires, r.lifetime_text);
    if (i.expire_traffic != 0) r.expire_traffic_text = fmt.GetInt64Str_(i.expire_traffic / 1024);
    if (i.expire_children != 0) r.expire_children_text = std::to_string(i.expire_children);

    if (i.natt < 12) {
        const NattRow& row = kNattVariants[kNattVariantOf[i.natt]];
        r.natt_text = v1 ? en_ru(row.v1_en, row.v1_ru) : en_ru(row.v2_en, row.v2_ru);
        const char* const* state = kNattStates[kNattStateOf[i.natt]];
        r.nat_detected_text = en_ru(state[0], state[1]);
    } else {
        r.natt_text = r.nat_detected_text = "Unknown";
    }
    r.log_level_text = LogLevelName(i.log_level);

    std::string names;
    for (const Feature& f : kFeatures) {
        if (!(i.feature_flags & (1u << f.bit))) continue;
        if (!names.empty()) names += '\n';
        names += f.name;
    }
    r.features.swap(names);

    const stats_t& s = r.stats;
    r.bytes_text = pairText(s.bytes_sent, s.bytes_received);
    r.crypt_bytes_text = pairText(s.bytes_encrypted, s.bytes_decrypted);
    r.msgs_text = pairText(s.msgs_sent, s.msgs_received);
    r.frags_text = pairText(s.frags_sent, s.frags_received);
    r.exch_text = pairText(s.exch_initiated, s.exch_responded);
    r.exch_failed_text = pairText(s.exch_failed_initiated, s.exch_failed_responded);
    r.exch_child_text = pairText(s.exch_child_initiated, s.exch_child_responded);
    r.retransmitted_text = std::to_string(s.msgs_retransmitted);
    r.old_text = std::to_string(s.msgs_old);
    r.invalid_text = std::to_string(s.msgs_invalid);
    r.peer_updates_text = std::to_string(s.peer_updates);

    r.countDecode();
    return r.updates;
}

}  // namespace IKE

std::string sa_detail::pairText(unsigned long long a, unsigned long long b) {
    char text[48];
    snprintf(text, sizeof text, "%llu / %llu", a, b);
    return text;
}

void AssignShownPeerText(const std::string& raw, std::string& shown) {
    std::string out;
    out.reserve(raw.size());
    for (size_t k = 0; k < raw.size(); ++k) {
        unsigned char c = static_cast<unsigned char>(raw[k]);
        unsigned code = 0x100;  // none to escape
        if (c < 0x20 || c == 0x7F) {
            code = c;
        } else if (c == 0xC2 && k + 1 < raw.size()) {
            const unsigned char next = static_cast<unsigned char>(raw[k + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                code = next;
                ++k;
            }
        }
        if (code == 0x100) {
            out += static_cast<char>(c);
            continue;
        }
        const uint8_t byte = static_cast<uint8_t>(code);
        out += "\\x" + hexcodec::encode(&byte, 1);
    }
    shown.swap(out);
}

}  // namespace MON
