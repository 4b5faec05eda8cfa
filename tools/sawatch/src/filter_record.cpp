// The filter record: its decoder, texts, rates and views.
#include "sawatch/filter_record.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "consolekit/cliconv.h"
#include "sawatch/monitor_localizer.h"
#include "sawatch/tableview.h"

namespace MON {
namespace FiltDB {
namespace {

const char* en_ru(const char* en, const char* ru) { return LC::getstr_EN_RU(en, ru); }

uint32_t systemNow(void*) { return static_cast<uint32_t>(time(nullptr)); }
const clock_ops_t kSystemClock = {systemNow, nullptr};
const clock_ops_t* g_clock = &kSystemClock;

void requireBytes(CommandStreamIn& in, uint64_t n) {
    if (in.remaining() < n) throw CommandStreamError();
}

// A range set: its byte length, then whole 16-byte entries. A length that is
// no multiple of the entry size or exceeds the bytes left is a malformed
// reply, refused before anything is allocated; the set stays as it was.
void readRanges(CommandStreamIn& in, FxArr<_sel_range>& out) {
    uint32_t length;
    in >> length;
    if (length % _sel_range::kWireSize != 0 || length > in.remaining()) throw CommandStreamError();
    const uint32_t count = length / _sel_range::kWireSize;
    in.charge(static_cast<uint64_t>(count) * sizeof(_sel_range));
    std::vector<uint8_t> bytes(length);
    for (uint8_t& b : bytes) in >> b;
    out.resize(count);
    for (uint32_t k = 0; k < count; ++k) out[k] = _sel_range::decode(bytes.data() + k * _sel_range::kWireSize);
}

// A side's text: its main set, then the firewall stages' sets when present.
void selectorText(const FxArr<_sel_range>& main, const FxArr<_sel_range>& in, const FxArr<_sel_range>& out,
                  std::string& text) {
    text.clear();
    ParseFilterSelector(main.data(), main.size(), text);
    if (!in.empty()) {
        std::string part;
        ParseFilterSelector(in.data(), in.size(), part);
        text += "\nfw in:\n";
        text += part;
    }
    if (!out.empty()) {
        std::string part;
        ParseFilterSelector(out.data(), out.size(), part);
        text += "\nfw out:\n";
        text += part;
    }
}

std::string rateText(const container_t& r, uint64_t stats_t::*counter) {
    float rate;
    if (!Rate(r, counter, rate)) return std::string();
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(rate));
    return buffer;
}

std::string llu(uint64_t v) {
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(v));
    return buffer;
}

std::string statsText(uint64_t packets, uint64_t bytes, uint64_t drops) {
    fmt_t fmt;
    std::string text = en_ru("Pcap: ", "Перехвачено: ");
    text += fmt.GetPacketsBytesStr_(packets, bytes);
    text += en_ru("\nDrop: ", "\nОтброшено: ");
    text += fmt.GetInt64Str_(drops);
    return text;
}

}  // namespace

void SetClock(const clock_ops_t* ops) { g_clock = ops != nullptr ? ops : &kSystemClock; }
uint32_t ClockNow() { return g_clock->now(g_clock->context); }

void filter_id_t::read(CommandStreamIn& in) {
    requireBytes(in, kWireSize);
    uint8_t pad;
    in >> w[0] >> w[1] >> dynamic >> pad >> pad >> pad;
}

void filter_id_t::write(std::string& out) const {
    uint8_t b[kWireSize] = {};
    memcpy(b, w, sizeof w);
    b[8] = dynamic;
    out.append(reinterpret_cast<const char*>(b), sizeof b);
}

void stats_t::read(CommandStreamIn& in) {
    requireBytes(in, kWireSize);
    in >> pkt_in >> pkt_out >> bytes_in >> bytes_out >> drop_in >> drop_out >> miss_in >> miss_out >> fh_count >>
        unused >> ttl;
}

void container_t::ClientGet(CommandStreamIn& in, container_t& r) {
    const bool full = r.updates == 0;
    r.parentid.read(in);
    if (full) {
        in >> r.name;
        uint32_t code;
        in >> code;
        r.action = ActionText(code);
        in >> r.log_level;
        in >> r.flags;
        r.flags_str.clear();
        AppendFlagsAndTTLString(r.flags_str, r.flags, 0);
        in >> r.comment;
    }
    in >> r.if_names;
    if (full) {
        readRanges(in, r.selector_src);
        readRanges(in, r.selector_src_fw_in);
        readRanges(in, r.selector_src_fw_out);
        selectorText(r.selector_src, r.selector_src_fw_in, r.selector_src_fw_out, r.srcsel_as_str);
        readRanges(in, r.selector_dst);
        readRanges(in, r.selector_dst_fw_in);
        readRanges(in, r.selector_dst_fw_out);
        selectorText(r.selector_dst, r.selector_dst_fw_in, r.selector_dst_fw_out, r.dstsel_as_str);
    }
    uint8_t loaded;
    in >> loaded;
    r.is_loaded = loaded == 1;
    const uint32_t now = ClockNow();
    r.diff_time = full ? 0 : static_cast<int32_t>(now - r.first_time);
    r.first_time = now;
    r.first_stats = r.stats;
    if (r.is_loaded) r.stats.read(in);
    if (full) in >> r.fwprocs;
    in >> r.order;
    r.countDecode();
}

const char* ActionText(uint32_t code) {
    switch (code) {
        case 1: return en_ru("DROP", "Отбрасывать");
        case 2: return en_ru("PASS", "Пропускать");
        case 3: return en_ru("APPLY(DROP)", "Применять(Отбрасывать)");
        case 4: return en_ru("APPLY(PASS)", "Применять(Пропускать)");
        case 5: return en_ru("APPLY", "Применять");
        default: return en_ru("UNDEFINED", "НЕОПРЕДЕЛЕНО");
    }
}

const char* LogLevelText(LogLevel_t level) {
    switch (level) {
        case 0: return en_ru("Disabled", "Запрещен");
        case 1: return en_ru("Events", "События");
        case 2: return en_ru("Details", "Подробный");
        case 3: return en_ru("Debug", "Отладочный");
        default: return en_ru("UNDEFINED", "НЕОПРЕДЕЛЕН");
    }
}

std::string NameText(const container_t& r) {
    std::string text = r.name;
    if (r.stats.ttl != 0) {
        char buffer[32];
        snprintf(buffer, sizeof buffer, ", ttl: %u", r.stats.ttl);
        text += buffer;
    }
    if (!r.flags_str.empty()) {
        text += " (";
        text += r.flags_str;
        text += ")";
    }
    return text;
}

bool Rate(const container_t& r, uint64_t stats_t::*counter, float& rate) {
    if (r.diff_time == 0) return false;
    const uint64_t growth = r.stats.*counter - r.first_stats.*counter;
    rate = static_cast<float>(growth) / static_cast<float>(r.diff_time);
    return true;
}

void clitable_View::ClientViewHeader(ConsoleTableViewWrap& view, unsigned) {
    view.AddColumn(en_ru("Name", "Название"), 56);
    view.AddColumn(en_ru("Action", "Действие"), 12);
    view.AddColumn(en_ru("Log level", "Уровень лога"), 12);
}

void clitable_View::ClientViewData(ConsoleTableViewWrap& view, const container_t& r, unsigned first) {
    const std::string name = NameText(r);
    const char* const texts[3] = {name.c_str(), r.action.c_str(), LogLevelText(r.log_level)};
    const unsigned count = static_cast<unsigned>(view.widths.size());
    for (unsigned k = 0; k < 3; ++k) {
        const unsigned index = first + k;
        if (index >= count) continue;
        view.row.View_SetText(index, texts[k]);
        if (index + 1 == count) view.PrintRow(view.row);
    }
}

void ForEachDetailRow(const container_t& r, detail_row_fn row, void* sink) {
    auto put = [&](const char* label, const std::string& value) {
        if (!value.empty()) row(sink, label, value.c_str());
    };
    put(en_ru("Name", "Название"), NameText(r));
    put(en_ru("Local selector", "Локальный селектор"), r.srcsel_as_str);
    put(en_ru("Remote selector", "Удаленный селектор"), r.dstsel_as_str);
    put(en_ru("Interface", "Интерфейс"), r.if_names);
    put(en_ru("Action", "Действие"), r.action);
    put(en_ru("Log level", "Уровень лога"), LogLevelText(r.log_level));
    const stats_t& s = r.stats;
    put(en_ru("In stats", "Статистика на вход"), statsText(s.pkt_in, s.bytes_in, s.drop_in));
    put(en_ru("Out stats", "Статистика на выход"), statsText(s.pkt_out, s.bytes_out, s.drop_out));
    put(en_ru("In packets per second", "Входящих пакетов в секунду"), rateText(r, &stats_t::pkt_in));
    put(en_ru("In bytes per second", "Входящих байт в секунду"), rateText(r, &stats_t::bytes_in));
    put(en_ru("Out packets per second", "Исходящих пакетов в секунду"), rateText(r, &stats_t::pkt_out));
    put(en_ru("Out bytes per second", "Исходящих байт в секунду"), rateText(r, &stats_t::bytes_out));
    put(en_ru("In cache miss", "Входящих промахов в кэше"), llu(s.miss_in));
    put(en_ru("Out cache miss", "Исходящих промахов в кэше"), llu(s.miss_out));
    put(en_ru("In cache miss per second", "Входящих промахов в кэше в секунду"), rateText(r, &stats_t::miss_in));
    put(en_ru("Out cache miss per second", "Исходящих промахов в кэше в секунду"), rateText(r, &stats_t::miss_out));
    put(en_ru("Cache entries", "Записей в кэше"), llu(s.fh_count));
    put(en_ru("Firewall procs", "Фаервольные процедуры"), r.fwprocs);
    put(en_ru("Comment", "Комментарий"), r.comment);
}

namespace {
// Each row a label cell and a value cell printed at once.
void tableRow(void* sink, const char* label, const char* value) {
    auto& view = *static_cast<ConsoleTableViewWrap*>(sink);
    view.row.View_SetText(0, label);
    view.row.View_SetText(1, value);
    view.PrintRow(view.row);
}
void listRow(void* sink, const char* label, const char* value) {
    static_cast<ConsoleListViewWrap*>(sink)->Field(label, value);
}
void rows(ConsoleTableViewWrap& view, const container_t& r) { ForEachDetailRow(r, tableRow, &view); }
void rows(ConsoleListViewWrap& view, const container_t& r) { ForEachDetailRow(r, listRow, &view); }
}  // namespace

template <class View>
unsigned guitable_View::ClientViewDetails(View& view, const container_t& record, void*, unsigned count) {
    rows(view, record);
    return count;
}

template unsigned guitable_View::ClientViewDetails(ConsoleTableViewWrap&, const container_t&, void*, unsigned);
template unsigned guitable_View::ClientViewDetails(ConsoleTableViewDetails&, const container_t&, void*, unsigned);
template unsigned guitable_View::ClientViewDetails(ConsoleListViewWrap&, const container_t&, void*, unsigned);

}  // namespace FiltDB
}  // namespace MON
