// The IKE SA and bundle rule catalogues: which records a rule selects, which
// words are unknown fields, the help's fields and sets, the field titles.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmdlink/stream.h"
#include "kt/fake_records_sa.h"
#include "sawatch/monitor_localizer.h"
#include "sawatch/showstates.h"

namespace {

// Compiles the words into rules and applies them to one record. False means either that the rules
// did not compile or that the record did not match; the captured output tells the two apart.
template <class V>
bool selects(const std::vector<std::string>& words, const typename V::record_type& record, std::string* printed) {
    typename V::list_t rules;
    testing::internal::CaptureStdout();
    const bool ok = MON::createValidators<V>(words, rules);
    fflush(stdout);
    // The capture is closed before any return, since gtest allows only one stdout capture at a
    // time and the next call would abort.
    const std::string out = testing::internal::GetCapturedStdout();
    if (printed != nullptr) *printed = out;
    if (!ok) return false;
    return MON::evaluateRules<typename V::record_type>(rules, record);
}

// Decodes under the language in force at the call, so a record made before a language switch keeps
// its earlier texts.
MON::IKE::container_t ikeRecord(const kt::rec::IkeSa& wire) {
    MON::IKE::container_t r;
    const std::string bytes = wire.bytes();
    CommandStreamIn in(bytes);
    (void)MON::IKE::container_t::ClientGet(in, r);
    return r;
}

// The bundle counterpart of ikeRecord, with the same dependence on the current language.
MON::IPsec::container_t bundleRecord(const kt::rec::Bundle& wire) {
    MON::IPsec::container_t r;
    const std::string bytes = wire.bytes();
    CommandStreamIn in(bytes);
    (void)MON::IPsec::container_t::ClientGet(in, r);
    return r;
}

// The language is shared by the whole process, so each test starts by setting English and does not
// depend on what ran before it.
class SaRules : public ::testing::Test {
protected:
    void SetUp() override { MON::LC::setlang(MON::LC::LANG_EN); }
};

TEST_F(SaRules, IkeFieldsSelectWhatTheirSetsSay) {
    kt::rec::IkeSa v2;
    v2.exchange = 1;  // Main Mode
    v2.role = 1;
    v2.peer_ip = 0x0A010105;
    v2.peer_port = 4500;
    // Two feature bits make a text with more than one name in it, so "icontain qcd" finds the word
    // while "== QCD" fails against the whole text.
    v2.features = 1u << 12 | 1u << 0;
    // Copied once v2 is complete, so all three records share the address and features and differ
    // only in exchange, role and port.
    kt::rec::IkeSa zeroPort = v2;
    zeroPort.peer_port = 0;
    zeroPort.exchange = 4;
    zeroPort.role = 0;
    kt::rec::IkeSa port500 = v2;
    port500.peer_port = 500;
    port500.exchange = 10;
    const MON::IKE::container_t a = ikeRecord(v2), z = ikeRecord(zeroPort), p = ikeRecord(port500);
    struct Case {
        std::vector<std::string> words;
        bool a, z, p;
    };
    // For ports and addresses, == and != never look inside a range or subnet: "== 500..4500" is
    // false even for ports 500 and 4500, and "!=" is true for all three. Membership is >> and !>>,
    // with both ends included, so 500 and 4500 are inside and 0 is outside. Set words such as the
    // mode match by short name or description in any letter case.
    const Case cases[] = {
        {{"mode", "==", "mm"}, true, false, false},
        {{"mode", "==", "Main Mode"}, true, false, false},
        {{"mode", "equal", "MM"}, true, false, false},
        {{"mode", "==", "MAIN MODE"}, true, false, false},
        {{"mode", "==", "Informational"}, false, true, false},  // the first entry: 4, never 10
        {{"mode", "==", "info"}, false, false, true},
        {{"role", "==", "responder"}, true, false, true},
        {{"role", "!=", "responder"}, false, true, false},
        // A single port also matches the unset port 0, with either operation.
        {{"peer_port", "==", "500"}, false, true, true},
        {{"peer_port", "!=", "500"}, true, true, false},
        {{"peer_port", "==", "500..4500"}, false, false, false},
        {{"peer_port", "!=", "500..4500"}, true, true, true},
        {{"peer_port", ">>", "500..4500"}, true, false, true},
        {{"peer_port", "!>>", "500..4500"}, false, true, false},
        {{"peer_ip", "==", "10.1.1.0/24"}, false, false, false},
        {{"peer_ip", ">>", "10.1.1.0/24"}, true, true, true},
        {{"peer_ip", "==", "10.1.1.5"}, true, true, true},
        {{"peer_ip", "!>>", "10.1.1.0..10.1.1.4"}, true, true, true},
        {{"cookie", "==", "x"}, false, false, false},
        {{"cookie", "==", ""}, true, true, true},
        {{"features", "icontain", "qcd"}, true, true, true},
        {{"features", "==", "QCD"}, false, false, false},
        {{"mode", "==", "mm", "or", "mode", "==", "info"}, true, false, true},
    };
    // The rules are compiled again for each record, and the joined words only label a failure.
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& w : c.words) joined += w + " ";
        EXPECT_EQ(c.a, selects<MON::IKE::Validators>(c.words, a, nullptr)) << joined;
        EXPECT_EQ(c.z, selects<MON::IKE::Validators>(c.words, z, nullptr)) << joined;
        EXPECT_EQ(c.p, selects<MON::IKE::Validators>(c.words, p, nullptr)) << joined;
    }
}

// A false result alone would not show why a rule failed, so each case also compares the whole
// printed text, newline included.
TEST_F(SaRules, UnknownFieldsAndBadEtalonsAreTheAreasMessages) {
    // These records only fill the parameter: the rules fail to compile, so selects returns before
    // evaluating anything.
    const MON::IKE::container_t ike = ikeRecord(kt::rec::IkeSa());
    const MON::IPsec::container_t bundle = bundleRecord(kt::rec::Bundle());
    struct Case {
        bool ike;
        std::vector<std::string> words;
        const char* printed;
    };
    // Field names are case-sensitive, so "Peer_ip" is unknown although "peer_ip" exists. Part
    // fields need their prefix, and each part has its own set: a bare "spi_in" or "ipcomp_auth" is
    // no field. A bad etalon is a known field with an unusable value, such as the reversed range
    // 4500..500 or a /33 prefix.
    const Case cases[] = {
        {true, {"Peer_ip", "==", "1.2.3.4"}, "IKE validator: bad rule: Peer_ip == 1.2.3.4\n"},
        {true, {"mode", "==", "sideways"}, "IKE validator: bad etalon value in rule: mode == sideways\n"},
        {true, {"peer_port", "==", "4500..500"}, "IKE validator: bad etalon value in rule: peer_port == 4500..500\n"},
        {true, {"peer_ip", ">>", "10.1.1.1/33"}, "IKE validator: bad etalon value in rule: peer_ip >> 10.1.1.1/33\n"},
        {false, {"AH_spi_in", "==", "x"}, "IPsec validator: bad rule: AH_spi_in == x\n"},
        {false, {"ah_transform", "==", "x"}, "IPsec validator: bad rule: ah_transform == x\n"},
        {false, {"ipcomp_auth", "==", "x"}, "IPsec validator: bad rule: ipcomp_auth == x\n"},
        {false, {"spi_in", "==", "x"}, "IPsec validator: bad rule: spi_in == x\n"},
        {false, {"mode", "==", "sideways"}, "IPsec validator: bad etalon value in rule: mode == sideways\n"},
    };
    for (const Case& c : cases) {
        std::string printed;
        if (c.ike)
            EXPECT_FALSE(selects<MON::IKE::Validators>(c.words, ike, &printed));
        else
            EXPECT_FALSE(selects<MON::IPsec::Validators>(c.words, bundle, &printed));
        EXPECT_EQ(c.printed, printed);
    }
}

TEST_F(SaRules, BundleFieldsAndPartFields) {
    // The three bundles carry different parts: ESP alone, AH with ESP, and IPComp alone. Each part
    // rule below therefore has at least one bundle that lacks its part.
    kt::rec::Bundle tunnelInit;
    tunnelInit.addresses.flags = 1 | 1u << 8;
    tunnelInit.has_ah = false;
    // 0x11 is 17 packets, one above the 0x10 (16) given to the second bundle, which puts the two
    // on either side of the "> 0x10" rule.
    tunnelInit.esp.in[0] = 0x11;
    tunnelInit.esp.spi_in = 0x01020304;
    kt::rec::Bundle none;
    // With no flag set the mode reads as "none" and the role is not initiator.
    none.addresses.flags = 0;
    none.has_ah = true;
    none.ah.spi_in = 0x0A0B0C0D;
    none.esp.in[0] = 0x10;
    kt::rec::Bundle transport;
    transport.addresses.flags = 2;
    transport.has_esp = false;
    transport.has_ipcomp = true;
    transport.ipcomp.compression = "Deflate";
    const MON::IPsec::container_t t = bundleRecord(tunnelInit), n = bundleRecord(none), p = bundleRecord(transport);
    struct Case {
        std::vector<std::string> words;
        bool t, n, p;
    };
    // Numbers may be written in hex or decimal: "> 0x10" takes 17 but not 16, and ">= 16" takes
    // both. In the last case the first bundle passes through its ESP count and the second through
    // its AH SPI, while the third has neither part and fails.
    const Case cases[] = {
        {{"mode", "==", "tunnel"}, true, false, false},
        {{"mode", "==", "Tunnel"}, true, false, false},
        {{"mode", "==", "TUNNEL"}, true, false, false},
        {{"mode", "==", "none"}, false, true, false},
        {{"mode", "!=", "transport"}, true, true, false},
        {{"role", "==", "initiator"}, true, false, false},
        {{"role", "!=", "initiator"}, false, true, true},
        // A part rule on a bundle without the part is false, whatever the operation.
        {{"ah_spi_in", "!=", "x"}, false, true, false},
        {{"esp_pkts_decap", ">", "0x10"}, true, false, false},
        {{"esp_pkts_decap", ">=", "16"}, true, true, false},
        {{"ipcomp_compression", "icontain", "deflate"}, false, false, true},
        {{"ah_spi_in", "!=", "x", "or", "esp_pkts_decap", ">", "0x10"}, true, true, false},
    };
    // Every rule runs against all three bundles, so a rule that selects too much fails as surely
    // as one that selects too little.
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& w : c.words) joined += w + " ";
        EXPECT_EQ(c.t, selects<MON::IPsec::Validators>(c.words, t, nullptr)) << joined;
        EXPECT_EQ(c.n, selects<MON::IPsec::Validators>(c.words, n, nullptr)) << joined;
        EXPECT_EQ(c.p, selects<MON::IPsec::Validators>(c.words, p, nullptr)) << joined;
    }
}

// Texts of the language in use: the etalon's descriptions and the record's
// own texts, both made in the language of the moment.
TEST_F(SaRules, RussianDescriptionsAndTexts) {
    kt::rec::Bundle tunnel;
    tunnel.addresses.flags = 1;
    const kt::rec::IkeSa active;  // state 8: "Active"
    // Decoded while English is set, so its state text is "Active" and stays so after the switch
    // below.
    const MON::IKE::container_t english = ikeRecord(active);
    EXPECT_TRUE(selects<MON::IKE::Validators>({"state", "==", "Active"}, english, nullptr));
    MON::LC::setlang(MON::LC::LANG_RU);
    const MON::IPsec::container_t b = bundleRecord(tunnel);
    EXPECT_TRUE(selects<MON::IPsec::Validators>({"mode", "==", "Туннельный"}, b, nullptr));
    // The short word works in either language; only the description beside it is translated.
    EXPECT_TRUE(selects<MON::IPsec::Validators>({"mode", "==", "tunnel"}, b, nullptr));
    // The Russian word for responder, which is the role because bit 8 is clear in the flags.
    EXPECT_TRUE(selects<MON::IPsec::Validators>({"role", "==", "Ответчик"}, b, nullptr));
    const MON::IKE::container_t russian = ikeRecord(active);
    // State is compared with the record's own text, which is now Russian. The same wire data
    // matched "Active" when it was decoded in English.
    EXPECT_FALSE(selects<MON::IKE::Validators>({"state", "==", "Active"}, russian, nullptr));
    MON::LC::setlang(MON::LC::LANG_EN);
}

TEST_F(SaRules, FieldTitlesOfTheCatalogues) {
    struct Case {
        bool ike;
        const char* name;
        const char* title;
    };
    // Titles are compared exactly, so the two spaces in "Peer  Id" count. Part fields carry their
    // part's name in brackets, and the IPComp one is titled CPI although the field name says spi.
    const Case cases[] = {
        {true, "type", "Type"},
        {true, "state", "IKE SA State"},
        {true, "algprf", "PRF"},
        {true, "redirect_ip", "Redirected from IP"},
        {true, "features", "Supported Features"},
        {false, "peer_id", "Peer  Id"},
        {false, "local_id", "Local Id"},
        {false, "ike_cfg_server", "IKE-CFG address (server)"},
        {false, "ah_spi_in", "(AH) SPI in"},
        {false, "esp_orig_peer_ip", "(ESP) Original Peer ip"},
        {false, "ipcomp_spi_in", "(IPcomp) CPI in"},
        {false, "ipcomp_compression", "(IPcomp) Transform"},
        {false, "esp_pkts_encap_ce", "(ESP) Encrypt/Other errors (packets)"},
    };
    const MON::IKE::Validators ike;
    const MON::IPsec::Validators ipsec;
    for (const Case& c : cases) {
        // Stays in place when no field has the name, so a renamed or dropped field fails with a
        // readable text.
        std::string title = "(missing)";
        if (c.ike) {
            for (const auto* f : ike.fields)
                if (f->name == c.name) title = f->title;
        } else {
            for (const auto* f : ipsec.fields)
                if (f->name == c.name) title = f->title;
        }
        EXPECT_EQ(c.title, title) << c.name;
    }
    MON::LC::setlang(MON::LC::LANG_RU);
    // A second catalogue, built after the switch, because its titles are to be in Russian while
    // the one above was built in English.
    const MON::IPsec::Validators ru;
    for (const auto* f : ru.fields)
        if (f->name == "peer_id") {
            EXPECT_EQ("Id  партнера", f->title);
        }
    MON::LC::setlang(MON::LC::LANG_EN);
}

// Splits at newlines and keeps empty lines. Text that ends in a newline yields a last empty entry:
// "a\n" gives "a" and "", and empty text gives one empty line. The result is therefore never
// empty, and back() can be called on it.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    // The bound includes the end of the text, which is what produces the empty entry after a final
    // newline.
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            out.push_back(text.substr(at));
            break;
        }
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The field lines ("name\t\t<set>") and the set lines ("<set>") of a help.
void helpParts(const std::string& help, std::vector<std::string>& fields, std::vector<std::string>& sets) {
    // Appends to both vectors without clearing them, so a caller that reuses them must empty them
    // first.
    for (const std::string& line : lines(help)) {
        const size_t tab = line.find("\t\t<");
        // back() is reached only after the tabs were found, so the line cannot be empty here.
        if (tab != std::string::npos && line.back() == '>') fields.push_back(line.substr(0, tab));
        // A set line begins and ends with a bracket and holds a space, as "<string operations>"
        // does. A field line begins with its name, so it is not taken for a set.
        if (!line.empty() && line.front() == '<' && line.back() == '>' && line.find("format") == std::string::npos &&
            line.find(' ') != std::string::npos)
            sets.push_back(line.substr(1, line.size() - 2));
    }
}

// Each help is captured on its own, then checked for its field count, the order of its sets and
// its closing example.
TEST_F(SaRules, HelpListsTheFieldsThenTheSetsInFirstUseOrder) {
    testing::internal::CaptureStdout();
    PrintIkeRulesHelp();
    const std::string ike = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    PrintIpsecRulesHelp();
    const std::string ipsec = testing::internal::GetCapturedStdout();

    std::vector<std::string> fields, sets;
    helpParts(ike, fields, sets);
    EXPECT_EQ(26u, fields.size());
    EXPECT_EQ((std::vector<std::string>{"string operations", "exchange type operations", "exchange role operations",
                                        "IP address operations", "IP port operations", "log level operations"}),
              sets);
    // Position 0 means the help starts with exactly this text, its leading newline included, and
    // that "type" is the first field listed.
    EXPECT_EQ(0u,
              ike.find("\n-ike-sa <filtering rules>\n<filtering rules> format:\n\t<rule1> <and|or> <rule2> ... \n"
                       "<ruleN> format:\n\t<field> <operation> <etalon>\n\n<field>s:\ntype\t\t<string operations>\n"));
    EXPECT_NE(std::string::npos, ike.find("\nmode\t\t<exchange type operations>\n"))
        << "the set's title, not the field's";
    const std::vector<std::string> ikeLines = lines(ike);
    // The split gives an empty last entry after a final newline, so this also requires the help to
    // end without one.
    EXPECT_EQ(0u, ikeLines.back().find("sawatch -i -view list -ike-sa ")) << "the example is the last line";
    EXPECT_NE(std::string::npos, ikeLines.back().find(" or "));
    EXPECT_EQ("Example:", ikeLines[ikeLines.size() - 2]);

    fields.clear();
    sets.clear();
    helpParts(ipsec, fields, sets);
    // 62 is 15 + 18 + 21 + 8. The ranges in the loop depend on that total, so a mismatch stops the
    // test here.
    ASSERT_EQ(62u, fields.size());
    unsigned ah = 0, esp = 0, ipcomp = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
        // 15 bundle fields, then 18 AH, 21 ESP and 8 IPComp ones in this order.
        const char* expected = i < 15 ? "" : i < 33 ? "ah_" : i < 54 ? "esp_" : "ipcomp_";
        // The prefixes are counted apart from the positions. The first 15 fields have no expected
        // prefix, so a part field that strayed among them would show only in these totals.
        if (fields[i].rfind("ah_", 0) == 0) ++ah;
        if (fields[i].rfind("esp_", 0) == 0) ++esp;
        if (fields[i].rfind("ipcomp_", 0) == 0) ++ipcomp;
        if (*expected != '\0') {
            // rfind from position 0 can match only at the start, which makes it a prefix test.
            EXPECT_EQ(0u, fields[i].rfind(expected, 0)) << fields[i];
        }
    }
    EXPECT_EQ(18u, ah);
    EXPECT_EQ(21u, esp);
    EXPECT_EQ(8u, ipcomp);
    // A set is listed once, however many fields share it: the 62 fields use seven sets.
    EXPECT_EQ((std::vector<std::string>{"string operations", "IPsec mode operations", "exchange role operations",
                                        "IP address operations", "IP port operations", "log level operations",
                                        "unsigned int operations"}),
              sets);
    const std::vector<std::string> ipsecLines = lines(ipsec);
    EXPECT_EQ(0u, ipsecLines.back().find("sawatch -i -view list -ipsec-sa "));
    EXPECT_NE(std::string::npos, ipsecLines.back().find(" and "));
}

}  // namespace
