// Kernel calls against the stand-in module: the answers the real module
// does not give on demand, and the reference-update queue.
#include <gtest/gtest.h>

#include <string>

#include "fake_module.h"
#include "fakes.h"
#include "kern_log.h"
#include "kernel/kern_calls.h"

namespace {

using kt45::Call;
using Bytes = std::vector<uint8_t>;

// Opens the channel to a fake module and links the required modules before a test body runs. Tests
// install answers with onCall and then read back through callsOf what the daemon sent.
struct Calls : ::testing::Test {
    kt45::FakeModule module;
    void SetUp() override {
        module.addStandardModules();
        MRV_STATUS st = MRV_OK;
        ASSERT_TRUE(app_wrap_open(&_app_wrap_channel, nullptr, &st)) << st;
        for (required_module_t* m : kern_required_modules) {
            // kern_required_modules is global and outlives a test, so an index assigned earlier is
            // cleared before the import.
            m->index = MOD_LINK_UNASSIGNED;
            ASSERT_TRUE(app_wrap_import_module(&_app_wrap_channel, m)) << m->name;
        }
        // Tests that compare the record should see just what they caused themselves, not what the
        // setup left.
        kt45::clearRecorded();
    }
    void TearDown() override {
        saref_queue_fini();
        app_wrap_close(&_app_wrap_channel);
        // The clock is a global hook that a test may have replaced; the wall clock goes back in
        // for the next one.
        kern_calls_clock = [] { return static_cast<uint32_t>(time(nullptr)); };
    }
    uint32_t word(const char* m, const char* p) { return module.wordOf(m, p); }
    std::vector<Call> callsOf(uint32_t w) {
        std::vector<Call> v;
        // A recorded word may carry PROC_LINK_FLAG, while the word looked up by name is compared
        // without it, so the flag is masked off first.
        for (const Call& c : module.calls())
            if ((c.word & ~PROC_LINK_FLAG) == w) v.push_back(c);
        return v;
    }
};

// Lowest byte first, whatever the host's order: 0x0A000002 becomes 02 00 00 0A.
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

}  // namespace

// The module answers with an age in seconds and the call turns it into a time: at clock 1000 an
// age of 30 gives 970. The two highest answers are no ages and come out as 0 and 1.
TEST_F(Calls, TrafficTimestampOnAFakeClock) {
    kern_calls_clock = [] { return 1000u; };
    uint32_t age = 0;
    // age is captured by reference, so the loop below changes the answer without installing a new
    // handler.
    module.onCall(word("mrv_sa", "mrv_out_sadb_get_esp_udp_traffic_timestamp_wrapper"), [&](const Call&, Bytes* a) {
        *a = le32(age);
        return true;
    });
    struct Case {
        uint32_t answer, time;
    } cases[] = {{0xFFFFFFFF, 0}, {0xFFFFFFFE, 1}, {30, 970}, {0, 1000}};
    for (const Case& c : cases) {
        age = c.answer;
        // 77 is none of the expected times, so a call that succeeds without writing t is caught.
        uint32_t t = 77;
        ASSERT_TRUE(mrv_out_sadb_get_esp_udp_traffic_timestamp(0x0A000001, 4500, 0x0A000002, 4501, &t));
        EXPECT_EQ(t, c.time) << c.answer;
    }
    Call c = callsOf(word("mrv_sa", "mrv_out_sadb_get_esp_udp_traffic_timestamp_wrapper")).back();
    Bytes in = le32(0x0A000001);
    for (uint8_t b : le32(0x0A000002)) in.push_back(b);
    // The ports follow the two addresses as 16-bit values, low byte first: 4500 is 0x1194, hence
    // 94 11.
    in.insert(in.end(), {0x94, 0x11, 0x95, 0x11});
    EXPECT_EQ(c.input, in);
    // 4 + 4 + 2 + 2 bytes of input set the capacity, although the answer takes 4.
    EXPECT_EQ(c.capacity, 12u);
}

// The call reaches the module and is taken in both of the first two rounds; what decides the
// outcome is whether the answer has bytes in it.
TEST_F(Calls, AnSaContextIsLoadedOnlyOnAnEmptyAnswer) {
    Bytes answer;
    module.onCall(word("mrv_sa", "mrv_sadb_add_sa_wrapper"), [&](const Call&, Bytes* a) {
        *a = answer;
        return true;
    });
    kern_sa_context_t x{};
    x.proto = 50;
    x.rule_text = "r";
    EXPECT_TRUE(mrv_sadb_add_sa(&x));
    // Four zero bytes are still a refusal: the length of the answer counts, not its value.
    answer = {0, 0, 0, 0};
    EXPECT_FALSE(mrv_sadb_add_sa(&x));
    EXPECT_EQ(callsOf(word("mrv_sa", "mrv_sadb_add_sa_wrapper")).back().capacity, SA_CONTEXT_MAX);
    x.proto = 47;
    EXPECT_FALSE(mrv_sadb_add_sa(&x));
    x.proto = 108;
    // The protocol is changed from 47 first, so that this refusal comes from the 8300-character
    // text and not from the protocol.
    std::string big(8300, 'x');
    x.rule_text = big.c_str();
    EXPECT_FALSE(mrv_sadb_add_sa(&x));
    EXPECT_EQ(callsOf(word("mrv_sa", "mrv_sadb_add_sa_wrapper")).size(), 2u) << "the last two were never sent";
}

// Contexts loaded together: each its own call and outcome, in order; one
// the daemon cannot send is left out and fails alone.
TEST_F(Calls, SaContextsLoadedTogetherEachHaveTheirOwnOutcome) {
    // Counts the calls that arrive, not the contexts: the third context is not sent, so the fourth
    // one makes call 3.
    int call = 0;
    module.onCall(word("mrv_sa", "mrv_sadb_add_sa_wrapper"), [&](const Call&, Bytes* a) {
        // The second call sent is refused (a non-empty answer).
        *a = ++call == 2 ? Bytes{0, 0, 0, 0} : Bytes{};
        return true;
    });
    kern_sa_context_t x[4]{};
    const char* texts[] = {"first", "second", "unsent", "last"};
    for (int i = 0; i < 4; ++i) {
        x[i].proto = 50;
        x[i].rule_text = texts[i];
    }
    x[2].proto = 47;  // no module for it
    const kern_sa_context_t* const contexts[] = {&x[0], &x[1], &x[2], &x[3]};
    // Each entry starts as the opposite of its expected outcome, so one that is left unwritten
    // fails the test.
    bool loaded[4] = {false, true, true, false};
    mrv_sadb_add_sas(contexts, loaded, 4);
    EXPECT_TRUE(loaded[0]);
    EXPECT_FALSE(loaded[1]);
    EXPECT_FALSE(loaded[2]);
    EXPECT_TRUE(loaded[3]);
    const std::vector<Call> calls = callsOf(word("mrv_sa", "mrv_sadb_add_sa_wrapper"));
    ASSERT_EQ(calls.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // Calls 0 and 1 carry texts 0 and 1; call 2 carries text 3, because "unsent" was skipped.
        const std::string text = texts[i < 2 ? i : 3];
        // The rule text sits among binary fields, so the input is searched as one string that may
        // contain NULs.
        const std::string input(calls[i].input.begin(), calls[i].input.end());
        EXPECT_NE(input.find(text), std::string::npos) << "call " << i << " carries " << text;
    }
}

// A bundle's push behind SA contexts in their batch reaches the module only
// when every context loaded; the contexts' outcomes are theirs as ever.
TEST_F(Calls, APushBehindSaContextsRunsOnlyWhenEveryContextLoaded) {
    // Here a context is refused by failing the call itself, not by a non-empty answer as in the
    // test above. The rule text selects which one, so a case can name the context to refuse.
    module.onCall(word("mrv_sa", "mrv_sadb_add_sa_wrapper"), [&](const Call& c, Bytes* a) {
        a->clear();
        return std::string(c.input.begin(), c.input.end()).find("refused") == std::string::npos;
    });
    // The push handlers capture this by reference; each case sets it before its call.
    bool moduleTakes = true;
    for (const char* proc : {"sfilt_push_bundle_wrapper", "dfilt_push_bundle_wrapper"})
        module.onCall(word("filt", proc), [&](const Call&, Bytes* a) {
            a->clear();
            return moduleTakes;
        });
    // The bundle holds pointers to these arrays, one entry each to match sa_count, so they have to
    // live as long as it is used.
    uint32_t in_sa[1] = {12}, out_sa[1] = {13};
    kern_bundle_t bundle{};
    bundle.sa_count = 1;
    bundle.in_sa = in_sa;
    bundle.out_sa = out_sa;
    // moduleTakes is the module's reply to the push; loaded, pushed and pushCalls are
    // expectations. They separate a push that was refused (pushed false, 1 call) from one that was
    // held back (pushed false, 0 calls).
    struct Case {
        const char* first;
        const char* second;
        bool dynamic;
        bool moduleTakes;
        bool loaded[2];
        bool pushed;
        size_t pushCalls;
    } cases[] = {
        {"in", "out", false, true, {true, true}, true, 1},
        {"in", "out", true, true, {true, true}, true, 1},
        {"in", "out", false, false, {true, true}, false, 1},
        {"refused in", "out", false, true, {false, true}, false, 0},
        {"in", "refused out", true, true, {true, false}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " / " + c.second + (c.dynamic ? " dynamic" : " static"));
        kt45::clearRecorded();
        // The module's list of calls grows over the cases, so a case is judged by the difference
        // from this count.
        const size_t before =
            callsOf(word("filt", c.dynamic ? "dfilt_push_bundle_wrapper" : "sfilt_push_bundle_wrapper")).size();
        moduleTakes = c.moduleTakes;
        kern_sa_context_t x[2]{};
        x[0].proto = x[1].proto = 50;
        x[0].rule_text = c.first;
        x[1].rule_text = c.second;
        const kern_sa_context_t* const contexts[] = {&x[0], &x[1]};
        // Starts as the opposite of the expected value, so a result that is not written shows up.
        bool loaded[2] = {false, false}, pushed = !c.pushed;
        mrv_sadb_add_sas_then_push(contexts, loaded, 2, {c.dynamic, 0x1234, &bundle}, &pushed);
        EXPECT_EQ(loaded[0], c.loaded[0]);
        EXPECT_EQ(loaded[1], c.loaded[1]);
        EXPECT_EQ(pushed, c.pushed);
        const std::vector<Call> pushes =
            callsOf(word("filt", c.dynamic ? "dfilt_push_bundle_wrapper" : "sfilt_push_bundle_wrapper"));
        ASSERT_EQ(pushes.size() - before, c.pushCalls);
        if (c.pushCalls) {
            // The handle 0x1234 is sent low byte first, so the input begins with 34 12.
            EXPECT_EQ(
                pushes.back().input.size() > 8 && pushes.back().input[0] == 0x34 && pushes.back().input[1] == 0x12,
                true)
                << "the filter's handle opens the push";
        }
    }
    // A context the daemon cannot send holds the push back too.
    kern_sa_context_t x[2]{};
    x[0].proto = 47;
    x[0].rule_text = "no module";
    x[1].proto = 50;
    x[1].rule_text = "out";
    const kern_sa_context_t* const contexts[] = {&x[0], &x[1]};
    const size_t before = callsOf(word("filt", "sfilt_push_bundle_wrapper")).size();
    bool loaded[2] = {true, false}, pushed = true;
    mrv_sadb_add_sas_then_push(contexts, loaded, 2, {false, 0x1234, &bundle}, &pushed);
    EXPECT_FALSE(loaded[0]);
    // A context that fails does not stop the ones after it: the second is still loaded, and just
    // the push is held back.
    EXPECT_TRUE(loaded[1]);
    EXPECT_FALSE(pushed);
    EXPECT_EQ(callsOf(word("filt", "sfilt_push_bundle_wrapper")).size(), before);
}

namespace {

// The load answer of a filter with procedures: total, two blocks, texts.
Bytes loadAnswer(const Bytes& out_block, const Bytes& in_block, const std::string& texts) {
    // Four bytes are kept free for the total, which is filled in once the size is known and counts
    // itself.
    Bytes a(4);
    a.insert(a.end(), out_block.begin(), out_block.end());
    a.insert(a.end(), in_block.begin(), in_block.end());
    a.insert(a.end(), texts.begin(), texts.end());
    uint32_t n = static_cast<uint32_t>(a.size());
    ki_store_le32(a.data(), n);
    return a;
}

// Builds a selector block as the module sends it: count, split, then 16 bytes for each range. Two
// ranges take 8 + 32 = 40 bytes. The imported form has split before count.
Bytes wireBlock(uint32_t split, const std::vector<kern_sel_range_t>& r) {
    Bytes b = le32(static_cast<uint32_t>(r.size()));
    for (uint8_t x : le32(split)) b.push_back(x);
    for (const auto& x : r)
        for (uint32_t v : {x.addr_from, x.key_from, x.addr_to, x.key_to})
            for (uint8_t y : le32(v)) b.push_back(y);
    return b;
}

const uint32_t all = 0xFFFFFFFF;
// A key has the protocol in its top byte and the port in its low 16 bits: 0x06000050 is TCP port
// 80. The two ranges below span every key and print as ANY.
const kern_sel_range_t k_peer = {0x0A000002, 0x06000050, 0x0A000002, 0x06000050};
const kern_sel_range_t k_local = {0x0A000001, 0, 0x0A000001, all};
const kern_sel_range_t k_nat = {0x0A000063, 0, 0x0A000063, all};

}  // namespace

// The first answer is just a size, which makes the daemon push again with enough room. The size
// here is 4 + 40 + 40 + 207 = 291 bytes, and the second push must ask for 283, the size less 8.
TEST_F(Calls, AStaticFilterPushRepeatsWithTheRoomTheModuleAsksFor) {
    const kern_sel_range_t ranges[] = {k_peer, k_local};
    const char* procs[] = {"nat<10.0.0.99>"};
    // The selector {1, 2, ranges} is split, count, ranges: k_peer lies before the split and
    // k_local behind it.
    kern_sfilter_t f = {{0x21, 0}, SFILT_HAS_PROCS, 2, 1, {1, 2, ranges}, 0, nullptr, "web", 3, 1, procs};
    const std::string rewritten = "nat<" + std::string(200, 'x') + ">";
    // The output block has k_nat where the filter has k_local, which is the change to be reported;
    // the input block is unchanged. An extra NUL closes the list of texts.
    Bytes good = loadAnswer(wireBlock(1, {k_peer, k_nat}), wireBlock(1, {k_peer, k_local}), rewritten + '\0' + '\0');
    Bytes second = good;
    int calls = 0;
    module.onCall(word("filt", "filt_push_static_filter_wrapper"), [&](const Call& c, Bytes* a) {
        if (++calls == 1) {
            *a = le32(static_cast<uint32_t>(good.size()));  // only b: the room needed
            EXPECT_LT(c.capacity + 8, good.size());
        } else {
            EXPECT_EQ(c.capacity + 8, good.size());
            *a = second;
        }
        return true;
    });
    {
        kt45::KernLog log(2);
        const void* r = filtw_push_static_filter(&f, 1, true);
        ASSERT_NE(r, nullptr);
        // A filter with procedures yields a separate result object, which has to be given back
        // with filtw_free_sfilt_push_result.
        ASSERT_NE(r, &f);
        auto* res = static_cast<const filtw_sfilt_push_result_t*>(r);
        EXPECT_EQ(res->proc_texts, rewritten);
        EXPECT_TRUE(filtw_is_filter_selector_changed(res, &f.sel));
        uint8_t* pair = filtw_import_selectors_pair(res);
        ASSERT_NE(pair, nullptr);
        // Two blocks of 8 + 2 * 16 = 40 bytes make the 80 bytes copied here. The pair belongs to
        // the caller, who releases it with free.
        Bytes mem(pair, pair + 5 * 16);
        free(pair);
        Bytes expected = {1, 0, 0, 0, 2, 0, 0, 0};
        Bytes out_ranges = wireBlock(1, {k_peer, k_nat}), in_ranges = wireBlock(1, {k_peer, k_local});
        // The first 8 bytes of a wire block are skipped because count and split stand the other
        // way round in memory; the ranges themselves are the same.
        expected.insert(expected.end(), out_ranges.begin() + 8, out_ranges.end());
        expected.insert(expected.end(), {1, 0, 0, 0, 2, 0, 0, 0});
        expected.insert(expected.end(), in_ranges.begin() + 8, in_ranges.end());
        EXPECT_EQ(mem, expected) << "both blocks in memory order: split, count, ranges";
        // res points to the same object, so its fields must not be read after this.
        filtw_free_sfilt_push_result(r);
        EXPECT_EQ(calls, 2);
        auto logged = log.take();
        ASSERT_EQ(logged.size(), 2u);
        EXPECT_EQ(logged[0].id, 224u);
        EXPECT_NE(logged[0].text.find("filter web(auxiliary) was changed by firewall procedures, new selector for "
                                      "output and input packets: (10.0.0.99|ANY->10.0.0.2|TCP:80), "
                                      "(10.0.0.1|ANY<-10.0.0.2|TCP:80)"),
                  std::string::npos)
            << logged[0].text;
        EXPECT_EQ(logged[1].id, 223u);
        EXPECT_NE(logged[1].text.find(
                      "Request to load copy of filter web(auxiliary) with modified firewall procedures: " + rewritten),
                  std::string::npos)
            << logged[1].text;
    }
    {
        kt45::KernLog log(1);  // the system level at 1: nothing written
        // Back at 0, the handler again answers the first push with the size alone.
        calls = 0;
        const void* r = filtw_push_static_filter(&f, 1, false);
        ASSERT_NE(r, nullptr);
        filtw_free_sfilt_push_result(r);
        EXPECT_TRUE(log.take().empty());
    }
    // The total's low byte goes from 0x23 to 0x22, so the answer states 290 bytes but has 291.
    // good stays as it was, so the first answer still asks for the right room.
    second[0] ^= 1;  // a second answer whose stated length is not its length
    calls = 0;
    EXPECT_EQ(filtw_push_static_filter(&f, 1, false), nullptr);
    // The malformed answer ends the push; there is no third attempt.
    EXPECT_EQ(calls, 2);
}

TEST_F(Calls, AFilterWithoutProceduresIsItsOwnResultAndUnchangedSelectorsAreNotLogged) {
    const kern_sel_range_t ranges[] = {k_peer, k_local};
    kern_sfilter_t f = {{0x22, 0}, 0, 2, 1, {1, 2, ranges}, 0, nullptr, "plain", 5, 0, nullptr};
    // The returned pointer is the filter itself, so there is no result object to free.
    EXPECT_EQ(filtw_push_static_filter(&f, 1, false), &f);
    const char* procs[] = {"log<>"};
    kern_sfilter_t p = f;
    p.flags = SFILT_HAS_PROCS;
    p.proc_count = 1;
    p.procs = procs;
    // Both blocks equal the filter's own selector and there are no texts: 4 + 40 + 40 = 84 bytes.
    Bytes same = loadAnswer(wireBlock(1, {k_peer, k_local}), wireBlock(1, {k_peer, k_local}), "");
    module.onCall(word("filt", "filt_push_static_filter_wrapper"), [&](const Call&, Bytes* a) {
        *a = same;
        return true;
    });
    // Level 3 is above the level 2 at which the same messages were written in the test before, so
    // an empty log here means that nothing was reported.
    kt45::KernLog log(3);
    const void* r = filtw_push_static_filter(&p, 2, false);
    ASSERT_NE(r, nullptr);
    auto* res = static_cast<const filtw_sfilt_push_result_t*>(r);
    EXPECT_EQ(res->proc_texts, nullptr);
    EXPECT_FALSE(filtw_is_filter_selector_changed(res, &p.sel));
    filtw_free_sfilt_push_result(r);
    EXPECT_TRUE(log.take().empty());
}

// An update that starts from a reference still being set by another one waits for it.
// saref_update_confirmed names the old reference of the update in flight, and that sends the next
// of the chain.
TEST_F(Calls, ReferenceUpdatesOfOneChainGoOneAtATime) {
    const uint32_t w = word("mrv_sa", "mrv_sadb_ike_sa_ref_update_wrapper");
    bool fail = false;
    module.onCall(w, [&](const Call&, Bytes*) { return !fail; });
    auto sent = [&] {
        // Reads the old and the new reference back from the input, two 64-bit values with the low
        // word first.
        std::vector<std::pair<uint64_t, uint64_t>> v;
        for (const Call& c : callsOf(w))
            v.push_back({ki_load_le32(c.input.data()) | uint64_t(ki_load_le32(c.input.data() + 4)) << 32,
                         ki_load_le32(c.input.data() + 8) | uint64_t(ki_load_le32(c.input.data() + 12)) << 32});
        return v;
    };
    using P = std::vector<std::pair<uint64_t, uint64_t>>;
    // A has bits in its upper half too, so a reference cut to 32 bits would not compare equal.
    const uint64_t A = 0xA00000000000000Aull, B = 0xB, C = 0xC, D = 0xD, E = 0xE, X = 0x58, Y = 0x59;
    ASSERT_TRUE(mrv_sadb_ike_sa_ref_update(A, B));
    ASSERT_TRUE(mrv_sadb_ike_sa_ref_update(B, C));
    ASSERT_TRUE(mrv_sadb_ike_sa_ref_update(C, D));
    // The calls for B and C returned true although they were just queued.
    EXPECT_EQ(sent(), (P{{A, B}}));
    ASSERT_TRUE(mrv_sadb_ike_sa_ref_update(X, Y));  // unrelated: at once
    EXPECT_EQ(sent(), (P{{A, B}, {X, Y}}));
    saref_update_confirmed(A);
    EXPECT_EQ(sent(), (P{{A, B}, {X, Y}, {B, C}}));
    saref_update_confirmed(0x1234);  // names nothing in flight
    saref_update_confirmed(B);
    EXPECT_EQ(sent(), (P{{A, B}, {X, Y}, {B, C}, {C, D}}));
    saref_update_confirmed(C);
    saref_update_confirmed(X);
    EXPECT_EQ(sent().size(), 4u);
    // Four confirmations matched an update, from A, B, C and X; the one for 0x1234 left no record.
    EXPECT_EQ(kt45::recordedNames(), std::vector<std::string>(4, "LPSADB_ike_sa_ref_updated"));

    // B→E while B→C waits behind A→B replaces it (and what followed it).
    ASSERT_TRUE(mrv_sadb_ike_sa_ref_update(A, B));
    ASSERT_TRUE(mrv_sadb_ike_sa_ref_update(B, C));
    ASSERT_TRUE(mrv_sadb_ike_sa_ref_update(C, D));
    ASSERT_TRUE(mrv_sadb_ike_sa_ref_update(B, E));
    saref_update_confirmed(A);
    EXPECT_EQ(sent().back(), std::make_pair(B, E));
    saref_update_confirmed(B);
    EXPECT_EQ(sent().back(), std::make_pair(B, E)) << "C→D went with B→C";

    // A failed send of a pending update drops it and everything behind it.
    ASSERT_TRUE(mrv_sadb_ike_sa_ref_update(A, B));
    ASSERT_TRUE(mrv_sadb_ike_sa_ref_update(B, C));
    ASSERT_TRUE(mrv_sadb_ike_sa_ref_update(C, D));
    // Taken after A→B went out, so the one call counted later is the attempt at B→C. The module
    // records a call even when it refuses it.
    size_t before = sent().size();
    fail = true;
    saref_update_confirmed(A);
    fail = false;
    EXPECT_EQ(sent().size(), before + 1) << "B→C was tried";
    // B→C failed to go out and is not in flight, so confirming B finds nothing to continue.
    saref_update_confirmed(B);
    EXPECT_EQ(sent().size(), before + 1) << "nothing left of that chain";
    ASSERT_TRUE(mrv_sadb_ike_sa_ref_update(C, D));
    EXPECT_EQ(sent().back(), std::make_pair(C, D)) << "C is outstanding no more: sent at once";
    // A failed first send reports failure and queues nothing.
    fail = true;
    EXPECT_FALSE(mrv_sadb_ike_sa_ref_update(X, Y));
}

// Checks both sides of the limit: 1025 is refused before a call is made, 1024 goes out. The length
// is taken from name_len, since the string itself stays 1025 long.
TEST_F(Calls, AnEthernetFilterNameOver1024BytesIsRefusedUnsent) {
    std::string name(1025, 'e');
    kern_eth_filter_t f{};
    f.cookie[0] = 3;
    f.name = name.c_str();
    f.name_len = 1025;
    EXPECT_FALSE(filtw_push_eth_filter(&f));
    EXPECT_TRUE(callsOf(word("filt", "filt_push_eth_filter_wrapper")).empty());
    f.name_len = 1024;
    EXPECT_TRUE(filtw_push_eth_filter(&f));
    auto c = callsOf(word("filt", "filt_push_eth_filter_wrapper"));
    ASSERT_EQ(c.size(), 1u);
    // 40 bytes of fixed fields and the name make 1064, which is also the capacity.
    EXPECT_EQ(c[0].input.size(), 40u + 1024u);
    EXPECT_EQ(c[0].capacity, 1064u);
}

// Callers outside the link's lifetime (a monitor command racing the stop)
// get a refusal, whether the modules were never linked or the close freed
// their tables.
TEST(CallsWithoutLink, AreRefusedBeforeOpenAndAfterClose) {
    // There is no fixture here, so indexes that earlier tests left assigned are cleared by hand to
    // get the state before a first link.
    for (required_module_t* m : kern_required_modules) m->index = MOD_LINK_UNASSIGNED;
    uint32_t code = 0;
    EXPECT_FALSE(mrv_ldef_get(&code));
    {
        // The module lives in this block alone, so the calls after it find neither a device nor an
        // open channel.
        kt45::FakeModule module;
        module.addStandardModules();
        MRV_STATUS st = MRV_OK;
        ASSERT_TRUE(app_wrap_open(&_app_wrap_channel, nullptr, &st)) << st;
        for (required_module_t* m : kern_required_modules) ASSERT_TRUE(app_wrap_import_module(&_app_wrap_channel, m));
        app_wrap_close(&_app_wrap_channel);
    }
    EXPECT_FALSE(mrv_ldef_get(&code));
    uint32_t t = 0;
    EXPECT_FALSE(mrv_out_sadb_get_esp_udp_traffic_timestamp(0x0A000001, 4500, 0x0A000002, 4501, &t));
}
