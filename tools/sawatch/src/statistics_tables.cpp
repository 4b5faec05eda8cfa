// The statistics records' decoders and the rows printed from them: each
// table is a list of (label, label, value) rows, the value named by its kind
// and the byte offsets it reads.
#include "sawatch/statistics_tables.h"

#include <string.h>

#include "sawatch/monitor_localizer.h"

namespace MON {

namespace {

// Byte order is fixed by the shifts, so the result does not depend on the host: bytes 34 12 (hex)
// give 0x1234. The cast to uint8_t comes first because a plain char may be signed, and a byte of
// 0x80 or more would then spread ones over the upper bits. The helpers do no bounds check, so
// callers must test the record's size beforehand.
uint16_t le16(const std::string& b, size_t off) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[off]) | static_cast<uint8_t>(b[off + 1]) << 8);
}
uint32_t le32(const std::string& b, size_t off) {
    uint32_t v = 0;
    // Runs from the top byte down to byte 0, so the bytes 01 02 00 00 build 0x0201, or 513. The
    // decrement sits inside the test because i is unsigned and a check for i >= 0 would never
    // fail.
    for (size_t i = 4; i-- > 0;) v = v << 8 | static_cast<uint8_t>(b[off + i]);
    return v;
}
// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t le64(const std::string& b, size_t off) { return static_cast<uint64_t>(le32(b, off + 4)) << 32 | le32(b, off); }

const char* lc(const char* en, const char* ru) { return LC::getstr_EN_RU(en, ru); }

// Built directly and not through add, which would drop a row whose value is empty. Every table
// therefore has at least this one row, even when none of its values is shown.
StatRows titled(const char* title) { return StatRows{StatRow(title, "")}; }

// An empty value means the row is not shown, so a formatter hides a row by returning "". The value
// must not be null, as its first character is read at once.
void add(StatRows& rows, const char* en, const char* ru, const char* value) {
    if (*value != '\0') rows.emplace_back(lc(en, ru), value);
}

// --- the packet dispatcher ---

enum DispKind { D_GROUPED, D_PACKETS_BYTES, D_SUM };
// One printed line of the dispatcher table. a and b are byte offsets into the wire record,
// multiples of 8; D_GROUPED reads just a, and its b is a filler 0 that does not mean offset 0.
struct DispRow {
    const char* en;
    const char* ru;
    DispKind kind;
    uint16_t a, b;
};
// Rows stand in display order, not in record order. The offsets cover the twenty 64-bit words from
// 0 to 152 once each: the outgoing counters lie at 0 to 72 and the incoming ones at 80 to 152. The
// dropped row takes its incoming word, 112, before its outgoing word, 32, and adds them up.
const DispRow kDispRows[] = {
    {"Packets (bytes) received", "Получено пакетов (байт)", D_PACKETS_BYTES, 80, 88},
    {"Packets (bytes) sent", "Послано пакетов (байт)", D_PACKETS_BYTES, 0, 8},
    {"Decapsulated packets", "Расшифровано пакетов", D_GROUPED, 120, 0},
    {"Encapsulated packets", "Зашифровано пакетов", D_GROUPED, 40, 0},
    {"Packets received unsecure", "Получено незашифрованных пакетов", D_GROUPED, 96, 0},
    {"Packets sent unsecure", "Послано незашифрованных пакетов", D_GROUPED, 16, 0},
    {"Incoming errors", "Ошибки во входящих пакетах", D_GROUPED, 104, 0},
    {"Outgoing errors", "Ошибки в исходящих пакетах", D_GROUPED, 24, 0},
    {"Incoming auth errors", "Ошибки аутентификации во входящих пакетах", D_GROUPED, 144, 0},
    {"Incoming anti-replay errors", "Ошибки при подавлении атак воспроизведения во входящих пакетах", D_GROUPED, 152,
     0},
    {"Dropped packets (in/out)", "Отброшено пакетов (входящих/исходящих)", D_SUM, 112, 32},
    {"Input frags consumed", "Количество использованных входных фрагментов", D_GROUPED, 128, 0},
    {"Output frags consumed", "Количество использованных выходных фрагментов", D_GROUPED, 48, 0},
    {"Output frags created", "Количество созданных выходных фрагментов", D_GROUPED, 56, 0},
    {"Decrease MTU requests", "Количество пакетов - запросов на понижение MTU", D_GROUPED, 64, 0},
    {"Incoming packets not found in hash table",
     "Количество промахов для входящих пакетов при поиске фильтра в хэш-таблице", D_GROUPED, 136, 0},
    {"Outgoing packets not found in hash table",
     "Количество промахов для исходящих пакетов при поиске фильтра в хэш-таблице", D_GROUPED, 72, 0},
};

// --- the IKE engine ---

// I_EXCHANGE reads the exchange counters of kind a: completed and failed,
// initiated and responded.
enum IkeKind { I_U32, I_RATIO, I_RATIO4, I_TRIO, I_EXCHANGE };
// Describes one line of either IKE table. How many of a to d count depends on the kind: one for
// I_U32, two for I_RATIO, three for I_TRIO, four for I_RATIO4. They are byte offsets of u32 words,
// except with I_EXCHANGE, where a is an exchange number and the rest is unused.
struct IkeRow {
    const char* en;
    const char* ru;
    IkeKind kind;
    uint16_t a, b, c, d;
};
// The I_RATIO4 offsets go initiated completed, initiated failed, responded completed, responded
// failed. The record keeps the completed pair together (132, 136) and the failed pair together
// (156, 160), so the offsets interleave here to match the label.
const IkeRow kIke1Rows[] = {
    {"IKE SAs created (failed) initiated/responded", "IKE SA создано (не создано) инициированных/отвеченных", I_RATIO4,
     132, 156, 136, 160},
    {"Denied IKE SAs requests", "Отвергнуто запросов на создание IKE SA", I_U32, 352, 0, 0, 0},
    {"IPsec SA bundles created", "IPsec SA создано", I_U32, 364, 0, 0, 0},
    {"MM exchanges completed (failed) initiated/responded", "MM обменов успешных (неуспешных) инициировано/отвечено",
     I_EXCHANGE, 1, 0, 0, 0},
    {"AM exchanges completed (failed) initiated/responded", "AM обменов успешных (неуспешных) инициировано/отвечено",
     I_EXCHANGE, 2, 0, 0, 0},
    {"QM exchanges completed (failed) initiated/responded", "QM обменов успешных (неуспешных) инициировано/отвечено",
     I_EXCHANGE, 3, 0, 0, 0},
    {"IX exchanges completed (failed) initiated/responded", "IX обменов успешных (неуспешных) инициировано/отвечено",
     I_EXCHANGE, 4, 0, 0, 0},
    {"TX exchanges completed (failed) initiated/responded", "TX обменов успешных (неуспешных) инициировано/отвечено",
     I_EXCHANGE, 5, 0, 0, 0},
};
// Reads the same record as the IKEv1 table, at other offsets and exchange numbers. Offsets follow
// the wording of the label and need not ascend: the COOKIE row takes 376 before 372, and the
// collision counts of the two rekey rows, 412 and 416, lie apart from their initiated and
// responded counts.
const IkeRow kIke2Rows[] = {
    {"IKE SAs created (failed) initiated/responded", "IKE SA создано (не создано) инициированных/отвеченных", I_RATIO4,
     140, 164, 144, 168},
    {"Resumed IKE SAs initiated/responded", "IKE SA возобновлено инициированных/отвеченных", I_RATIO, 380, 384, 0, 0},
    {"IKE SA redirections received/sent", "Перенаправлений при создании IKE SA получено/послано", I_RATIO, 388, 392, 0,
     0},
    {"COOKIE requested/sent", "COOKIE запрошено/отослано", I_RATIO, 376, 372, 0, 0},
    {"Denied IKE SA requests", "Отвергнуто запросов на создание IKE SA", I_U32, 356, 0, 0, 0},
    {"IKE SA rekeys initiated/responded/collisions", "Обновлений ключей IKE SA инициированых/отвеченых/коллизий",
     I_TRIO, 396, 400, 412, 0},
    {"IPsec SA bundles created", "IPsec SA создано", I_U32, 368, 0, 0, 0},
    {"IPsec SA rekeys initiated/responded/collisions", "Обновлений ключей IPsec SA инициированых/отвеченых/коллизий",
     I_TRIO, 404, 408, 416, 0},
    {"Attempts to rekey non-existent IPsec SA by this host/by peer",
     "Попыток обновления ключей несуществующей IPsec SA данным хостом/партнером", I_RATIO, 420, 424, 0, 0},
    {"Temporary rekey failures on this host/on peer", "Временных отказов в обновлении ключей данным хостом/партнером",
     I_RATIO, 428, 432, 0, 0},
    {"INIT exchanges completed (with errors or failed) initiated/responded",
     "INIT обменов успешных (с ошибками или неуспешных) инициировано/отвечено", I_EXCHANGE, 7, 0, 0, 0},
    {"RESUME exchanges completed (with errors or failed) initiated/responded",
     "RESUME обменов успешных (с ошибками или неуспешных) инициировано/отвечено", I_EXCHANGE, 6, 0, 0, 0},
    {"AUTH exchanges completed (with errors or failed) initiated/responded",
     "AUTH обменов успешных (с ошибками или неуспешных) инициировано/отвечено", I_EXCHANGE, 8, 0, 0, 0},
    {"CHILD exchanges completed (with errors or failed) initiated/responded",
     "CHILD обменов успешных (с ошибками или неуспешных) инициировано/отвечено", I_EXCHANGE, 9, 0, 0, 0},
    {"INFO exchanges completed (with errors or failed) initiated/responded",
     "INFO обменов успешных (с ошибками или неуспешных) инициировано/отвечено", I_EXCHANGE, 10, 0, 0, 0},
};

// The exchange counters: completed from 172, failed from 260, a pair
// (initiated, responded) of u32 per kind.
constexpr unsigned kExchangesDone = 172, kExchangesFailed = 260;

// Turns a byte offset, as the tables write it, into an index of the decoded words: 132 becomes
// w[33]. Offsets must be multiples of 4, because the division drops a remainder silently, and must
// stay inside the record.
uint32_t ikeWord(const IkeInfo& r, unsigned off) { return r.w[off / 4]; }

// Shared by both IKE versions; the row array arrives as a pointer, so its length has to be passed
// along. One formatter serves all rows, and each text is handed to add before the next one is
// formatted.
StatRows ikeRows(const char* title, const IkeRow* rows, size_t n, const IkeInfo& r) {
    StatRows out = titled(title);
    fmt_t f;
    for (size_t i = 0; i < n; ++i) {
        const IkeRow& row = rows[i];
        auto w = [&r](unsigned off) { return ikeWord(r, off); };
        // Starting from an empty text means a row whose kind has no case below is left out by add.
        const char* v = "";
        switch (row.kind) {
            case I_U32: v = f.GetIntStr_(w(row.a)); break;
            case I_RATIO: v = f.GetRatioIntStr_(w(row.a), w(row.b)); break;
            case I_RATIO4: v = f.GetRatio4IntStr_(w(row.a), w(row.b), w(row.c), w(row.d)); break;
            case I_TRIO: v = f.GetTrioIntStr_(w(row.a), w(row.b), w(row.c)); break;
            case I_EXCHANGE: {
                // A pair of u32 takes 8 bytes. Exchange 3 gives k = 24 and reads 196 and 284 for
                // the initiated side, 200 and 288 for the responded side. The completed block has
                // room for exchanges 0 to 10, as 172 + 11 * 8 = 260 is where the failed block
                // begins; a number of 11 would read failures as completions.
                const unsigned k = row.a * 8;
                v = f.GetRatio4IntStr_(w(kExchangesDone + k), w(kExchangesFailed + k), w(kExchangesDone + k + 4),
                                       w(kExchangesFailed + k + 4));
                break;
            }
        }
        add(out, row.en, row.ru, v);
    }
    return out;
}

// --- the cluster ---

enum HaKind { H_STARTED, H_STOPPED, H_COUNT, H_MESSAGES, H_ERRORS, H_RECEIVED };
// The kind decides how which is used: H_STARTED, H_STOPPED and H_COUNT take it as an index into
// modes, the other three as an index into blocks. A row that mixes the two would read an unrelated
// counter.
struct HaRow {
    const char* en;
    const char* ru;
    HaKind kind;
    unsigned which;  // the mode or the message block
};
using HA::totalstats_t;
// The mode rows come first, three per mode, then the message rows. The unknown messages have a
// received row alone, without errors or a sent side.
const HaRow kHaRows[] = {
    {"Single start at", "Одиночный режим начат", H_STARTED, totalstats_t::SINGLE},
    {"Single stop at", "Одиночный режим завершён", H_STOPPED, totalstats_t::SINGLE},
    {"Single start count", "Переходов в одиночный режим", H_COUNT, totalstats_t::SINGLE},
    {"Active start at", "Активный режим начат", H_STARTED, totalstats_t::ACTIVE},
    {"Active stop at", "Активный режим завершён", H_STOPPED, totalstats_t::ACTIVE},
    {"Active start count", "Переходов в активный режим", H_COUNT, totalstats_t::ACTIVE},
    {"Passive start at", "Пассивный режим начат", H_STARTED, totalstats_t::PASSIVE},
    {"Passive stop at", "Пассивный режим завершён", H_STOPPED, totalstats_t::PASSIVE},
    {"Passive start count", "Переходов в пассивный режим", H_COUNT, totalstats_t::PASSIVE},
    {"Total recv/sent messages (bytes)", "Всего полученных/отправленных сообщений (байт)", H_MESSAGES,
     totalstats_t::TOTAL},
    {"Total errors in recv/sent messages", "Всего ошибок при получении/отправке сообщений", H_ERRORS,
     totalstats_t::TOTAL},
    {"Unknown messages (bytes) recv", "Неизвестных сообщений (байт) получено", H_RECEIVED, totalstats_t::UNKNOWN},
    // The Russian "Cоздание" labels begin with the Latin C, as the daemon's
    // other clients show them.
    {"Create IKE SA: recv/sent messages (bytes)", "Cоздание IKE SA: полученных/отправленных сообщений (байт)",
     H_MESSAGES, totalstats_t::CREATE_SA},
    {"Create IKE SA: errors in recv/sent messages", "Cоздание IKE SA: ошибок при получении/отправке сообщений",
     H_ERRORS, totalstats_t::CREATE_SA},
    {"Delete IKE SA: recv/sent messages (bytes)", "Удаление IKE SA: полученных/отправленных сообщений (байт)",
     H_MESSAGES, totalstats_t::DELETE_SA},
    {"Delete IKE SA: errors in recv/sent messages", "Удаление IKE SA: ошибок при получении/отправке сообщений",
     H_ERRORS, totalstats_t::DELETE_SA},
    {"Update IKE SA: recv/sent messages (bytes)",
     "Обновление параметров IKE SA: полученных/отправленных сообщений (байт)", H_MESSAGES, totalstats_t::UPDATE_SA},
    {"Update IKE SA: errors in recv/sent messages",
     "Обновление параметров IKE SA: ошибок при получении/отправке сообщений", H_ERRORS, totalstats_t::UPDATE_SA},
    {"Request IKE SA list: recv/sent messages (bytes)",
     "Запрос списка IKE SA: полученных/отправленных сообщений (байт)", H_MESSAGES, totalstats_t::REQUEST_SA_LIST},
    {"Request IKE SA list: errors in recv/sent messages",
     "Запрос списка IKE SA: ошибок при получении/отправке сообщений", H_ERRORS, totalstats_t::REQUEST_SA_LIST},
    {"Get IKE SA: recv/sent messages (bytes)", "Запрос IKE SA: полученных/отправленных сообщений (байт)", H_MESSAGES,
     totalstats_t::GET_SA},
    {"Get IKE SA: errors in recv/sent messages", "Запрос IKE SA: ошибок при получении/отправке сообщений", H_ERRORS,
     totalstats_t::GET_SA},
    {"IKE-CFG sync: recv/sent messages (bytes)", "IKE-CFG обновление записей: полученных/отправленных сообщений (байт)",
     H_MESSAGES, totalstats_t::CFG_SYNC},
    {"IKE-CFG sync: errors in recv/sent messages",
     "IKE-CFG обновление записей: ошибок при получении/отправке сообщений", H_ERRORS, totalstats_t::CFG_SYNC},
    {"IKE-CFG del: recv/sent messages (bytes)", "IKE-CFG удаление записей: полученных/отправленных сообщений (байт)",
     H_MESSAGES, totalstats_t::CFG_DELETE},
    {"IKE-CFG del: errors in recv/sent messages", "IKE-CFG удаление записей: ошибок при получении/отправке сообщений",
     H_ERRORS, totalstats_t::CFG_DELETE},
    {"IKE-CFG clear: recv/sent messages (bytes)",
     "IKE-CFG сброс всех записей: полученных/отправленных сообщений (байт)", H_MESSAGES, totalstats_t::CFG_CLEAR},
    {"IKE-CFG clear: errors in recv/sent messages",
     "IKE-CFG сброс всех записей: ошибок при получении/отправке сообщений", H_ERRORS, totalstats_t::CFG_CLEAR},
};

// --- the filter hash cache ---

enum CacheKind { C_SIZE, C_GROUPED, C_OTHER_LINES, C_AVERAGE };
// A row either names a counter to print as it is or, by its kind, a value computed in
// FilterCacheRows.
struct CacheRow {
    const char* en;
    const char* ru;
    CacheKind kind;
    // A pointer to member, so the row selects a decoded field and not a byte offset as the other
    // tables do. It is null for the computed kinds; just C_GROUPED follows it, so a row of that
    // kind must set it.
    uint64_t _filth_stats::*field;
};
const CacheRow kCacheRows[] = {
    {"Hash table size (bytes max/alloc)", "Размер хэш-таблицы (байт максимум/выделено)", C_SIZE, nullptr},
    {"Validity tag", "Метка валидности", C_GROUPED, &_filth_stats::validityTag},
    {"Live entries", "Активных записей", C_GROUPED, &_filth_stats::live},
    {"Dead entries", "Удаленных записей", C_GROUPED, &_filth_stats::dead},
    {"Allocated entries", "Аллоцированных записей", C_GROUPED, &_filth_stats::allocated},
    {"Dead reused", "Удаленных записей повторно использовано", C_GROUPED, &_filth_stats::deadReused},
    {"Line reused", "Записей в линиях повторно использовано", C_GROUPED, &_filth_stats::lineReused},
    {"Collisions", "Коллизий", C_GROUPED, &_filth_stats::collisions},
    {"Full lines", "Заполненных линий", C_GROUPED, &_filth_stats::fullLines},
    {"Empty lines", "Пустых линий", C_GROUPED, &_filth_stats::emptyLines},
    {"Other lines", "Остальных линий", C_OTHER_LINES, nullptr},
    {"Avarage length of non-empty lines", "Средняя длина непустых линий", C_AVERAGE, nullptr},
};

// --- the summaries ---

// One value of a summary line: its name, the byte offset of its u32 and
// whether a 0 leaves it out.
struct SummaryValue {
    const char* name;
    uint16_t off;
    bool notZero;
};
// Both IKE summaries pick their words from the one IkeInfo record: version 1 uses words 2, 3 and
// 29, version 2 uses words 4, 5 and 30. The half-open count is left out at 0, the other two are
// printed regardless.
const SummaryValue kIke1Summary[] = {{"init", 8, false}, {"resp", 12, false}, {"halfopen", 116, true}};
const SummaryValue kIke2Summary[] = {{"init", 16, false}, {"resp", 20, false}, {"halfopen", 120, true}};
// Bundles are printed first although they are the last of the four words. The offsets also index
// the local array in IPsecSummary, so that array has to keep the record's order.
const SummaryValue kIPsecSummary[] = {
    {"bundles", 12, false}, {"ESP", 0, false}, {"AH", 4, false}, {"IPcomp", 8, false}};
const SummaryValue kFilterSummary[] = {
    {"alt", 0, false}, {"main", 4, false}, {"dynamic", 8, false}, {"deleted", 12, true}};

// Builds one line of "name: value" pairs after the title and a tab. N is deduced from the array,
// so no length can go out of step with it. Word is a callable from byte offset to u32, which lets
// the same code read a raw word array or fields gathered by the caller.
template <size_t N, class Word>
std::string summary(const char* title, const SummaryValue (&values)[N], Word word, unsigned& count) {
    // Counts the values shown on the line, not their sum, and whatever the caller had in it is
    // discarded. With init 5, resp 3 and halfopen 0 the last is skipped and count ends at 2.
    count = 0;
    fmt_t f;
    std::string line = std::string(title) + ":\t";
    for (const SummaryValue& v : values) {
        const char* text = v.notZero ? NotZero(word(v.off), f, &fmt_t::GetIntStr_) : f.GetIntStr_(word(v.off));
        // Skipping before the separator is written keeps a left-out value from leaving a stray
        // comma behind.
        if (*text == '\0') continue;
        // The count doubles as the first-item flag: it is still 0 until a value has been written,
        // even if earlier values were skipped.
        line += count == 0 ? "" : ", ";
        line += v.name;
        line += ": ";
        line += text;
        ++count;
    }
    // The title and line end are returned even when no value was shown; the caller can tell that
    // case by a count of 0.
    return line + "\n";
}

}  // namespace

// The overloads are chosen by the type of out. A record of any other length is refused before a
// byte is read, and out is then left as it was. Word i comes from byte 8 * i, so the table offset
// 80 is c[10].
bool DecodeStats(const std::string& b, _disp_stat& out) {
    if (b.size() != _disp_stat::kWireSize) return false;
    for (size_t i = 0; i < 20; ++i) out.c[i] = le64(b, 8 * i);
    return true;
}

// The last two words are decoded into other, but no summary here prints them.
bool DecodeStats(const std::string& b, ::IPsecStatistics_t& out) {
    if (b.size() != ::IPsecStatistics_t::kWireSize) return false;
    out.esp = le32(b, 0);
    out.ah = le32(b, 4);
    out.ipcomp = le32(b, 8);
    out.bundles = le32(b, 12);
    out.other[0] = le32(b, 16);
    out.other[1] = le32(b, 20);
    return true;
}

// The field order matches the array in FilterSummary, whose offsets 0 to 12 are the ones read
// here.
bool DecodeStats(const std::string& b, FiltDBStatistics_t& out) {
    if (b.size() != FiltDBStatistics_t::kWireSize) return false;
    out.alt = le32(b, 0);
    out.main = le32(b, 4);
    out.dynamic = le32(b, 8);
    out.deleted = le32(b, 12);
    return true;
}

// Mixed widths: two u32, four u16, then nine u64 from byte 16 up to byte 88. Reading field by
// field keeps the wire layout independent of the padding and order of the struct's members.
bool DecodeStats(const std::string& b, _filth_stats& out) {
    if (b.size() != _filth_stats::kWireSize) return false;
    out.linesPerTable = le32(b, 0);
    out.entriesPerLine = le32(b, 4);
    out.tables = le16(b, 8);
    out.fixedBytes = le16(b, 10);
    out.bytesPerLine = le16(b, 12);
    out.bytesPerEntry = le16(b, 14);
    out.validityTag = le64(b, 16);
    out.allocated = le64(b, 24);
    out.live = le64(b, 32);
    out.dead = le64(b, 40);
    out.deadReused = le64(b, 48);
    out.lineReused = le64(b, 56);
    out.fullLines = le64(b, 64);
    out.emptyLines = le64(b, 72);
    out.collisions = le64(b, 80);
    return true;
}

// Three mode entries of 12 bytes each come first, then the message blocks. Some 64-bit counters
// start at offsets that are no multiple of 8, such as 36, which is no problem as they are put
// together byte by byte.
bool DecodeStats(const std::string& b, HA::totalstats_t& out) {
    if (b.size() != HA::totalstats_t::kWireSize) return false;
    for (size_t m = 0; m < 3; ++m) {
        out.modes[m].started = le32(b, 12 * m);
        out.modes[m].stopped = le32(b, 12 * m + 4);
        out.modes[m].count = le32(b, 12 * m + 8);
    }
    // The blocks begin right after the modes, 3 * 12 = 36, and hold six u64, 6 * 8 = 48. Block 2
    // thus starts at 132, with its received half at 156.
    constexpr size_t kBlocksAt = 36, kBlockSize = 48;
    for (size_t n = 0; n < HA::totalstats_t::kBlocks; ++n) {
        const size_t at = kBlocksAt + kBlockSize * n;
        HA::totalstats_t::Messages& block = out.blocks[n];
        // The record stores the sent half before the received half, the reverse of the printed
        // order. The lists are positional, so changing the order of the three counters in their
        // type would silently swap them.
        block.sent = {le64(b, at), le64(b, at + 8), le64(b, at + 16)};
        block.received = {le64(b, at + 24), le64(b, at + 32), le64(b, at + 40)};
    }
    return true;
}

// Keeps the record as plain words and leaves their meaning to the offsets in the row tables. The
// size check and the loop bound come from two constants, so 4 * kWords must not exceed
// kIkeInfoWireSize.
bool DecodeStats(const std::string& b, IkeInfo& out) {
    if (b.size() != kIkeInfoWireSize) return false;
    for (size_t i = 0; i < IkeInfo::kWords; ++i) out.w[i] = le32(b, 4 * i);
    return true;
}

// The empty text for 0 is what makes summary skip a value. For other numbers the chosen method of
// fmt does the formatting, so the result is that formatter's own pointer.
const char* NotZero(uint32_t v, fmt_t& fmt, const char* (fmt_t::*method)(unsigned)) {
    return v == 0 ? "" : (fmt.*method)(v);
}

// Walks the rows in table order and lets the kind choose the formatter. The label order and the
// argument order must agree, packets before bytes.
StatRows IPsecDispatcherRows(const _disp_stat& r) {
    StatRows out = titled("IPsec");
    fmt_t f;
    for (const DispRow& row : kDispRows) {
        const char* v = "";
        switch (row.kind) {
            case D_GROUPED: v = f.GetInt64Str_(r.at(row.a)); break;
            case D_PACKETS_BYTES: v = f.GetPacketsBytesStr_(r.at(row.a), r.at(row.b)); break;
            case D_SUM: v = f.GetSumInt64Str_(r.at(row.a), r.at(row.b)); break;
        }
        add(out, row.en, row.ru, v);
    }
    return out;
}

// The element count is taken with sizeof here, where the table is still an array; inside ikeRows
// it is just a pointer.
StatRows Ike1Rows(const IkeInfo& r) { return ikeRows("IKEv1", kIke1Rows, sizeof kIke1Rows / sizeof *kIke1Rows, r); }
StatRows Ike2Rows(const IkeInfo& r) { return ikeRows("IKEv2", kIke2Rows, sizeof kIke2Rows / sizeof *kIke2Rows, r); }

StatRows HaRows(const HA::totalstats_t& r) {
    StatRows out = titled("HA");
    fmt_t f;
    for (const HaRow& row : kHaRows) {
        const char* v = "";
        // The address is taken for mode rows too when their number happens to be a valid block,
        // and goes unused there. It is null when the number is past the blocks, so the message,
        // error and received kinds must name a real block.
        const HA::totalstats_t::Messages* block =
            row.which < HA::totalstats_t::kBlocks ? &r.blocks[row.which] : nullptr;
        switch (row.kind) {
            case H_STARTED: v = f.format_time_string(r.modes[row.which].started); break;
            case H_STOPPED: v = f.format_time_string(r.modes[row.which].stopped); break;
            case H_COUNT: v = f.GetIntStr_(r.modes[row.which].count); break;
            case H_MESSAGES:
                // Received goes before sent, and messages before bytes, to match "recv/sent
                // messages (bytes)" in the label.
                v = f.GetRatioMsgInt64Str_(block->received.messages, block->received.bytes, block->sent.messages,
                                           block->sent.bytes);
                break;
            case H_ERRORS: v = f.GetRatioInt64Str_(block->received.errors, block->sent.errors); break;
            case H_RECEIVED: v = f.GetPacketsBytesStr_(block->received.messages, block->received.bytes); break;
        }
        add(out, row.en, row.ru, v);
    }
    return out;
}

// Works on decoded fields, and derives three values the record does not hold: the table's size in
// bytes, the remaining lines and the average line length. Its title is localized, unlike those of
// the other tables.
StatRows FilterCacheRows(const _filth_stats& r) {
    StatRows out = titled(lc("FiltDB Cache", "FiltDB Кэш"));
    fmt_t f;
    // All lines of all tables, a 32-bit product as the cache counts them.
    const uint32_t lines = static_cast<uint32_t>(r.tables) * r.linesPerTable;
    for (const CacheRow& row : kCacheRows) {
        // An owned string, not a pointer as in the other tables, because the size row is joined
        // from several formatter results. Each piece is copied in before f is used again.
        std::string v;
        switch (row.kind) {
            case C_SIZE: {
                // The size if every line were full. With 2 tables of 1024 lines, 4 entries per
                // line, 32 bytes per entry, 16 per line and 100 fixed, it is 2048 * (4 * 32 + 16)
                // + 100 = 295012. The casts make the products 64-bit, which large tables need.
                const uint64_t max = static_cast<uint64_t>(lines) *
                                         (static_cast<uint64_t>(r.entriesPerLine) * r.bytesPerEntry + r.bytesPerLine) +
                                     r.fixedBytes;
                // The line headers are counted in full, the entries just as far as they are
                // allocated. With the same numbers and 500 allocated entries this is 500 * 32 +
                // 2048 * 16 + 100 = 48868.
                const uint64_t alloc =
                    r.allocated * r.bytesPerEntry + static_cast<uint64_t>(lines) * r.bytesPerLine + r.fixedBytes;
                v = f.GetIntStr_(r.tables);
                v += " * ";
                v += f.GetIntStr_(r.linesPerTable);
                v += " * ";
                v += f.GetIntStr_(r.entriesPerLine);
                v += " (";
                v += std::to_string(max);
                v += "/";
                v += std::to_string(alloc);
                v += ")";
                break;
            }
            case C_GROUPED: v = f.GetInt64Str_(r.*row.field); break;
            // Lines that are neither full nor empty: of 2048 lines with 100 full and 1500 empty,
            // 448 remain.
            case C_OTHER_LINES: v = f.GetInt64Str_(lines - r.fullLines - r.emptyLines); break;
            case C_AVERAGE: {
                // Every line empty: no non-empty line has a length, shown as 0.
                const uint32_t nonEmpty = static_cast<uint32_t>(lines - r.emptyLines);
                // Live entries alone are averaged, dead ones do not count. With 1370 live entries
                // and 2048 - 1500 = 548 non-empty lines the result is 2.5. Both sides become float
                // first, so the fraction survives.
                v = f.GetFloatStr_(nonEmpty == 0 ? 0.0f : static_cast<float>(r.live) / static_cast<float>(nonEmpty));
                break;
            }
        }
        add(out, row.en, row.ru, v.c_str());
    }
    return out;
}

// The lambda holds a reference to r, which is fine because summary calls it before returning. The
// count tells the caller how many values the line shows.
std::string Ike1Summary(const IkeInfo& r, unsigned& count) {
    return summary(
        "IKEv1", kIke1Summary, [&r](unsigned off) { return ikeWord(r, off); }, count);
}
std::string Ike2Summary(const IkeInfo& r, unsigned& count) {
    return summary(
        "IKEv2", kIke2Summary, [&r](unsigned off) { return ikeWord(r, off); }, count);
}
std::string IPsecSummary(const ::IPsecStatistics_t& r, unsigned& count) {
    // Gathers the fields back into record order so that an offset divided by 4 finds them: bundles
    // at 12 is words[3]. The two other words are not needed, as no summary row refers to them.
    const uint32_t words[] = {r.esp, r.ah, r.ipcomp, r.bundles};
    return summary(
        "IPsec", kIPsecSummary, [&words](unsigned off) { return words[off / 4]; }, count);
}
std::string FilterSummary(const FiltDBStatistics_t& r, unsigned& count) {
    // Must stay in step with the offsets in kFilterSummary. A deleted count of 0 is left off the
    // line and out of count, while zeros in the first three are shown.
    const uint32_t words[] = {r.alt, r.main, r.dynamic, r.deleted};
    return summary(
        "FiltDB", kFilterSummary, [&words](unsigned off) { return words[off / 4]; }, count);
}

}  // namespace MON
