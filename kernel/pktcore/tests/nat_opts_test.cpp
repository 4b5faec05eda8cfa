// The options of the six translating procedures (basic_nat, basic_natr,
// basic_napt, nat, nat_redirect, napt) read by their shared reader: good
// options bind, each bad option is refused with its own reason, the first
// fault in reading order is the one reported, and the refusal's text keeps
// each procedure's quoting and usage lines.
#include "nat_fixture.h"

namespace pt {
namespace {

class NatOptions : public NatFixture {};

// One TCP point: a local part every procedure accepts.
const _sel_range kFtpServer = rng(ip4(192, 168, 1, 5), ip4(192, 168, 1, 5), svc(kTcp, 21), svc(kTcp, 21));

struct OptCase {
    const char* proc;
    const char* options;
    const char* reason;      // the refusal's reason, or none when the options bind
    bool any_local = false;  // the local part "any" (minimal local address 0.0.0.0)
};

const OptCase kOptCases[] = {
    // Good options.
    {"basic_nat", "base_ip=10.1.0.0", nullptr},
    {"basic_nat", "base_ip=10.1.0.0 icmp_unreach_set_outer_src=0 arp_reply=0", nullptr},
    {"basic_natr", "translated_ip=10.9.9.9 translated_port=8080", nullptr},
    {"basic_natr", "translated_ip=10.9.9.9", nullptr},
    {"basic_napt", "translated_ip=203.0.113.5..203.0.113.9:2000..3000 arp_reply=0", nullptr},
    {"nat", "base_ip=10.1.0.0 ftp_ctrl_port=2121 ftp_out_ctrl_port=21 allow_active_data_redirect=0 estab_t=60",
     nullptr},
    {"nat_redirect", "translated_port=2121", nullptr},
    {"nat_redirect",
     "translated_ip=10.9.9.9 translated_port=2121 ftp=1 ftp_data_active_port=20 ftp_data_active_translated_port=2020 "
     "ftp_data_passive_port_min=50000 ftp_data_passive_port_max=50100 last_ack_t=10",
     nullptr},
    {"napt",
     "translated_ip=203.0.113.5..203.0.113.9 port1=20000 port2=30000 flags=2 ftp_ctrl_port=2121 udp_timeout=30 "
     "icmp_timeout=40 syn_sent_t=9",
     nullptr},
    {"nat", "base_ip=10.1.0.0 text=\"a b\"", nullptr},  // an unknown option is logged and ignored

    // The options all six share, refused with the same reason by each.
    {"basic_nat", "base_ip=10.1.0.0 icmp_unreach_set_outer_src=x",
     "failed to parse 'icmp_unreach_set_outer_src' value, expecting 0 or 1"},
    {"basic_natr", "translated_port=80 icmp_unreach_set_outer_src=x",
     "failed to parse 'icmp_unreach_set_outer_src' value, expecting 0 or 1"},
    {"basic_napt", "translated_ip=203.0.113.5 icmp_unreach_set_outer_src=x",
     "failed to parse 'icmp_unreach_set_outer_src' value, expecting 0 or 1"},
    {"nat", "base_ip=10.1.0.0 icmp_unreach_set_outer_src=x",
     "failed to parse 'icmp_unreach_set_outer_src' value, expecting 0 or 1"},
    {"nat_redirect", "translated_port=80 icmp_unreach_set_outer_src=x",
     "failed to parse 'icmp_unreach_set_outer_src' value, expecting 0 or 1"},
    {"napt", "translated_ip=203.0.113.5 icmp_unreach_set_outer_src=x",
     "failed to parse 'icmp_unreach_set_outer_src' value, expecting 0 or 1"},
    {"basic_nat", "base_ip=10.1.0.0 arp_reply=2", "failed to parse 'arp_reply' value, expecting 0 or 1"},
    {"basic_natr", "translated_port=80 arp_reply=2", "failed to parse 'arp_reply' value, expecting 0 or 1"},
    {"basic_napt", "translated_ip=203.0.113.5 arp_reply=2", "failed to parse 'arp_reply' value, expecting 0 or 1"},
    {"nat", "base_ip=10.1.0.0 arp_reply=2", "failed to parse 'arp_reply' value, expecting 0 or 1"},
    {"nat_redirect", "translated_port=80 arp_reply=2", "failed to parse 'arp_reply' value, expecting 0 or 1"},
    {"napt", "translated_ip=203.0.113.5 arp_reply=2", "failed to parse 'arp_reply' value, expecting 0 or 1"},
    {"nat", "base_ip=10.1.0.0 allow_active_data_redirect=3",
     "failed to parse 'allow_active_data_redirect' value, expecting 0 or 1"},
    {"nat_redirect", "translated_port=80 allow_active_data_redirect=3",
     "failed to parse 'allow_active_data_redirect' value, expecting 0 or 1"},
    {"napt", "translated_ip=203.0.113.5 allow_active_data_redirect=3",
     "failed to parse 'allow_active_data_redirect' value, expecting 0 or 1"},
    {"nat", "base_ip=10.1.0.0 estab_t=x", "failed to parse 'estab_t' value"},
    {"nat_redirect", "translated_port=80 time_wait_t=x", "failed to parse 'time_wait_t' value"},
    {"napt", "translated_ip=203.0.113.5 last_ack_t=x", "failed to parse 'last_ack_t' value"},
    // The option syntax itself.
    {"basic_nat", "base_ip", "expecting '=' after option name"},
    {"basic_natr", "=1", "expecting option name"},
    {"basic_napt", "translated_ip=203.0.113.5 x=\"open", "unterminated string"},
    {"nat", "base_ip 10.1.0.0", "expecting '=' after option name"},
    {"nat_redirect", "translated_port=80 1=1", "expecting option name"},
    {"napt", "translated_ip=\"", "unterminated string"},

    // Each procedure's own options and rules.
    {"basic_nat", "", "'base_ip' is not specified"},
    {"basic_nat", "base_ip=10.1.0", "failed to parse 'base_ip' value"},
    {"basic_nat", "base_ip=10.1.0.0", "bad filter selector: minimal local ip address is 0.0.0.0", true},
    {"basic_natr", "translated_ip=10.0.0.1x", "failed to parse translated_ip value"},
    {"basic_natr", "translated_port=65536", "failed to parse translated_port value"},
    {"basic_natr", "translated_ip=0.0.0.0 translated_port=0",
     "neither non-zero translated_ip or translated_port is specified"},
    {"basic_napt", "arp_reply=1", "'translated_ip' is not specified"},
    {"basic_napt", "translated_ip=203.0.113.5..x", "failed to parse 'translated_ip' range value"},
    {"basic_napt", "translated_ip=203.0.113.5:2000x", "failed to parse 'translated_ip' value"},
    {"nat", "ftp_ctrl_port=21", "'base_ip' is not specified"},
    {"nat", "base_ip=10.1.0.0/8", "failed to parse 'base_ip' value"},
    {"nat", "base_ip=10.1.0.0 ftp_ctrl_port=x", "failed to parse ftp_ctrl_port value"},
    {"nat", "base_ip=10.1.0.0 ftp_in_ctrl_port=70000", "failed to parse ftp_in_ctrl_port value"},
    {"nat", "base_ip=10.1.0.0 ftp_out_ctrl_port=-1", "failed to parse ftp_out_ctrl_port value"},
    {"nat", "base_ip=10.1.0.0", "bad filter selector: minimal local ip address is 0.0.0.0", true},
    {"nat_redirect", "translated_ip=10.9.9", "failed to parse translated_ip value"},
    {"nat_redirect", "translated_port=x", "failed to parse translated_port value"},
    {"nat_redirect", "", "neither non-zero translated_ip or translated_port is specified"},
    {"nat_redirect", "translated_port=80 ftp=2", "failed to parse ftp value: expecting 0 or 1"},
    {"nat_redirect", "translated_port=80 ftp_data_active_port=x", "failed to parse ftp_data_active_port value"},
    {"nat_redirect", "translated_port=80 ftp_data_active_translated_port=x",
     "failed to parse ftp_data_active_translated_port value"},
    {"nat_redirect", "translated_port=80 ftp_data_passive_port_min=x",
     "failed to parse ftp_data_passive_port_min value"},
    {"nat_redirect", "translated_port=80 ftp_data_passive_port_max=x",
     "failed to parse ftp_data_passive_port_max value"},
    {"nat_redirect", "translated_port=80 ftp_data_passive_port_max=1000",
     "bad port range: ftp_data_passive_port_min > ftp_data_passive_port_max"},
    {"napt", "port1=1", "'translated_ip' is not specified"},
    {"napt", "translated_ip=203.0.113", "failed to parse 'translated_ip' value"},
    {"napt", "translated_ip=203.0.113.9..203.0.113.5", "bad 'translated_ip' address range: min > max"},
    {"napt", "translated_ip=203.0.113.5 port1=x", "failed to parse 'port1' value"},
    {"napt", "translated_ip=203.0.113.5 port2=x", "failed to parse 'port2' value"},
    {"napt", "translated_ip=203.0.113.5 port1=30000 port2=20000",
     "bad dynamic port range: port1(30000) > port2(20000)"},
    {"napt", "translated_ip=203.0.113.5 port2=100", "bad dynamic port range: port1(16384) > port2(100)"},
    {"napt", "translated_ip=203.0.113.5 flags=x", "failed to parse 'flags' value"},
    {"napt", "translated_ip=203.0.113.5 flags=4", "bad 'flags' value: expecting 0,1,2,3"},
    {"napt", "translated_ip=203.0.113.5 ftp_ctrl_port=x", "failed to parse 'ftp_ctrl_port' value"},
    {"napt", "translated_ip=203.0.113.5 act_data_port=x", "failed to parse 'act_data_port' value"},
    {"napt", "translated_ip=203.0.113.5 udp_timeout=70000", "failed to parse 'udp_timeout' value"},
    {"napt", "translated_ip=203.0.113.5 icmp_timeout=x", "failed to parse 'icmp_timeout' value"},

    // With several faults, the first in each procedure's reading order is reported.
    {"basic_nat", "base_ip=x arp_reply=2", "failed to parse 'base_ip' value"},
    {"basic_nat", "base_ip=10.1.0.0 arp_reply=2", "failed to parse 'arp_reply' value, expecting 0 or 1", true},
    {"basic_natr", "translated_ip=0.0.0.0 arp_reply=2", "failed to parse 'arp_reply' value, expecting 0 or 1"},
    {"basic_natr", "translated_port=x translated_ip=x", "failed to parse translated_ip value"},
    {"basic_napt", "translated_ip=x arp_reply=2", "failed to parse 'translated_ip' value"},
    {"nat", "base_ip=10.1.0.0 ftp_in_ctrl_port=x ftp_ctrl_port=y", "failed to parse ftp_ctrl_port value"},
    {"nat", "base_ip=10.1.0.0 estab_t=x", "failed to parse 'estab_t' value", true},
    {"nat", "base_ip=10.1.0.0 estab_t=x allow_active_data_redirect=2",
     "failed to parse 'allow_active_data_redirect' value, expecting 0 or 1"},
    {"nat_redirect", "ftp=2", "neither non-zero translated_ip or translated_port is specified"},
    {"nat_redirect", "translated_port=80 arp_reply=2 estab_t=x", "failed to parse 'estab_t' value"},
    {"nat_redirect", "translated_port=80 ftp_data_passive_port_max=x ftp=3",
     "failed to parse ftp value: expecting 0 or 1"},
    {"napt", "translated_ip=203.0.113.5 flags=9 port2=1", "bad dynamic port range: port1(16384) > port2(1)"},
    {"napt", "translated_ip=203.0.113.5 arp_reply=2 allow_active_data_redirect=2 estab_t=x",
     "failed to parse 'estab_t' value"},
};

TEST_F(NatOptions, EachProcedureBindsGoodOptionsAndRefusesBadOnesWithItsReason) {
    for (const OptCase& c : kOptCases) {
        fwMessages().clear();
        Bound b = bindTo(c.proc, c.options, {c.any_local ? anyRange() : kFtpServer});
        if (!c.reason) {
            EXPECT_NE(b.arg, nullptr) << c.proc << " <" << c.options << ">";
            if (b.arg) fw_release_cb_arg(b.arg);
            continue;
        }
        EXPECT_EQ(b.arg, nullptr) << c.proc << " <" << c.options << ">";
        if (b.arg) {
            fw_release_cb_arg(b.arg);
            continue;
        }
        std::string refused = "<no refusal>";
        for (const std::string& t : loadTexts())
            if (t.rfind("bad params (", 0) == 0) refused = t.substr(0, t.find("): "));
        EXPECT_EQ(refused, std::string("bad params (") + c.reason) << c.proc << " <" << c.options << ">";
    }
}

// The whole refusal: the options quoted as each procedure quotes them, then its usage lines.
TEST_F(NatOptions, TheRefusalQuotesTheOptionsAndGivesTheUsage) {
    struct {
        const char* proc;
        const char* options;
        std::string text;
    } cases[] = {
        {"basic_nat", "arp_reply=3",
         "bad params ('base_ip' is not specified): \"arp_reply=3\", correct format:\n"
         "base_ip=0.0.0.0\nicmp_unreach_set_outer_src=1\narp_reply=1\n"},
        {"basic_natr", "translated_port=x",
         "bad params (failed to parse translated_port value): \"translated_port=x\", correct format:\n"
         "translated_ip=0.0.0.0\ntranslated_port=0\nicmp_unreach_set_outer_src=1\narp_reply=1\n"},
        {"basic_napt", "",
         "bad params ('translated_ip' is not specified): \"\", correct format:\n"
         "translated_ip=a.a.a.a[..b.b.b.b][:16384[..65535]]\nicmp_unreach_set_outer_src=1\narp_reply=1\n"},
        {"nat", "base_ip=1",
         "bad params (failed to parse 'base_ip' value): \"base_ip=1\", correct format:\n"
         "base_ip=255.255.255.255\nicmp_unreach_set_outer_src=1\narp_reply=1\nftp_ctrl_port=21\n"
         "ftp_in_ctrl_port=ftp_ctrl_port\nftp_out_ctrl_port=ftp_ctrl_port\nallow_active_data_redirect=1\n"
         "estab_t=7200\nsyn_sent_t=120\nsyn_rcvd_t=60\nfin_wait_t=120\ntime_wait_t=120\nclosing_t=20\n"
         "close_wait_t=1800\nlast_ack_t=30\n"},
        {"nat_redirect", "ftp=1",
         "bad params (neither non-zero translated_ip or translated_port is specified): 'ftp=1', correct format:\n"
         "translated_ip=0.0.0.0\ntranslated_port=0\nicmp_unreach_set_outer_src=1\narp_reply=1\nftp=0\n"
         "ftp_data_active_port=local-1\nftp_data_active_translated_port=translated_port-1\n"
         "ftp_data_passive_port_min=49152\nftp_data_passive_port_max=65535\nallow_active_data_redirect=1\n"
         "estab_t=7200\nsyn_sent_t=120\nsyn_rcvd_t=60\nfin_wait_t=120\ntime_wait_t=120\nclosing_t=20\n"
         "close_wait_t=1800\nlast_ack_t=30\n"},
        {"napt", "flags=1",
         "bad params ('translated_ip' is not specified): 'flags=1', correct format:\n"
         "translated_ip=0.0.0.0[..255.255.255.255|/32]\nport1=16384\nport2=65535\nicmp_unreach_set_outer_src=1\n"
         "arp_reply=1\nflags=3\nftp_ctrl_port=21\nact_data_port=ftp_ctrl_port-1\nallow_active_data_redirect=1\n"
         "udp_timeout=120\nicmp_timeout=120\nestab_t=7200\nsyn_sent_t=120\nsyn_rcvd_t=60\nfin_wait_t=120\n"
         "time_wait_t=120\nclosing_t=20\nclose_wait_t=1800\nlast_ack_t=30\n"},
    };
    for (const auto& c : cases) {
        fwMessages().clear();
        EXPECT_EQ(bindTo(c.proc, c.options, {kFtpServer}).arg, nullptr) << c.proc;
        auto texts = loadTexts();
        ASSERT_EQ(texts.size(), 1u) << c.proc;
        EXPECT_EQ(texts[0], c.text) << c.proc;
    }
}

}  // namespace
}  // namespace pt
