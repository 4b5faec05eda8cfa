// The IKE SA and IPsec SA bundle views and the SA tree's print operations.
#include "sawatch/sa_views.h"

#include "consolekit/cliconv.h"
#include "sawatch/monitor_localizer.h"
#include "sawatch/monitor_utils.h"
#include "strbuf.h"

namespace MON {

namespace {

using sa_detail::en_ru;

// The three kinds of details rows on each view: a header of two texts, a
// parameter left out when its value is empty, and a group row always shown.
// The table views print a header or group as one row; the list view writes
// each row as one indented line and moves the level as each caller says.
void tableRow(ConsoleTableViewWrap& view, const char* name, const char* value) {
    // Fills the first two cells of the view's own row and prints that row at once, so no row is
    // pending between calls.
    view.row.View_SetText(0, name);
    view.row.View_SetText(1, value);
    view.PrintRow(view.row);
}

// The overloads below come in pairs, one for each kind of view, under the same names. The details
// templates call them without knowing the view, and the compiler picks the overload from the
// view's type. A new kind of view needs the full set.
void header(ConsoleTableViewWrap& view, const char* name, const char* value) { tableRow(view, name, value); }
void param(ConsoleTableViewWrap& view, void* context, unsigned count, const char* name, const std::string& value) {
    view.View_SetParamValue(context, count, name, value.c_str());
}
void group(ConsoleTableViewWrap& view, const char* name) { tableRow(view, name, ""); }

// Opening the group raises the level for the rows that follow, so every header needs a matching
// CloseGroup, given by ikeEnd, partEnd or bundleRowsEnd.
void header(ConsoleListViewWrap& view, const char* name, const char* value) { view.OpenGroup(name, value); }
// The context and count matter only to the table views, and they stay in the signature so that the
// templates can make the same call for both.
void param(ConsoleListViewWrap& view, void*, unsigned, const char* name, const std::string& value) {
    view.Field(name, value.c_str());
}
// A group's own line: "%s%s:\t%s\n" with an empty value, which Field leaves out.
void groupLine(const ConsoleListViewWrap& view, const char* name) {
    cli_printf("%s%s:\t\n", ConsoleListViewWrap::Indent(view.level), name);
}

// The table's column rule: texts into columns first.., a column at or past
// the count left out, the row printed when a filled column is the last.
void columns(ConsoleTableViewWrap& view, unsigned first, const char* const* texts, unsigned n) {
    // With three texts from column 0 and three columns, index 2 is the last and prints the row.
    // With two columns, index 1 prints it and the third text is dropped. With five columns nothing
    // is printed yet, and the row waits for a later call to fill columns 3 and 4.
    const unsigned count = static_cast<unsigned>(view.widths.size());
    for (unsigned k = 0; k < n; ++k) {
        const unsigned index = first + k;
        // Also covers a view without columns: count is 0, every text is skipped and nothing is
        // printed.
        if (index >= count) continue;
        view.row.View_SetText(index, texts[k]);
        if (index + 1 == count) view.PrintRow(view.row);
    }
}

// In the list view the IKE SA's group rows stand one level above its
// parameters; in the table views they are rows like the others.
void ikeGroup(ConsoleTableViewWrap& view, const char* name) { group(view, name); }
void ikeGroup(ConsoleListViewWrap& view, const char* name) {
    // Works on a copy, so the lower level applies to this one line and the view itself keeps its
    // level for the parameters that follow.
    ConsoleListViewWrap up = view;
    // The test keeps the level from going below zero when the view is already at the outermost
    // one.
    if (up.level > 0) --up.level;
    groupLine(up, name);
}
void ikeEnd(ConsoleTableViewWrap&) {}
// Closes the group opened by the record's header. The group rows in between left the level alone,
// so one close is enough.
void ikeEnd(ConsoleListViewWrap& view) { view.CloseGroup(); }

// A pair's groups: in the list view each raises the level for its rows, and
// the part ends at its header's level.
void partGroup(ConsoleTableViewWrap& view, const char* name) { group(view, name); }
// Unlike ikeGroup, this changes the view's own level, so each call must be paired with
// partGroupEnd or partEnd.
void partGroup(ConsoleListViewWrap& view, const char* name) {
    groupLine(view, name);
    ++view.level;
}
void partGroupEnd(ConsoleTableViewWrap&) {}
void partGroupEnd(ConsoleListViewWrap& view) { view.CloseGroup(); }
void partEnd(ConsoleTableViewWrap&) {}
// Closes two levels, the last group's and the header's. With a header at level 0, its rows are at
// 1 and the Statistics rows at 2. partGroupEnd goes back to 1, the Other rows are at 2 again, and
// the two closes here return to 0.
void partEnd(ConsoleListViewWrap& view) {
    view.CloseGroup();
    view.CloseGroup();
}
// The bundle's own rows end before its parts, whose headers stand at the
// bundle header's level.
void bundleRowsEnd(ConsoleTableViewWrap&) {}
// Without this close the AH, ESP and IPComp headers would be printed one level deeper than the
// bundle's header.
void bundleRowsEnd(ConsoleListViewWrap& view) { view.CloseGroup(); }

// Gives "0" for zero and never an empty text, so a parameter row filled from it is always shown.
// Callers that want zero hidden must test for it themselves, as partStatus does for the PMTU.
std::string decimal(unsigned long long value) {
    std::string text;
    strout_t<std::string> out(text);
    out.u64(value);
    // The writer puts its output into text, and c_str() is called for its effect before text is
    // read. ProtocolText follows the same order.
    out.c_str();
    return text;
}

}  // namespace

std::string AntiReplayText(const ipsec_part_t& part, uint32_t replay_window) {
    // Storing the masked flags as bool matters: the two masks are different bits, so the raw
    // results would not compare equal even with both flags set.
    const bool esn = part.sa_flags & ipsec_part_t::kFlagAntiReplayEsn,
               on = part.sa_flags & ipsec_part_t::kFlagAntiReplay;
    // Equal flags mean neither or both are set, and either case reads as Off. Past this line
    // exactly one flag is set, so esn alone decides the wording. For example, the plain flag with
    // a window of 64 gives "On, window size: 64".
    if (esn == on) return en_ru("Off", "Нет");
    std::string text = esn ? en_ru("On (ESN)", "Включено (ESN)") : en_ru("On", "Включено");
    text += en_ru(", window size: ", ", размер окна: ");
    text += decimal(replay_window);
    return text;
}

namespace IKE {

// The three columns must stay in the order of the texts in ClientViewData, which fills them by
// position.
void clitable_View::ClientViewHeader(ConsoleTableViewWrap& view, unsigned) {
    view.AddColumn(en_ru("Peer IP", "Адрес партнера"), 16);
    view.AddColumn(en_ru("Remote ID", "ID партнера"), 36);
    view.AddColumn(en_ru("Auth method", "Метод аутентификации"), 28);
}

void clitable_View::ClientViewData(ConsoleTableViewWrap& view, const container_t& r, unsigned first) {
    // The pointers refer to strings held by the record, so they stay good for the whole call.
    const char* const texts[3] = {r.peer_ip_text.c_str(), r.id_remote.c_str(), r.auth_combined.c_str()};
    columns(view, first, texts, 3);
}

// Prints the header, then the parameters in four groups. Every parameter gets the count that was
// passed in, not a running one, and the new count is only returned at the end. A parameter with an
// empty text drops out, but its group row stays even if nothing follows it.
template <class View>
unsigned details_View::ClientViewDetails(View& v, const container_t& r, void* ctx, unsigned count) {
    header(v, r.type.c_str(), r.role_mode_text.c_str());
    param(v, ctx, count, en_ru("IKE SA State", "Состояние IKE SA"), r.state);
    param(v, ctx, count, en_ru("Rule name", "Правило"), r.rule_name);
    param(v, ctx, count, "IKE SA cookie", r.cookie);
    param(v, ctx, count, "IKE SPI", r.spi);
    param(v, ctx, count, en_ru("Remote EAP ID", "EAP ID партнера"), r.eapid_remote);
    param(v, ctx, count, en_ru("Remote IKE ID", "IKE ID партнера"), r.ikeid_remote);
    param(v, ctx, count, en_ru("Local EAP ID", "EAP ID собственный"), r.eapid_local);
    param(v, ctx, count, en_ru("Local IKE ID", "IKE ID собственный"), r.ikeid_local);
    param(v, ctx, count, en_ru("Peer", "Партнер"), r.vendor_text);
    param(v, ctx, count, en_ru("Supported Features", "Поддерживаемые опции"), r.features);
    // In the list view this line steps back to the header's level, while the parameters before and
    // after it stay one level deeper.
    ikeGroup(v, en_ru("Net", "Сетевые"));
    param(v, ctx, count, en_ru("Peer  IP:Port", "Адрес:порт  партнера"), r.peer_endpoint);
    param(v, ctx, count, en_ru("Local IP:Port", "Адрес:порт локальный"), r.local_endpoint);
    param(v, ctx, count, en_ru("Redirected from IP", "Перенаправлен с адреса"), r.redirect_ip_text);
    param(v, ctx, count, "NAT-T", r.natt_text);
    param(v, ctx, count, en_ru("NAT detected", "NAT обнаружен"), r.nat_detected_text);
    ikeGroup(v, en_ru("Crypto", "Крипто"));
    param(v, ctx, count, en_ru("Peer Auth method", "Метод аутентификации партнера"), r.peer_auth_method);
    param(v, ctx, count, en_ru("Auth method", "Метод аутентификации"), r.auth_method);
    param(v, ctx, count, en_ru("Encryption", "Алгоритм шифрования"), r.algcipher);
    param(v, ctx, count, en_ru("Hash", "Хэш-функция"), r.alghash);
    param(v, ctx, count, en_ru("DH Group", "DH группа"), r.dhgroup);
    param(v, ctx, count, "PRF", r.algprf);
    param(v, ctx, count, en_ru("Integrity", "Алгоритм контроля целостности"), r.algintegrity);
    ikeGroup(v, en_ru("Statistics", "Статистика"));
    param(v, ctx, count, en_ru("Bytes sent/received", "Байт послано/получено"), r.bytes_text);
    param(v, ctx, count, en_ru("Bytes encrypted/decrypted", "Байт зашифровано/расшифровано"), r.crypt_bytes_text);
    param(v, ctx, count, en_ru("Messages sent/received", "Сообщений послано/получено"), r.msgs_text);
    param(v, ctx, count, en_ru("Messages fragments sent/received", "Фрагментов послано/получено"), r.frags_text);
    param(v, ctx, count, en_ru("Messages retransmitted", "Повторно послано сообщений"), r.retransmitted_text);
    param(v, ctx, count, en_ru("Old messages received", "Получено старых сообщений"), r.old_text);
    param(v, ctx, count, en_ru("Invalid messages received", "Получено ошибочных сообщений"), r.invalid_text);
    param(v, ctx, count, en_ru("Exchanges initiated/responded", "Обменов начато/отвечено"), r.exch_text);
    param(v, ctx, count, en_ru("Failed exchanges initiated/responded", "Неудавшихся обменов начато/отвечено"),
          r.exch_failed_text);
    param(v, ctx, count,
          en_ru("Exchanges to create IPsec SA initiated/responded", "Обменов, создающих IPsec SA начато/отвечено"),
          r.exch_child_text);
    param(v, ctx, count, en_ru("Peer address updates", "Обновлений адреса партнера"), r.peer_updates_text);
    ikeGroup(v, en_ru("Other", "Прочее"));
    param(v, ctx, count, en_ru("Created", "Время создания"), r.created_text);
    param(v, ctx, count, en_ru("Life time (sec.)", "Время жизни (сек.)"), r.lifetime_text);
    param(v, ctx, count, en_ru("Expire traffic (kB)", "Ограничение по трафику (Кбайт)"), r.expire_traffic_text);
    param(v, ctx, count, "Expire children", r.expire_children_text);
    param(v, ctx, count, en_ru("Log level", "Уровень лога"), r.log_level_text);
    ikeEnd(v);
    // The five stand for the header and the Net, Crypto, Statistics and Other rows. Parameters are
    // not counted, so adding a group means raising this number.
    return count + 5;
}

// The template's body is in this source file, so other files can link only to the view types
// listed here. A further view type needs its own line, both here and at the bundle's details.
template unsigned details_View::ClientViewDetails(ConsoleTableViewWrap&, const container_t&, void*, unsigned);
template unsigned details_View::ClientViewDetails(ConsoleTableViewDetails&, const container_t&, void*, unsigned);
template unsigned details_View::ClientViewDetails(ConsoleListViewWrap&, const container_t&, void*, unsigned);

}  // namespace IKE

namespace {

// The rows every pair shows up to its own ones, then after them.
template <class View>
void partHead(View& v, void* ctx, unsigned count, const char* name, const ipsec_part_t& p, const char* spi_label,
              const char* rekey_label) {
    // The number ties the pair to its SA, for example "(#12)" beside the name ESP.
    std::string number = "(#" + decimal(p.sa_number) + ")";
    header(v, name, number.c_str());
    // The separator is always present, so this text is never empty and the row shows even when
    // both values are missing.
    param(v, ctx, count, spi_label, p.spi_in + " / " + p.spi_out);
    param(v, ctx, count, rekey_label, p.rekey_spi);
    param(v, ctx, count, en_ru("Rule", "Правило"), p.proto);
}

// Opens the Statistics group and leaves it open, so that the caller can add its own rows there.
// partTail has to follow, because it closes the group.
template <class View>
void partStatus(View& v, void* ctx, unsigned count, const ipsec_part_t& p) {
    // A PMTU of 0 is turned into an empty text, which leaves the row out instead of showing "0".
    param(v, ctx, count, "PMTU", p.pmtu != 0 ? decimal(p.pmtu) : std::string());
    param(v, ctx, count, en_ru("Status", "Состояние"), p.status);
    partGroup(v, en_ru("Statistics", "Статистика"));
    param(v, ctx, count,
          en_ru("Packets(bytes) encapsulated / decapsulated", "Инкапсулировано / Декапсулировано пакетов(байт)"),
          p.traffic_text);
}

// Must run between partStatus and partTail, while the Statistics group is open. The rows are shown
// for zero counts too, since decimal never gives an empty text.
template <class View>
void partErrors(View& v, void* ctx, unsigned count, const ipsec_part_t& p) {
    param(v, ctx, count, en_ru("Decrypt errors (packets)", "Ошибки дешифрации (пакетов)"), decimal(p.pkts_decap_ce));
    param(v, ctx, count, en_ru("Auth errors (packets)", "Ошибки аутентификации (пакетов)"), decimal(p.pkts_decap_ae));
    param(v, ctx, count, en_ru("Reply errors (packets)", "Ошибки атак воспроизведения (пакетов)"),
          decimal(p.pkts_decap_re));
    param(v, ctx, count, en_ru("Traffic limit errors (packets)", "Ошибки ограничения трафика (пакетов)"),
          decimal(p.pkts_decap_tl));
    param(v, ctx, count, en_ru("Other decap errors (packets)", "Прочие ошибки декапсуляции (пакетов)"),
          decimal(p.pkts_decap_oe));
    param(v, ctx, count, en_ru("Encrypt/Other errors (packets)", "Ошибки шифрации (пакетов)"),
          decimal(p.pkts_encap_ce));
}

// Ends the Statistics group left open by partStatus, adds the Other group and returns the list
// view to the level of the part's header.
template <class View>
unsigned partTail(View& v, void* ctx, unsigned count, const ipsec_part_t& p) {
    partGroupEnd(v);
    partGroup(v, en_ru("Other", "Прочее"));
    param(v, ctx, count, en_ru("Created", "Время создания"), p.created_text);
    param(v, ctx, count, en_ru("Life time (sec.)", "Время жизни (сек.)"), p.lifetime_text);
    param(v, ctx, count, en_ru("Expire traffic (kB)", "Ограничение по трафику (Кбайт)"), p.expire_traffic_text);
    param(v, ctx, count, en_ru("Log level", "Уровень лога"), p.log_level_text);
    partEnd(v);
    // Counts the part's header and its two group rows, Statistics and Other.
    return count + 3;
}

}  // namespace

namespace AH {
// The order of the helper calls is fixed: partHead opens the part, the part's own rows follow,
// partStatus opens Statistics, and partTail closes everything. Changing it would put rows under
// the wrong group or leave the level unbalanced.
template <class View>
unsigned details_View::ClientViewDetails(View& v, const container_t& p, void* ctx, unsigned count) {
    partHead(v, ctx, count, "AH", p, "SPI in/out", "Rekey SPI in");
    param(v, ctx, count, en_ru("Authentication", "Аутентификация"), p.auth);
    param(v, ctx, count, en_ru("Anti Reply Service", "Подавление атак воспроизведения"),
          AntiReplayText(p, p.replay_window));
    partStatus(v, ctx, count, p);
    partErrors(v, ctx, count, p);
    return partTail(v, ctx, count, p);
}
}  // namespace AH

namespace ESP {
// Follows the sequence of the AH pair with more rows before the status. The encapsulation and
// original address rows disappear when their texts are empty, while the anti-replay row always has
// a text.
template <class View>
unsigned details_View::ClientViewDetails(View& v, const container_t& p, void* ctx, unsigned count) {
    partHead(v, ctx, count, "ESP", p, "SPI in/out", "Rekey SPI in");
    param(v, ctx, count, en_ru("Transform", "Преобразование"), p.transform);
    param(v, ctx, count, en_ru("Authentication", "Аутентификация"), p.auth);
    param(v, ctx, count, "ESP-UDP encap", p.encap_text);
    param(v, ctx, count, en_ru("Original Peer ip", "Исходный адрес партнера"), p.orig_peer_ip_text);
    param(v, ctx, count, en_ru("Original Local ip", "Исходный адрес локальный"), p.orig_local_ip_text);
    param(v, ctx, count, en_ru("Anti Replay Service", "Подавление атак воспроизведения"),
          AntiReplayText(p, p.replay_window));
    partStatus(v, ctx, count, p);
    partErrors(v, ctx, count, p);
    return partTail(v, ctx, count, p);
}
}  // namespace ESP

namespace IPcomp {
// Uses the same frame as AH and ESP, with CPI labels and without the anti-replay and error rows.
template <class View>
unsigned details_View::ClientViewDetails(View& v, const container_t& p, void* ctx, unsigned count) {
    partHead(v, ctx, count, "IPcomp", p, "CPI in/out", "Rekey CPI in");
    param(v, ctx, count, en_ru("Transform", "Преобразование"), p.compression);
    partStatus(v, ctx, count, p);
    // partStatus has left the Statistics group open, so the compression rows from here to the tail
    // belong to it.
    param(v, ctx, count, en_ru("Packets successfully compressed ", "Пакетов сжато"), p.compressed_text);
    param(v, ctx, count, en_ru("Bytes before/after compression", "Байт перед/после сжатия"), p.comp_text);
    param(v, ctx, count, en_ru("Bytes before/after decompression", "Байт перед/после декомпрессии"), p.decomp_text);
    param(v, ctx, count, en_ru("Compression ratio in", "Степень сжатия на входе"), p.ratio_in);
    param(v, ctx, count, en_ru("Compression ratio out", "Степень сжатия на выходе"), p.ratio_out);
    return partTail(v, ctx, count, p);
}
}  // namespace IPcomp

namespace IPsec {

// Names the parts present, then the mode, the role and the TFC mark. For AH and ESP with the mode
// text "tunnel" and the role text "initiator", the result is "AH + ESP(tunnel) initiator".
std::string ProtocolText(const container_t& r) {
    std::string text;
    strout_t<std::string> out(text);
    if (r.ah) out.str("AH + ");
    if (r.esp) out.str("ESP + ");
    if (r.ipcomp) out.str("IPcomp + ");
    out.c_str();
    // Each name was written with a trailing " + ", so the last three characters are cut. The test
    // is needed because a bundle without parts gives an empty text, and 0 - 3 in an unsigned size
    // would wrap to a huge length.
    if (!text.empty()) text.resize(text.size() - 3);
    text += "(" + r.mode_text + ") " + r.role_text;
    if (r.mode_flags & kFlagTfc) text += " / TFC on";
    return text;
}

// The peer always stands on the left and the local side on the right, and the arrow points away
// from the initiator. With the initiator flag set the local side started the exchange, which gives
// "peer <- local".
std::string SelectorText(const container_t& r) {
    return r.peer_id + ((r.mode_flags & kFlagInitiator) ? " <- " : " -> ") + r.local_id;
}

// The separator is added only when there is a port, so "peer : 500" shrinks to "peer" without one.
// If the address is empty as well, the result is empty and the details row is left out.
std::string PeerEndpointText(const container_t& r) {
    return r.peer_port_text.empty() ? r.peer_ip_text : r.peer_ip_text + " : " + r.peer_port_text;
}

std::string LocalEndpointText(const container_t& r) {
    return r.local_port_text.empty() ? r.local_ip_text : r.local_ip_text + " : " + r.local_port_text;
}

// Sets up three columns that ClientViewData fills by position: endpoint, selector and rule.
void clitable_View::ClientViewHeader(ConsoleTableViewWrap& view, unsigned) {
    view.AddColumn(en_ru("Peer  IP:Port", "Адрес:порт  партнера"), 16);
    view.AddColumn(en_ru("Selector", "Селектор"), 32);
    view.AddColumn(en_ru("Rule", "Правило"), 32);
}

void clitable_View::ClientViewData(ConsoleTableViewWrap& view, const container_t& r, unsigned first) {
    // The composed texts are kept in named variables because the array below holds only pointers.
    // Pointers into temporaries would be dangling by the time columns reads them.
    const std::string endpoint = PeerEndpointText(r), selector = SelectorText(r);
    const char* const texts[3] = {endpoint.c_str(), selector.c_str(), r.rule.c_str()};
    columns(view, first, texts, 3);
}

// Writes four fields but does not end the item. That is left to the callers, so the same fields
// serve both a line of its own and a child entry.
void line_View::ClientViewData(const container_t& r) {
    ConsoleLineViewWrap::Field(r.idstr.c_str());
    ConsoleLineViewWrap::Field(ProtocolText(r).c_str());
    ConsoleLineViewWrap::Field(SelectorText(r).c_str());
    ConsoleLineViewWrap::Field(r.rule.c_str());
}

// Prints the bundle's own rows and then the details of each part it has, passing the count from
// one to the next.
template <class View>
unsigned details_View::ClientViewDetails(View& v, const container_t& r, void* ctx, unsigned count) {
    const std::string protocol = ProtocolText(r);
    header(v, "IPsec bundle", protocol.c_str());
    param(v, ctx, count, "ID", r.idstr);
    // The arrow between the two names keeps this text from ever being empty, so the row is always
    // shown.
    param(v, ctx, count, en_ru("Rule", "Правило"), r.filter + "->" + r.rule);
    param(v, ctx, count, en_ru("Selector", "Селектор"), SelectorText(r));
    param(v, ctx, count, en_ru("Peer  IP:Port", "Адрес:порт  партнера"), PeerEndpointText(r));
    param(v, ctx, count, en_ru("Local IP:Port", "Адрес:порт локальный"), LocalEndpointText(r));
    std::string server;
    // An address of 0 means there is no server. The text then stays empty and the row is left out,
    // where a converted zero address would have been printed.
    if (r.ike_cfg_server != 0) {
        // A dotted IPv4 address takes at most 12 digits and 3 dots, which with the closing null
        // makes 16.
        char text[16];
        IpToStr(r.ike_cfg_server, text);
        server = text;
    }
    param(v, ctx, count, en_ru("IKE-CFG address (server)", "IKE-CFG адрес (сервер)"), server);
    param(v, ctx, count, en_ru("DF bit", "DF бит"), r.df_text);
    param(v, ctx, count, "TOS", r.tos_text);
    param(v, ctx, count, en_ru("DH group", "DH группа"), r.dhgroup);
    param(v, ctx, count, en_ru("IKE SA reference", "Ссылка на IKE SA"), r.ike_saref_str);
    param(v, ctx, count, en_ru("IKE SA Remote ID", "IKE SA ID партнера"), r.ike_id_remote);
    // Has to stand before the parts, since each of them opens its header at the level reached
    // here.
    bundleRowsEnd(v);
    // Counts the bundle's header, the only such row it has. Starting from 0, a bundle with AH and
    // ESP returns 1 + 3 + 3 = 7.
    count += 1;
    if (r.ah) count = AH::details_View::ClientViewDetails(v, *r.ah, ctx, count);
    if (r.esp) count = ESP::details_View::ClientViewDetails(v, *r.esp, ctx, count);
    if (r.ipcomp) count = IPcomp::details_View::ClientViewDetails(v, *r.ipcomp, ctx, count);
    return count;
}

// These also bring in the AH, ESP and IPComp templates for the same three views, since the
// bundle's template calls them.
template unsigned details_View::ClientViewDetails(ConsoleTableViewWrap&, const container_t&, void*, unsigned);
template unsigned details_View::ClientViewDetails(ConsoleTableViewDetails&, const container_t&, void*, unsigned);
template unsigned details_View::ClientViewDetails(ConsoleListViewWrap&, const container_t&, void*, unsigned);

}  // namespace IPsec
}  // namespace MON

void CmdLineIkeSaData::Print(ConsoleTableViewWrap& view) const {
    // A record that is no longer valid prints nothing, and the other print methods of this class
    // keep the same rule.
    if (record_->valid) MON::IKE::clitable_View::ClientViewData(view, *record_, 0);
}

void CmdLineIkeSaData::PrintInfo(ConsoleTableViewWrap& view) const {
    if (!record_->valid) return;
    // The record is printed on its own, so the count starts at 0 and the returned one is not
    // needed.
    MON::IKE::details_View::ClientViewDetails(view, *record_, nullptr, 0);
    view.PrintLine();
}

void CmdLineIkeSaData::PrintList(ConsoleListViewWrap& view) const {
    if (!record_->valid) return;
    MON::IKE::details_View::ClientViewDetails(view, *record_, nullptr, 0);
    // A line with a single dot and then an empty line mark the end of the record in the list
    // output.
    cli_printf(".\n");
    cli_printf("\n");
}

void CmdLineIkeSaData::PrintLine(ConsoleLineViewWrap&) const {
    if (!record_->valid) return;
    // The order of this list is the order of the fields on the line. It goes over pointers, so no
    // string is copied, and an empty text is still handed to Field.
    for (const std::string* text :
         {&record_->cookie, &record_->spi, &record_->peer_ip_text, &record_->id_remote, &record_->auth_combined})
        ConsoleLineViewWrap::Field(text->c_str());
    ConsoleLineViewWrap::EndItem();
}

bool CmdLineIkeSaData::hasValidChildren() const {
    // Asks shown() rather than the record's own flag, so that the answer agrees with what the
    // children's print methods will really output.
    for (const CmdLineIPsecSaData* child : children)
        if (child->shown()) return true;
    return false;
}

// A node without a parent depends on its own record alone. With a parent, both records must be
// valid, so an IPsec SA disappears from the output together with its IKE SA.
bool CmdLineIPsecSaData::shown() const { return record_->valid && (parent_ == nullptr || parent_->record()->valid); }

void CmdLineIPsecSaData::Print(ConsoleTableViewWrap& view) const {
    if (shown()) MON::IPsec::clitable_View::ClientViewData(view, *record_, 0);
}

void CmdLineIPsecSaData::PrintInfo(ConsoleTableViewWrap& view) const {
    // Tests shown() rather than the record's flag alone, so that a bundle under an invalid IKE SA
    // is skipped here too.
    if (!shown()) return;
    MON::IPsec::details_View::ClientViewDetails(view, *record_, nullptr, 0);
    view.PrintLine();
}

void CmdLineIPsecSaData::PrintList(ConsoleListViewWrap& view) const {
    if (!shown()) return;
    MON::IPsec::details_View::ClientViewDetails(view, *record_, nullptr, 0);
    cli_printf(".\n");
    cli_printf("\n");
}

void CmdLineIPsecSaData::PrintLine(ConsoleLineViewWrap&) const {
    if (!shown()) return;
    MON::IPsec::line_View::ClientViewData(*record_);
    ConsoleLineViewWrap::EndItem();
}

// Prints the same four fields as PrintLine, but as an entry below a parent.
void CmdLineIPsecSaData::PrintLineChild(ConsoleLineViewWrap&) const {
    if (!shown()) return;
    // Must come before the fields, since it starts the child entry that they belong to. It follows
    // the shown() test, so a hidden child leaves no opened entry behind.
    ConsoleLineViewWrap::ChildStart();
    MON::IPsec::line_View::ClientViewData(*record_);
    ConsoleLineViewWrap::EndItem();
}
