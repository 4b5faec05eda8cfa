// The module-link framework: mod_info in both directions, link tables and
// generic_export. Built against the kernel and the C-heap variants alike.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pktcore/mod_serial.h"

namespace {

void handler() {}

const exported_proc_info_t kKmainProcs[] = {{"kmain_drv_ver_wrapper", 0, handler}};
const exported_module_t kKmain = {"kmain", 1, kKmainProcs};
const exported_proc_info_t kThree[] = {{"alpha", 0, handler}, {"beta", 0, nullptr}, {"gamma", 0, handler}};
const exported_module_t kThreeModule = {"three", 3, kThree};

std::vector<uint8_t> serialise(const exported_module_t& m, uint16_t id) {
    std::vector<uint8_t> out(mod_info_size(&m));
    uint8_t* cur = out.data();
    serializer_ctx_t ser = {_simple_serializer_export, out.data() + out.size()};
    EXPECT_EQ(export_mod_info(&cur, &ser, &m, id), 1);
    EXPECT_EQ(cur, out.data() + out.size());
    return out;
}

imported_mod_info_t* parse(const std::vector<uint8_t>& v, size_t len) {
    const uint8_t* cur = v.data();
    return import_mod_info(&cur, v.data() + len);
}

}  // namespace

TEST(ModInfo, KmainAsModuleOneIs41Bytes) {
    auto info = serialise(kKmain, 1);
    std::vector<uint8_t> expect = {0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x15, 0x00, 0x00, 0x00};
    for (char c : std::string("kmain_drv_ver_wrapper")) expect.push_back(static_cast<uint8_t>(c));
    expect.insert(expect.end(), {0x01, 0x05, 0x00, 0x00, 0x00, 'k', 'm', 'a', 'i', 'n'});
    EXPECT_EQ(info, expect);
    EXPECT_EQ(info.size(), 41u);
}

TEST(ModInfo, RoundTripKeepsNamesAndId) {
    auto info = serialise(kThreeModule, 7);
    imported_mod_info_t* im = parse(info, info.size());
    ASSERT_NE(im, nullptr);
    EXPECT_STREQ(im->name, "three");
    EXPECT_EQ(im->id, 7);
    ASSERT_EQ(im->proc_count, 3u);
    EXPECT_STREQ(im->proc_names[1], "beta");
    EXPECT_EQ(info[6 + 4 + 5], 1) << "alpha has a handler";
    EXPECT_EQ(info[6 + 4 + 5 + 1 + 4 + 4], 0) << "beta has none";
    free_imported_mod_info(im);
}

TEST(ModInfo, EveryCutIsRefused) {
    auto info = serialise(kThreeModule, 2);
    for (size_t len = 0; len < info.size(); len++) EXPECT_EQ(parse(info, len), nullptr) << "cut at " << len;
}

TEST(ModInfo, CountsAndLengthsBeyondTheInputAreRefused) {
    auto info = serialise(kThreeModule, 2);
    auto huge_count = info;
    huge_count[2] = huge_count[3] = huge_count[4] = huge_count[5] = 0xFF;
    EXPECT_EQ(parse(huge_count, huge_count.size()), nullptr);
    auto huge_len = info;
    huge_len[6] = huge_len[7] = huge_len[8] = huge_len[9] = 0xFF;
    EXPECT_EQ(parse(huge_len, huge_len.size()), nullptr);
}

TEST(ModInfo, SerialiserRefusesAShortBuffer) {
    std::vector<uint8_t> out(40);
    uint8_t* cur = out.data();
    serializer_ctx_t ser = {_simple_serializer_export, out.data() + out.size()};
    EXPECT_EQ(export_mod_info(&cur, &ser, &kKmain, 1), 0);
}

TEST(LinkTable, RequesterOrderAndFlags) {
    auto info = serialise(kThreeModule, 4);
    imported_mod_info_t* im = parse(info, info.size());
    ASSERT_NE(im, nullptr);
    const required_proc_info_t want[] = {{"gamma", 1}, {"alpha", 0}, {"beta", 0}};
    required_module_t req = {nullptr, "three", want, 3, MOD_LINK_UNASSIGNED};
    linked_modules_t table = {nullptr, 0};
    ASSERT_EQ(dynamic_linked_modules_link(&table, im, &req), 1);
    ASSERT_EQ(dynamic_linked_modules_link(&table, im, &req), 1);
    EXPECT_EQ(req.index, 1u) << "the second table's position";
    const link_module_t* t = table.tables[0];
    ASSERT_EQ(t->count, 3u);
    EXPECT_EQ(t->words[0], 4u | (2u << 16) | 0x80000000u);
    EXPECT_EQ(t->words[1], 4u | (0u << 16));
    EXPECT_EQ(t->words[2], 4u | (1u << 16));
    __linked_modules_destroy(&table.tables, table.count);
    free_imported_mod_info(im);
}

TEST(LinkTable, AMissingProcedureFailsTheWholeLink) {
    auto info = serialise(kThreeModule, 4);
    imported_mod_info_t* im = parse(info, info.size());
    const required_proc_info_t want[] = {{"alpha", 0}, {"delta", 0}};
    required_module_t req = {nullptr, "three", want, 2, MOD_LINK_UNASSIGNED};
    EXPECT_EQ(create_link_module(im, &req), nullptr);
    linked_modules_t table = {nullptr, 0};
    EXPECT_EQ(dynamic_linked_modules_link(&table, im, &req), 0);
    EXPECT_EQ(req.index, MOD_LINK_UNASSIGNED);
    EXPECT_EQ(table.count, 0u);
    free_imported_mod_info(im);
}

TEST(ExportedModules, IdsArePositionsInExposureOrder) {
    exported_modules_t list = {nullptr, 0};
    uint32_t id = 99;
    ASSERT_EQ(exported_modules_add(&list, &kKmain, &id), 1);
    EXPECT_EQ(id, 0u);
    ASSERT_EQ(exported_modules_add(&list, &kThreeModule, &id), 1);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(exported_modules_find_module(&list, "three", &id), &kThreeModule);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(exported_modules_find_module(&list, "thre", &id), nullptr);
    exported_modules_free(&list);
}

namespace {
int g_allocs;
void* countingRealloc(void*, void* old, size_t, size_t n) {
    if (n == 0) {
        free(old);
        return nullptr;
    }
    g_allocs++;
    return realloc(old, n);
}
// 300 bytes in three writes.
int threeHundred(uint8_t** cur, serializer_ctx_t* ser, const void*) {
    static const uint8_t chunk[100] = {7};
    for (int i = 0; i < 3; i++)
        if (!ser->write(cur, ser, chunk, sizeof chunk)) return 0;
    return 1;
}
}  // namespace

TEST(GenericExport, GrowsOnceToTheNeededSize) {
    g_allocs = 0;
    size_t size = 100, limit = 1000;
    void* buf = generic_export(threeHundred, nullptr, countingRealloc, nullptr, &size, &limit);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(g_allocs, 2);
    EXPECT_EQ(size, 300u);
    EXPECT_EQ(limit, 300u);
    EXPECT_EQ(static_cast<uint8_t*>(buf)[200], 7);
    free(buf);
}

TEST(GenericExport, BeyondTheLimitReportsTheNeededSize) {
    size_t size = 100, limit = 200;
    EXPECT_EQ(generic_export(threeHundred, nullptr, countingRealloc, nullptr, &size, &limit), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(limit, 300u);
    size = 0;
    limit = 1000;
    EXPECT_EQ(generic_export(threeHundred, nullptr, countingRealloc, nullptr, &size, &limit), nullptr)
        << "a first size of 0 gives no buffer";
    EXPECT_EQ(size, 0u);
}
