// The IKE and IPsec filter fields and their operation sets (see sa_rules.h).
#include "sawatch/sa_rules.h"

#include <strings.h>

#include "iputils.h"
#include "sawatch/monitor_localizer.h"
#include "sawatch/monitor_utils.h"

namespace MON {

namespace {
// The choice between the two texts is made on each call, so a label stored by a constructor stays
// as it was picked when that constructor ran.
const char* en_ru(const char* en, const char* ru) { return LC::getstr_EN_RU(en, ru); }
}  // namespace

// Scans the list in order and stops at the first entry whose short name or description matches, so
// an earlier entry wins over a later one with the same text. On no match it returns false and
// leaves value as the caller set it.
bool etalonFromValues(const std::vector<EtalonValue_t>& values, const std::string& text, int& value) {
    for (const EtalonValue_t& v : values) {
        // The two comparisons signal a match in opposite ways: strcasecmp gives 0 for equal texts,
        // while c_str_compare_ignorecase is taken as true on a match.
        if (strcasecmp(v.name.c_str(), text.c_str()) == 0 ||
            c_str_compare_ignorecase(text.c_str(), v.description.c_str())) {
            value = v.value;
            return true;
        }
    }
    return false;
}

// All four operations take their reference value as a TPortRange, filled by etalonFromStr below,
// so equal and not_equal are handed a range just as the range operations are.
ipport_Operations::ipport_Operations() {
    description = en_ru("IP port operations", "операции со значением порта");
    add(equal, "equal", "==", en_ru("equal", "равен"));
    add(not_equal, "not_equal", "!=", en_ru("not equal", "не равен"));
    add(inrange, "inrange", ">>", en_ru("in range", "в диапазоне"));
    add(not_inrange, "not_inrange", "!>>", en_ru("not in range", "не в диапазоне"));
}

bool ipport_Operations::etalonFromStr(const std::string& text, TPortRange& etalon) {
    TPortRange range;
    // The text is parsed into a local range first, so a text that does not parse leaves the
    // caller's etalon untouched.
    if (!IPUtils::str2port_range(text.c_str(), range.first, range.last)) return false;
    etalon = range;
    return true;
}

namespace {

// A descriptor of field kind V in set S.
template <class C, class S, class V>
std::unique_ptr<t_ValidatorInfo<C>> field(const char* name, const char* title) {
    // Wraps the new descriptor in its base type at once, so descriptors with different operation
    // sets and validators can share one container. V has to be a validator over the same record C
    // and set S.
    return std::unique_ptr<t_ValidatorInfo<C>>(new t_ValidatorInfoOpers<C, S, V>(name, title));
}

// Files one descriptor twice: owned keeps it alive, and fields holds a plain pointer in the same
// position for lookup and listing. Growth of owned moves only the unique_ptr objects, so the
// pointers in fields stay good.
template <class C>
void own(std::vector<std::unique_ptr<t_ValidatorInfo<C>>>& owned, std::vector<const t_ValidatorInfo<C>*>& fields,
         std::unique_ptr<t_ValidatorInfo<C>> info) {
    // This must come before the move below. After the move info is null, and get() would put a
    // null pointer into fields.
    fields.push_back(info.get());
    owned.push_back(std::move(info));
}

}  // namespace

namespace IKE {

ikemode_Operations::ikemode_Operations() {
    description = en_ru("exchange type operations", "операции с типом обмена");
    add(equal, "equal", "==", en_ru("equal", "равен"));
    add(not_equal, "not_equal", "!=", en_ru("not equal", "не равен"));
    // The numbers are what the record's mode is compared with, so they have to agree with the
    // IkeExchangeType values. Through etalonFromValues both "QM" and "quick mode" give 3. Entries
    // 4 and 10 share a description, so that lookup turns "Informational" into 4, and "info" is the
    // word that gives 10.
    values = {{1, "mm", "Main Mode"},       {2, "am", "Aggressive Mode"}, {3, "qm", "Quick Mode"},
              {4, "ix", "Informational"},   {5, "tx", "Transaction"},     {6, "resume", "IKE SA Resume"},
              {7, "init", "IKE SA Init"},   {8, "auth", "IKE SA Auth"},   {9, "child", "Create Child SA"},
              {10, "info", "Informational"}};
}

ikerole_Operations::ikerole_Operations() {
    description = en_ru("exchange role operations", "операции с ролью обмена");
    add(equal, "equal", "==", en_ru("equal", "равняется"));
    add(not_equal, "not_equal", "!=", en_ru("not equal", "не равняется"));
    // The initiator is 0 here, whereas the IPsec role list further down gives it 1. The two lists
    // serve different record types, so the numbers must not be carried from one to the other.
    values = {{0, "initiator", en_ru("Initiator", "Инициатор")}, {1, "responder", en_ru("Responder", "Ответчик")}};
}

namespace {
// These getters exist because the values sit inside the nested info member. A pointer to member
// can name a direct member of container_t, as the text fields do, but cannot reach through info.
IkeExchangeType modeOf(const container_t& r) { return r.info.mode; }
IkeRole roleOf(const container_t& r) { return r.info.role; }
uint32_t localIp(const container_t& r) { return r.info.local_ip; }
uint16_t localPort(const container_t& r) { return r.info.local_port; }
uint32_t peerIp(const container_t& r) { return r.info.peer_ip; }
uint16_t peerPort(const container_t& r) { return r.info.peer_port; }
uint32_t redirectIp(const container_t& r) { return r.info.redirect_ip; }
// The cast gives the getter the exact return type that the log level set expects. A function
// returning another type could not be passed as the template argument, even if its result would
// convert.
LogLevel_t logLevel(const container_t& r) { return static_cast<LogLevel_t>(r.info.log_level); }

typedef std::unique_ptr<t_ValidatorInfo<container_t>> Info;
template <std::string container_t::*m>
Info text(const char* name, const char* title) {
    return field<container_t, stropers_Operations, t_FieldValidator<container_t, stropers_Operations, m>>(name, title);
}
// For values that need code to reach them. The getter is a template argument, so it is fixed at
// compile time, and its signature must be exactly S::value_type (const container_t&).
template <class S, typename S::value_type (*get)(const container_t&)>
Info got(const char* name, const char* title) {
    return field<container_t, S, t_GetValidator<container_t, S, get>>(name, title);
}
}  // namespace

Validators::Validators() {
    // A plain array is used because its elements can be moved from. The elements of a braced
    // initializer list are const, and a unique_ptr cannot be copied out of one. The order here
    // becomes the order of fields.
    Info all[] = {
        text<&container_t::type>("type", en_ru("Type", "Тип")),
        got<ikemode_Operations, modeOf>("mode", en_ru("Mode", "Режим")),
        got<ikerole_Operations, roleOf>("role", en_ru("Role", "Роль")),
        text<&container_t::state>("state", en_ru("IKE SA State", "Состояние IKE SA")),
        text<&container_t::eapid_local>("eapid_local", en_ru("Local EAP ID", "EAP ID собственный")),
        text<&container_t::ikeid_local>("ikeid_local", en_ru("Local IKE ID", "IKE ID собственный")),
        text<&container_t::eapid_remote>("eapid_remote", en_ru("Remote EAP ID", "EAP ID партнера")),
        text<&container_t::ikeid_remote>("ikeid_remote", en_ru("Remote IKE ID", "IKE ID партнера")),
        text<&container_t::id_remote>("id_remote", en_ru("Remote ID", "ID партнера")),
        text<&container_t::rule_name>("rule_name", en_ru("Rule name", "Правило")),
        text<&container_t::algcipher>("algcipher", en_ru("Encryption", "Алгоритм шифрования")),
        text<&container_t::alghash>("alghash", en_ru("Hash", "Хэш-функция")),
        text<&container_t::dhgroup>("dhgroup", en_ru("DH Group", "DH группа")),
        text<&container_t::algintegrity>("algintegrity", en_ru("Integrity", "Алгоритм контроля целостности")),
        text<&container_t::algprf>("algprf", "PRF"),
        got<ipaddr_Operations, localIp>("local_ip", en_ru("Local IP", "Локальный адрес")),
        got<ipport_Operations, localPort>("local_port", en_ru("Local Port", "Локальный порт")),
        got<ipaddr_Operations, peerIp>("peer_ip", en_ru("Peer IP", "Адрес партнера")),
        got<ipport_Operations, peerPort>("peer_port", en_ru("Peer Port", "Порт партнера")),
        got<ipaddr_Operations, redirectIp>("redirect_ip", en_ru("Redirected from IP", "Перенаправлен с адреса")),
        text<&container_t::peer_auth_method>("peer_auth_method",
                                             en_ru("Peer Auth method", "Метод аутентификации партнера")),
        text<&container_t::auth_method>("auth_method", en_ru("Auth method", "Метод аутентификации")),
        text<&container_t::cookie>("cookie", "IKE SA cookie"),
        text<&container_t::spi>("spi", "IKE SPI"),
        got<llopers_Operations, logLevel>("log_level", en_ru("Log level", "Уровень лога")),
        text<&container_t::features>("features", en_ru("Supported Features", "Поддерживаемые опции")),
    };
    // Each entry of the array is left null once own has taken it over. The loop adds 26 fields,
    // one for each row above.
    for (Info& info : all) own(owned_, fields, std::move(info));
}

// The pointers in fields own nothing, so the descriptors are freed once, through owned_.
Validators::~Validators() = default;

}  // namespace IKE

namespace IPsec {

ipsecmode_Operations::ipsecmode_Operations() {
    description = en_ru("IPsec mode operations", "операции с режимом IPsec");
    add(equal, "equal", "==", en_ru("equal", "равен"));
    add(not_equal, "not_equal", "!=", en_ru("not equal", "не равен"));
    // These numbers are compared with the masked bits that modeOf returns, so they have to equal
    // those bits in place, without a shift.
    values = {{0, "none", "None"},
              {1, "tunnel", en_ru("Tunnel", "Туннельный")},
              {2, "transport", en_ru("Transport", "Транспортный")}};
}

ipsecrole_Operations::ipsecrole_Operations() {
    description = en_ru("exchange role operations", "операции с ролью обмена");
    add(equal, "equal", "==", en_ru("equal", "равняется"));
    add(not_equal, "not_equal", "!=", en_ru("not equal", "не равняется"));
    // The numbers follow roleOf, which gives true for the initiator: 1 stands for the flag being
    // set and 0 for it being clear.
    values = {{1, "initiator", en_ru("Initiator", "Инициатор")}, {0, "responder", en_ru("Responder", "Ответчик")}};
}

// The reference value of this set is a bool while the list holds ints, so the word is looked up as
// a number and then reduced to true or false. For example, "Initiator" gives 1 and so true, and
// "responder" gives 0 and so false.
bool ipsecrole_Operations::etalonFromStr(const std::string& text, bool& etalon) {
    // The value list is filled by the constructor, so a set is built here just to read it.
    const ipsecrole_Operations set;
    int value = 0;
    // An unknown word returns before etalon is written, so the caller's value survives a failed
    // parse.
    if (!etalonFromValues(set.values, text, value)) return false;
    etalon = value != 0;
    return true;
}

namespace {

// mode_flags also carries the role and other flags. Without the mask a tunnel bundle with a
// further flag set would no longer compare equal to 1.
IkeIPsecEncapMode modeOf(const container_t& r) { return r.mode_flags & kModeMask; }
// The test against 0 turns the flag into a plain bool, whatever bit position it has.
bool roleOf(const container_t& r) { return (r.mode_flags & kFlagInitiator) != 0; }
uint32_t peerIp(const container_t& r) { return r.peer_ip; }
uint16_t peerPort(const container_t& r) { return r.peer_port; }
uint32_t localIp(const container_t& r) { return r.local_ip; }
uint16_t localPort(const container_t& r) { return r.local_port; }
uint32_t cfgServer(const container_t& r) { return r.ike_cfg_server; }

typedef std::unique_ptr<t_ValidatorInfo<container_t>> Info;
template <std::string container_t::*m>
Info text(const char* name, const char* title) {
    return field<container_t, stropers_Operations, t_FieldValidator<container_t, stropers_Operations, m>>(name, title);
}
// Has the same shape as its IKE namesake but is bound to the bundle record. The two live in
// separate namespaces, because container_t means a different type in each.
template <class S, typename S::value_type (*get)(const container_t&)>
Info got(const char* name, const char* title) {
    return field<container_t, S, t_GetValidator<container_t, S, get>>(name, title);
}

// A part rule applied to the bundle's part of its kind; false without one.
template <class P, std::unique_ptr<P> container_t::*part>
class ChildValidator : public t_Validator<container_t> {
public:
    // Takes ownership of the rule, which is freed together with this wrapper.
    explicit ChildValidator(t_Validator<P>* rule) : rule_(rule) {}
    bool validate(const container_t& record) const override {
        const P* p = (record.*part).get();
        // The null test comes first because a bundle need not have this part. A missing part fails
        // negative operations too: a not_equal rule on ah_auth gives false for a bundle that has
        // only ESP, rather than true.
        return p != nullptr && rule_->validate(*p);
    }
    // The reference text is parsed by the part's own rule, so a prefixed field accepts the same
    // values as the part's field does.
    bool etalonFromStr(const std::string& text) override { return rule_->etalonFromStr(text); }

private:
    std::unique_ptr<t_Validator<P>> rule_;
};

// A bundle field standing for one field of a part: the part's name and
// title behind the prefixes, the part's operation set.
template <class P, std::unique_ptr<P> container_t::*part>
class ChildInfo : public t_ValidatorInfo<container_t> {
public:
    // Keeps a borrowed pointer to the part's descriptor, which must therefore outlive this object.
    // Both prefixes are copied into new strings.
    ChildInfo(const t_ValidatorInfo<P>* of, const char* namePrefix, const char* titlePrefix) : part_(of) {
        // With the prefixes "ah_" and "(AH) ", the part field spi_in titled "SPI in" becomes
        // ah_spi_in titled "(AH) SPI in". The prefix keeps names apart that all three parts have,
        // such as status.
        name = std::string(namePrefix) + of->name;
        title = std::string(titlePrefix) + of->title;
        operations = of->operations;
    }
    t_Validator<container_t>* operationFromName(const std::string& word) const override {
        // The part hands out a new rule that the caller has to own. Here that ownership goes
        // straight to the ChildValidator.
        t_Validator<P>* rule = part_->operationFromName(word);
        // An unknown operation word has to stay null for the caller. A wrapper around a null rule
        // would look like a valid one and fail only when it is used.
        return rule != nullptr ? new ChildValidator<P, part>(rule) : nullptr;
    }
    t_Validator<container_t>* operationFromNum(unsigned index) const override {
        return new ChildValidator<P, part>(part_->operationFromNum(index));
    }

private:
    const t_ValidatorInfo<P>* part_;
};

// The fields of a part record P; which ones it has is the part's.
template <class P>
struct PartFields {
    typedef std::unique_ptr<t_ValidatorInfo<P>> PInfo;
    // Takes members declared in ipsec_part_t. Such a member has the type ipsec_part_t::* even when
    // named through P, and a template argument is not converted to P::*, so the base is passed to
    // t_BaseFieldValidator explicitly.
    template <std::string ipsec_part_t::*m>
    static PInfo text(const char* name, const char* title) {
        return field<P, stropers_Operations, t_BaseFieldValidator<P, stropers_Operations, ipsec_part_t, m>>(name,
                                                                                                            title);
    }
    // For text members that P declares itself, such as transform in ESP. It is unrelated to the
    // free function own above, which files descriptors.
    template <std::string P::*m>
    static PInfo own(const char* name, const char* title) {
        return field<P, stropers_Operations, t_FieldValidator<P, stropers_Operations, m>>(name, title);
    }
    template <uint64_t ipsec_part_t::*m>
    static PInfo counter(const char* name, const char* title) {
        return field<P, u64opers_Operations, t_BaseFieldValidator<P, u64opers_Operations, ipsec_part_t, m>>(name,
                                                                                                            title);
    }
    static LogLevel_t logLevel(const P& p) { return static_cast<LogLevel_t>(p.log_level); }
    // Returning uint64_t lets the PMTU use the same number operations as the traffic counters.
    static uint64_t pmtu(const P& p) { return p.pmtu; }

    // The head every part shares: rule, SPIs (CPIs for IPComp), log level, PMTU, status.
    static void head(std::vector<PInfo>& out, bool cpi) {
        out.push_back(text<&ipsec_part_t::proto>("proto", en_ru("Rule", "Правило")));
        // Only the titles depend on cpi. The names stay the same for all parts, so the IPComp
        // field is still filtered as ipcomp_spi_in though its title reads "(IPcomp) CPI in".
        out.push_back(text<&ipsec_part_t::spi_in>("spi_in", cpi ? "CPI in" : "SPI in"));
        out.push_back(text<&ipsec_part_t::spi_out>("spi_out", cpi ? "CPI out" : "SPI out"));
        out.push_back(text<&ipsec_part_t::rekey_spi>("rekey_spi", cpi ? "Rekey CPI in" : "Rekey SPI in"));
        out.push_back(field<P, llopers_Operations, t_GetValidator<P, llopers_Operations, logLevel>>(
            "log_level", en_ru("Log level", "Уровень лога")));
        out.push_back(field<P, u64opers_Operations, t_GetValidator<P, u64opers_Operations, pmtu>>("pmtu", "PMTU"));
        out.push_back(text<&ipsec_part_t::status>("status", en_ru("Status", "Состояние")));
    }
    // The packet and byte counters of AH and ESP.
    static void counters(std::vector<PInfo>& out) {
        // Called last by ahFields and espFields, so the ten counters follow the part's own fields
        // in a listing. The names of the counters are the same for both parts and become distinct
        // through the ChildInfo prefix.
        out.push_back(
            counter<&ipsec_part_t::pkts_decap>("pkts_decap", en_ru("Decapsulated packets", "Декапсулировано пакетов")));
        out.push_back(
            counter<&ipsec_part_t::bytes_decap>("bytes_decap", en_ru("Decapsulated bytes", "Декапсулировано байт")));
        out.push_back(counter<&ipsec_part_t::pkts_decap_ce>(
            "pkts_decap_ce", en_ru("Decrypt errors (packets)", "Ошибки дешифрации (пакетов)")));
        out.push_back(counter<&ipsec_part_t::pkts_decap_ae>(
            "pkts_decap_ae", en_ru("Auth errors (packets)", "Ошибки аутентификации (пакетов)")));
        out.push_back(counter<&ipsec_part_t::pkts_decap_re>(
            "pkts_decap_re", en_ru("Reply errors (packets)", "Ошибки атак воспроизведения (пакетов)")));
        out.push_back(counter<&ipsec_part_t::pkts_decap_tl>(
            "pkts_decap_tl", en_ru("Traffic limit errors (packets)", "Ошибки ограничения трафика (пакетов)")));
        out.push_back(counter<&ipsec_part_t::pkts_decap_oe>(
            "pkts_decap_oe", en_ru("Other decap errors (packets)", "Прочие ошибки декапсуляции (пакетов)")));
        out.push_back(
            counter<&ipsec_part_t::pkts_encap>("pkts_encap", en_ru("Encapsulated packets", "Инкапсулировано пакетов")));
        out.push_back(
            counter<&ipsec_part_t::bytes_encap>("bytes_encap", en_ru("Encapsulated bytes", "Инкапсулировано байт")));
        out.push_back(counter<&ipsec_part_t::pkts_encap_ce>(
            "pkts_encap_ce", en_ru("Encrypt/Other errors (packets)", "Ошибки шифрации (пакетов)")));
    }
};

// These two are free functions because only ESP has the original addresses. In PartFields they
// would not compile once used for AH or IPComp.
uint32_t espOrigPeer(const ESP::container_t& p) { return p.orig_peer_ip; }
uint32_t espOrigLocal(const ESP::container_t& p) { return p.orig_local_ip; }

// Builds 18 descriptors: seven from the head, one of its own and ten counters. The vector hands
// its descriptors to the caller, which becomes their owner.
std::vector<std::unique_ptr<t_ValidatorInfo<AH::container_t>>> ahFields() {
    typedef PartFields<AH::container_t> F;
    std::vector<F::PInfo> out;
    F::head(out, false);
    out.push_back(F::own<&AH::container_t::auth>("auth", en_ru("Authentication", "Аутентификация")));
    F::counters(out);
    return out;
}

// Gives 21 descriptors: the seven of the head, two texts, two addresses and the ten counters.
std::vector<std::unique_ptr<t_ValidatorInfo<ESP::container_t>>> espFields() {
    typedef PartFields<ESP::container_t> F;
    typedef ESP::container_t P;
    std::vector<F::PInfo> out;
    F::head(out, false);
    out.push_back(F::own<&P::transform>("transform", en_ru("Transform", "Преобразование")));
    out.push_back(F::own<&P::auth>("auth", en_ru("Authentication", "Аутентификация")));
    out.push_back(field<P, ipaddr_Operations, t_GetValidator<P, ipaddr_Operations, espOrigPeer>>(
        "orig_peer_ip", en_ru("Original Peer ip", "Исходный адрес партнера")));
    out.push_back(field<P, ipaddr_Operations, t_GetValidator<P, ipaddr_Operations, espOrigLocal>>(
        "orig_local_ip", en_ru("Original Local ip", "Исходный адрес локальный")));
    F::counters(out);
    return out;
}

// Passing true selects the CPI titles. The AH and ESP counters are not added, so this list ends at
// eight descriptors.
std::vector<std::unique_ptr<t_ValidatorInfo<IPcomp::container_t>>> ipcompFields() {
    typedef PartFields<IPcomp::container_t> F;
    std::vector<F::PInfo> out;
    F::head(out, true);
    out.push_back(F::own<&IPcomp::container_t::compression>("compression", en_ru("Transform", "Преобразование")));
    return out;
}

}  // namespace

// The part catalogues live beside the bundle's fields that stand for them.
struct PartCatalogues {
    // Holding the descriptors by unique_ptr gives each a fixed address, which the ChildInfo
    // objects rely on for as long as they exist.
    std::vector<std::unique_ptr<t_ValidatorInfo<AH::container_t>>> ah = ahFields();
    std::vector<std::unique_ptr<t_ValidatorInfo<ESP::container_t>>> esp = espFields();
    std::vector<std::unique_ptr<t_ValidatorInfo<IPcomp::container_t>>> ipcomp = ipcompFields();
};

// The catalogues are built before the body runs, because the loops below take pointers into them.
Validators::Validators() : parts_(new PartCatalogues) {
    Info all[] = {
        text<&container_t::idstr>("idstr", "ID"),
        text<&container_t::ike_saref_str>("ike_saref_str", en_ru("IKE SA reference", "Ссылка на IKE SA")),
        text<&container_t::ike_id_remote>("ike_id_remote", en_ru("IKE SA Remote ID", "IKE SA ID партнера")),
        got<ipsecmode_Operations, modeOf>("mode", en_ru("Mode", "Режим")),
        got<ipsecrole_Operations, roleOf>("role", en_ru("Role", "Роль")),
        text<&container_t::peer_id>("peer_id", en_ru("Peer  Id", "Id  партнера")),
        text<&container_t::local_id>("local_id", en_ru("Local Id", "Id локальный")),
        got<ipaddr_Operations, peerIp>("peer_ip", en_ru("Peer IP", "Адрес партнера")),
        got<ipport_Operations, peerPort>("peer_port", en_ru("Peer Port", "Порт партнера")),
        got<ipaddr_Operations, localIp>("local_ip", en_ru("Local IP", "Адрес локальный")),
        got<ipport_Operations, localPort>("local_port", en_ru("Local Port", "Порт локальный")),
        got<ipaddr_Operations, cfgServer>("ike_cfg_server",
                                          en_ru("IKE-CFG address (server)", "IKE-CFG адрес (сервер)")),
        text<&container_t::dhgroup>("dhgroup", en_ru("DH group", "DH группа")),
        text<&container_t::filter>("filter", en_ru("Filter", "Фильтр")),
        text<&container_t::rule>("rule", en_ru("Rule", "Правило")),
    };
    // The bundle's 15 own fields come first, then 18 for AH, 21 for ESP and 8 for IPComp, so the
    // loops add 62 fields in all.
    for (Info& info : all) own(owned_, fields, std::move(info));
    for (const auto& p : parts_->ah)
        own(owned_, fields, Info(new ChildInfo<AH::container_t, &container_t::ah>(p.get(), "ah_", "(AH) ")));
    for (const auto& p : parts_->esp)
        own(owned_, fields, Info(new ChildInfo<ESP::container_t, &container_t::esp>(p.get(), "esp_", "(ESP) ")));
    for (const auto& p : parts_->ipcomp)
        own(owned_, fields,
            Info(new ChildInfo<IPcomp::container_t, &container_t::ipcomp>(p.get(), "ipcomp_", "(IPcomp) ")));
}

// The bundle's fields go before the part catalogues they stand for.
Validators::~Validators() {
    // Each ChildInfo holds a pointer into parts_. Clearing owned_ in the body destroys them while
    // the catalogues still exist, whatever order the members are declared in.
    owned_.clear();
    // These pointers refer to objects that the line above has just destroyed, so they are dropped
    // as well.
    fields.clear();
}

}  // namespace IPsec
}  // namespace MON
