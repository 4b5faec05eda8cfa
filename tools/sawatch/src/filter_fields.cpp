// The filter area's rule fields and operation sets (see filter_fields.h).
#include "sawatch/filter_fields.h"

#include "iputils.h"
#include "sawatch/monitor_localizer.h"
#include "sawatch/monitor_utils.h"

namespace MON {
namespace FiltDB {
namespace {
const char* en_ru(const char* en, const char* ru) { return LC::getstr_EN_RU(en, ru); }

bool asciiIequal(const std::string& a, const char* b) {
    size_t k = 0;
    for (; k < a.size() && b[k] != '\0'; ++k) {
        unsigned char x = static_cast<unsigned char>(a[k]), y = static_cast<unsigned char>(b[k]);
        if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return k == a.size() && b[k] == '\0';
}
}  // namespace

bool SelectorHoldsIp(const ranges_t& set, const TIPRange& e) {
    for (const _sel_range& r : set) {
        if (r.fromAddr <= e.from && r.toAddr >= e.to) return true;
    }
    return false;
}

bool SelectorHoldsPort(const ranges_t& set, const TPortRange& e) {
    for (const _sel_range& r : set) {
        if (r.fromProto != r.toProto || (r.fromProto != 6 && r.fromProto != 17)) continue;
        if (r.fromPort <= e.from && r.toPort >= e.to) return true;
    }
    return false;
}

filtertype_Operations::filtertype_Operations() {
    description = en_ru("filter type operations", "операции с типом фильтра");
    add(equal, "equal", "==", en_ru("equal", "равен"));
    add(not_equal, "not_equal", "!=", en_ru("not equal", "не равен"));
    values.push_back(EtalonValue_t{1, "dynamic", en_ru("Dynamic", "Динамический")});
    values.push_back(EtalonValue_t{0, "static", en_ru("Static", "Статический")});
}

bool filtertype_Operations::etalonFromStr(const std::string& text, bool& etalon) {
    struct Named {
        bool value;
        const char* name;
        const char* label;
    };
    const Named named[] = {{true, "dynamic", en_ru("Dynamic", "Динамический")},
                           {false, "static", en_ru("Static", "Статический")}};
    for (const Named& n : named) {
        // The label by the monitor's comparison, which folds Russian letters too.
        if (asciiIequal(text, n.name) || c_str_compare_ignorecase(text.c_str(), n.label)) {
            etalon = n.value;
            return true;
        }
    }
    return false;
}

ipinsel_Operations::ipinsel_Operations() {
    description = en_ru("filter selector ip operations", "операции с адресом в селекторе фильтра");
    add(contain, "contain", "<<", en_ru("contain", "содержит"));
    add(not_contain, "not_contain", "!<<", en_ru("not contain", "не содержит"));
}

bool ipinsel_Operations::etalonFromStr(const std::string& text, TIPRange& etalon) {
    TIPRange parsed;
    if (!IPUtils::str2ip_range(text.c_str(), parsed.from, parsed.to)) return false;
    etalon = parsed;
    return true;
}

portinsel_Operations::portinsel_Operations() {
    description = en_ru("filter selector port operations", "операции с портом в селекторе фильтра");
    add(contain, "contain", "<<", en_ru("contain", "содержит"));
    add(not_contain, "not_contain", "!<<", en_ru("not contain", "не содержит"));
}

bool portinsel_Operations::etalonFromStr(const std::string& text, TPortRange& etalon) {
    TPortRange parsed;
    if (!IPUtils::str2port_range(text.c_str(), parsed.from, parsed.to)) return false;
    etalon = parsed;
    return true;
}

Validators::Validators()
    : type("type", en_ru("Type", "Тип")),
      name("name", en_ru("Name", "Название")),
      action("action", en_ru("Action", "Действие")),
      log_level("log_level", en_ru("Log level", "Уровень лога")),
      flags_str("flags_str", en_ru("Flags", "Флаги")),
      comment("comment", en_ru("Comment", "Комментарий")),
      if_names("if_names", en_ru("Interface", "Интерфейс")),
      srcsel_as_str("srcsel_as_str", en_ru("Local selector", "Локальный селектор")),
      srcsel_ip("srcsel_ip", en_ru("Local selector ip", "Адрес из локального селектора")),
      srcsel_port("srcsel_port", en_ru("Local selector port", "Порт из локального селектора")),
      dstsel_as_str("dstsel_as_str", en_ru("Remote selector", "Удаленный селектор")),
      dstsel_ip("dstsel_ip", en_ru("Remote selector ip", "Адрес из удаленного селектора")),
      dstsel_port("dstsel_port", en_ru("Remote selector port", "Порт из удаленного селектора")),
      pkt_in("pkt_in", en_ru("In packets", "Входящих пакетов")),
      pkt_out("pkt_out", en_ru("Out packets", "Исходящих пакетов")),
      bytes_in("bytes_in", en_ru("In bytes", "Входящих байт")),
      bytes_out("bytes_out", en_ru("Out bytes", "Исходящих байт")),
      drop_in("drop_in", en_ru("In bytes dropped", "Входящих байт отброшено")),
      drop_out("drop_out", en_ru("Out bytes dropped", "Исходящих байт отброшено")),
      miss_in("miss_in", en_ru("In cache miss", "Входящих промахов в кэше")),
      miss_out("miss_out", en_ru("Out cache miss", "Исходящих промахов в кэше")),
      fh_count("fh_count", en_ru("Cache entries", "Записей в кэше")),
      fwprocs("fwprocs", en_ru("Firewall procs", "Фаервольные процедуры")),
      fields{&type,      &name,        &action,        &log_level, &flags_str,   &comment,  &if_names, &srcsel_as_str,
             &srcsel_ip, &srcsel_port, &dstsel_as_str, &dstsel_ip, &dstsel_port, &pkt_in,   &pkt_out,  &bytes_in,
             &bytes_out, &drop_in,     &drop_out,      &miss_in,   &miss_out,    &fh_count, &fwprocs} {}

}  // namespace FiltDB
}  // namespace MON
