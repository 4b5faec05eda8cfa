// The daemon's side of the device as the tests drive it: call blocks, module
// fetches and offers, and the module loaded into the test process.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kdev/kdev.h"
#include "pktcore/kapi_drv_base.h"
#include "pktcore/mod_serial.h"
#include "pktcore/pktcore.h"

namespace pt {

// A call block: head (link word, input length, capacity) and capacity bytes.
struct Block {
    std::vector<uint8_t> b;
    Block() = default;
    Block(uint32_t word, const std::vector<uint8_t>& input, uint32_t capacity) : b(12 + capacity) {
        ki_store_le32(b.data(), word);
        ki_store_le32(b.data() + 4, static_cast<uint32_t>(input.size()));
        ki_store_le32(b.data() + 8, capacity);
        if (!input.empty()) memcpy(b.data() + 12, input.data(), std::min<size_t>(input.size(), capacity));
    }
    unsigned long arg() { return reinterpret_cast<unsigned long>(b.data()); }
    uint32_t answerLength() const { return ki_load_le32(b.data()); }
    std::vector<uint8_t> answer() const { return std::vector<uint8_t>(b.begin() + 4, b.begin() + 4 + answerLength()); }
};

inline long call(int fd, Block& blk) { return kdev_ioctl(fd, KAPI_IOCTL_CALL, blk.arg()); }

inline std::vector<uint8_t> bytesOf(const std::string& s, bool nul) {
    std::vector<uint8_t> v(s.begin(), s.end());
    if (nul) v.push_back(0);
    return v;
}

// Fetches an exposed kernel module's mod_info by name; empty on failure.
inline bool fetch(int fd, const std::string& name, std::vector<uint8_t>* info) {
    Block blk(PROC_LINK_FETCH, bytesOf(name, true), 0xFFF8);
    if (call(fd, blk) != 0) return false;
    *info = blk.answer();
    return true;
}

// Link word of a kernel procedure, by module and procedure name.
inline bool linkWord(int fd, const std::string& module, const char* proc, uint32_t* word) {
    std::vector<uint8_t> info;
    if (!fetch(fd, module, &info)) return false;
    const uint8_t* cur = info.data();
    imported_mod_info_t* im = import_mod_info(&cur, info.data() + info.size());
    if (!im) return false;
    required_proc_info_t rp = {proc, 0};
    required_module_t req = {nullptr, module.c_str(), &rp, 1, MOD_LINK_UNASSIGNED};
    link_module_t* t = create_link_module(im, &req);
    free_imported_mod_info(im);
    if (!t) return false;
    *word = t->words[0];
    link_module_free(t);
    return true;
}

// mod_info of a daemon module with the given procedure names, under an id.
inline std::vector<uint8_t> modInfo(const char* name, const std::vector<const char*>& procs, uint16_t id) {
    static void (*const handler)(void) = +[] {};
    std::vector<exported_proc_info_t> table;
    for (const char* p : procs) table.push_back({p, 0, handler});
    exported_module_t m = {name, static_cast<uint32_t>(table.size()), table.data()};
    std::vector<uint8_t> out(mod_info_size(&m));
    uint8_t* cur = out.data();
    serializer_ctx_t ser = {_simple_serializer_export, out.data() + out.size()};
    EXPECT_EQ(export_mod_info(&cur, &ser, &m, id), 1);
    return out;
}

inline long offer(int fd, const std::vector<uint8_t>& info) {
    Block blk(PROC_LINK_OFFER, info, static_cast<uint32_t>(info.size()));
    return call(fd, blk);
}

// Calls a kernel procedure with input, capacity as given.
inline long callProc(int fd, const std::string& module, const char* proc, const std::vector<uint8_t>& in,
                     uint32_t capacity, Block* out = nullptr) {
    uint32_t word;
    if (!linkWord(fd, module, proc, &word)) return -2;
    Block blk(word, in, std::max<uint32_t>(capacity, static_cast<uint32_t>(in.size())));
    long r = call(fd, blk);
    if (out) *out = blk;
    return r;
}

// Loads the module into the test process (with the given log capture).
struct LoadedModule {
    std::vector<std::string> lines;
    static void sink(int level, const char* text, void* arg) {
        static_cast<LoadedModule*>(arg)->lines.push_back(std::to_string(level) + ":" + text);
    }
    int rc = -1;
    explicit LoadedModule(bool load = true) {
        ki_set_log_sink(sink, this);
        if (load) rc = init_module();
    }
    ~LoadedModule() {
        if (rc == 0) cleanup_module();
        ki_set_log_sink(nullptr, nullptr);
        pktcore_params_reset();
    }
    bool logged(const std::string& needle) const {
        for (const auto& l : lines)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
};

}  // namespace pt
