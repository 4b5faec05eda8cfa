// Firewall procedures for the tests, registered as the module "test": each
// answers the verdict its options name and records its calls; others
// replace selectors, ask for an auxiliary procedure, add NAT ranges, refuse
// their options or have a selector callback.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ki/ki_byteorder.h"
#include "pktcore/fwrun.h"
#include "pktcore/ipcsum.h"
#include "pktcore/pcap.h"
#include "pktcore/pcap_data.h"

namespace pt {

struct TestArg {
    const fw_stage_t* stage;
    int32_t value;  // the verdict, or the selector callback's answer
    char name[24];
};

struct TestProcs {
    std::vector<std::string> calls;  // "name@position"
    int deleted = 0;
    std::vector<std::string> callbacks;
    uint32_t threshold = 99;  // the log threshold the last run gave
};
inline TestProcs& testProcs() {
    static TestProcs t;
    return t;
}

inline int32_t testProcess(void* data, fw_run_ctx_t* ctx, uint32_t pos) {
    auto* a = static_cast<TestArg*>(data);
    testProcs().calls.push_back(std::string(a->name) + "@" + std::to_string(pos) + "/" + std::to_string(ctx->pos));
    testProcs().threshold = ctx->log_threshold;
    return a->value;
}
inline void testDelete(fw_cb_arg_t* arg) {
    testProcs().deleted++;
    fw_free_cb_arg(arg, arg->size);
}
inline int testSelCb(void* data, pcap_head_t*, const uint8_t*, const _kpair_sel*, uint32_t*, const _kpair_sel* prev) {
    auto* a = static_cast<TestArg*>(data);
    testProcs().callbacks.push_back(std::string(a->name) + (prev ? "+prev" : ""));
    return a->value;
}

inline const fw_stage_t kTestStage = {testProcess, testDelete, nullptr, "t_v:run", 0};
inline const fw_stage_t kNatStage = {testProcess, testDelete, nullptr, "t_nat:xlate", FW_STAGE_NAT};
inline const fw_stage_t kWholeStage = {testProcess, testDelete, nullptr, "t_whole:track",
                                       0x31 | FW_STAGE_INSIDE_PARENT};
inline const fw_stage_t kCbStage = {testProcess, testDelete, testSelCb, "t_cb:sel", 0};
// Grows the packet by the number of its options (zero bytes at the end, the
// IPv4 total length and checksum kept right), as a rewriting procedure would.
inline int32_t growProcess(void* data, fw_run_ctx_t* ctx, uint32_t pos) {
    auto* a = static_cast<TestArg*>(data);
    testProcs().calls.push_back(std::string(a->name) + "@" + std::to_string(pos));
    pcap_data_t** ref = &pcap_capture_of_head(ctx->pkt)->buf;
    uint32_t size = _pcap_packet_size(*ref);
    uint8_t* ip = _pcap_linearize_packet(ref, 0, 0, a->value);
    if (!ip) return FW_ERROR;
    memset(ip + size, 0, static_cast<size_t>(a->value));
    ki_store_be16(ip + 2, static_cast<uint16_t>(size + static_cast<uint32_t>(a->value)));
    ip[10] = ip[11] = 0;
    ki_store_be16(ip + 10, static_cast<uint16_t>(~ipcsum_fold(_pcap_checksum_bits(*ref, 0, (ip[0] & 0x0Fu) * 4u))));
    return FW_NEXT;
}
inline const fw_stage_t kGrowStage = {growProcess, testDelete, nullptr, "t_grow:rewrite",
                                      FW_STAGE_LENGTH | FW_STAGE_HEADERS};

inline fw_cb_arg_t* makeArg(fw_load_ctx_t* ctx, const fw_stage_t* st, const char* options, const char* name) {
    fw_cb_arg_t* arg = fw_alloc_static_arg(ctx, sizeof(TestArg));
    if (!arg) return nullptr;
    auto* a = static_cast<TestArg*>(fw_arg_data(arg));
    a->stage = st;
    a->value = static_cast<int32_t>(strtoll(options, nullptr, 0));
    strncpy(a->name, name, sizeof a->name - 1);
    a->name[sizeof a->name - 1] = 0;
    return arg;
}

inline fw_cb_arg_t* newVerdict(fw_load_ctx_t* c, const char* o, _krange_sel*, _krange_sel*) {
    return makeArg(c, &kTestStage, o, c->proc->name);
}
inline fw_cb_arg_t* newNat(fw_load_ctx_t* c, const char* o, _krange_sel*, _krange_sel*) {
    return makeArg(c, &kNatStage, o, c->proc->name);
}
inline fw_cb_arg_t* newWhole(fw_load_ctx_t* c, const char* o, _krange_sel*, _krange_sel*) {
    return makeArg(c, &kWholeStage, o, c->proc->name);
}
inline fw_cb_arg_t* newGrow(fw_load_ctx_t* c, const char* o, _krange_sel*, _krange_sel*) {
    return makeArg(c, &kGrowStage, o, c->proc->name);
}
inline fw_cb_arg_t* newCb(fw_load_ctx_t* c, const char* o, _krange_sel*, _krange_sel*) {
    return makeArg(c, &kCbStage, o, c->proc->name);
}
inline fw_cb_arg_t* newRefusing(fw_load_ctx_t*, const char*, _krange_sel*, _krange_sel*) { return nullptr; }
// Translates: the second block is the first with every local address 10.200.0.1.
inline fw_cb_arg_t* newSel(fw_load_ctx_t* c, const char* o, _krange_sel* sel, _krange_sel*) {
    _krange_sel *b1, *b2;
    if (!new_cb_request_selectors(c, sel->split, sel->count, sel->split, sel->count, &b1, &b2)) return nullptr;
    memcpy(b1->ranges, sel->ranges, sel->count * sizeof(_sel_range));
    memcpy(b2->ranges, sel->ranges, sel->count * sizeof(_sel_range));
    for (uint32_t i = sel->split; i < sel->count; i++) b2->ranges[i].low.addr = b2->ranges[i].high.addr = 0x0AC80001;
    return makeArg(c, &kTestStage, o, c->proc->name);
}
// Asks for "t_v" with its own options after it.
inline fw_cb_arg_t* newAux(fw_load_ctx_t* c, const char* o, _krange_sel*, _krange_sel*) {
    uint32_t n = static_cast<uint32_t>(strlen(o));
    char* params = new_cb_request_aux_fw(c, "t_v", 3, n);
    if (!params) return nullptr;
    memcpy(params, o, n);
    return makeArg(c, &kTestStage, "0", c->proc->name);
}
// Adds the NAT ARP range "low-high" (numbers).
inline fw_cb_arg_t* newArp(fw_load_ctx_t* c, const char* o, _krange_sel*, _krange_sel*) {
    char* end;
    uint32_t lo = static_cast<uint32_t>(strtoul(o, &end, 0));
    uint32_t hi = *end == '-' ? static_cast<uint32_t>(strtoul(end + 1, nullptr, 0)) : lo;
    if (!new_cb_add_nat_arp_range(c, lo, hi)) return nullptr;
    return makeArg(c, &kTestStage, "0", c->proc->name);
}

inline const fw_proc_info_t kProcV = {
    "t_v", "answers the verdict of its options\nverdict: a number", newVerdict, nullptr, nullptr, nullptr};
inline const fw_proc_info_t kProcNat = {"t_nat", "translating", newNat, nullptr, nullptr, nullptr};
inline const fw_proc_info_t kProcWhole = {"t_whole", "", newWhole, nullptr, nullptr, nullptr};
inline const fw_proc_info_t kProcCb = {"t_cb", "selector callback", newCb, nullptr, nullptr, nullptr};
inline const fw_proc_info_t kProcBad = {"t_bad", "refuses every option", newRefusing, nullptr, nullptr, nullptr};
inline const fw_proc_info_t kProcSel = {"t_sel", "translates local addresses", newSel, nullptr, nullptr, nullptr};
inline const fw_proc_info_t kProcAux = {"t_aux", "asks for t_v", newAux, nullptr, nullptr, nullptr};
inline const fw_proc_info_t kProcArp = {"t_arp", "NAT ARP ranges", newArp, nullptr, nullptr, nullptr};
inline const fw_proc_info_t kProcTen = {"tenletters", "a help text of some length", newVerdict, nullptr, nullptr,
                                        nullptr};
inline const fw_proc_info_t kProcGrow = {"t_grow", "grows the packet", newGrow, nullptr, nullptr, nullptr};
inline const fw_proc_info_t* const kTestProcTable[] = {&kProcV,   &kProcNat, &kProcWhole, &kProcCb,  &kProcBad,
                                                       &kProcSel, &kProcAux, &kProcArp,   &kProcTen, &kProcGrow};
inline fw_module_t kTestModule = {nullptr, "test", sizeof kTestProcTable / sizeof kTestProcTable[0], kTestProcTable};

// Registers the module (after every module start) and clears the records.
inline void registerTestProcs() {
    fw_register_module(&kTestModule);
    testProcs() = TestProcs();
}

}  // namespace pt
