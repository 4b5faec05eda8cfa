#include "machine_id.h"

#include "kt/support.h"

#include <gtest/gtest.h>

using namespace prodinfo;

namespace {

// A missing file is written as nullptr.
std::vector<MachineIdSource> sources(const std::string& dir, const char* uuid, const char* serial, const char* mid) {
    const std::vector<std::pair<const char*, const char*>> files = {
        {"product_uuid", uuid}, {"product_serial", serial}, {"machine-id", mid}};
    const char* tags[] = {"UUID:", "SN:", "MID:"};
    std::vector<MachineIdSource> out;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string path = dir + "/" + files[i].first;
        if (files[i].second != nullptr) kt::writeFile(path, files[i].second);
        out.push_back({path, tags[i]});
    }
    return out;
}

}  // namespace

TEST(MachineId, FirstSourceWithALineWins) {
    struct Case {
        const char* uuid;
        const char* serial;
        const char* mid;
        const char* expected;
    };
    const Case cases[] = {
        {"4c4c-44\n", "S123\n", "abcd\n", "UUID:4c4c-44"},
        {"", "S123\n", "abcd\n", "SN:S123"},         // empty uuid file
        {"\nlater\n", "S123", "abcd\n", "SN:S123"},  // empty first line counts as empty
        {nullptr, "", "abcd\n", "MID:abcd"},         // unreadable, empty, then D-Bus id
        {nullptr, nullptr, nullptr, ""},
        {"", "", "", ""},
        {"line one\nline two\n", nullptr, nullptr, "UUID:line one"},
    };
    for (const Case& c : cases) {
        const std::string dir = kt::makeTempDir("mid");
        EXPECT_EQ(machineIdFrom(sources(dir, c.uuid, c.serial, c.mid)), c.expected) << c.expected;
    }
}

TEST(MachineId, ConsultsTheMachineIdentificationFiles) {
    const std::vector<MachineIdSource>& s = machineIdSources();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].path, "/sys/class/dmi/id/product_uuid");
    EXPECT_EQ(s[1].path, "/sys/class/dmi/id/product_serial");
    EXPECT_EQ(s[2].path, "/var/lib/dbus/machine-id");
}
