// Stand-ins for the daemon's listeners of bridge modules 15 to 18 on a real
// bridge server in the test process: each records what it was sent and
// answers the way the daemon's listener does, from a table of rows that a
// test can empty or fill, or with a reply of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "cmdlink/protocol.h"
#include "cmdlink/server.h"
#include "fixture.h"

namespace fake {

struct Sent {
    ModuleIdType module;
    long command;
    std::string payload;
    bool operator==(const Sent& other) const {
        return module == other.module && command == other.command && payload == other.payload;
    }
};

inline std::ostream& operator<<(std::ostream& out, const Sent& sent) {
    out << "module " << sent.module << " command " << sent.command << " payload";
    for (unsigned char byte : sent.payload) out << ' ' << std::hex << int(byte) << std::dec;
    return out;
}

inline std::string u32(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), sizeof value); }
inline std::string u64(uint64_t value) { return std::string(reinterpret_cast<const char*>(&value), sizeof value); }

// A table listener's reply: a row with its value, or the end of the table.
inline std::string rowReply(uint32_t next, const std::string& value, uint8_t flag = 0) {
    return u32(next) + std::string(1, char(flag)) + u32(uint32_t(value.size())) + value;
}
inline std::string endReply() { return u32(0) + std::string(1, char(1)); }

// What every fake writes to: the commands in the order they came.
class Log {
public:
    void Add(const Sent& sent) {
        std::lock_guard<std::mutex> guard(lock_);
        sent_.push_back(sent);
    }
    std::vector<Sent> Take() {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<Sent> out;
        out.swap(sent_);
        return out;
    }

private:
    std::mutex lock_;
    std::vector<Sent> sent_;
};

// One module. Scalars answer a number of the width the daemon's listener
// uses (module 15's name as text without its zero); columns walk `rows`.
class Listener : public CommandListener {
public:
    // Replaces the daemon-like answer: true with out set answers code 0.
    using Answer = std::function<bool(long command, const std::string& in, std::string& out)>;

    Listener(ModuleIdType module, Log& log) : CommandListener(module), log_(log) {}
    ~Listener() override { DelCommandListener(this); }

    bool ExecCommand(BridgeSession&, long command, const std::string& in, std::string& out) override {
        log_.Add({ModuleId(), command, in});
        std::lock_guard<std::mutex> guard(lock_);
        if (answer_) return answer_(command, in, out);
        return Standard(command, in, out);
    }

    void SetAnswer(Answer answer) {
        std::lock_guard<std::mutex> guard(lock_);
        answer_ = std::move(answer);
    }
    void SetRows(std::vector<uint32_t> rows) {
        std::lock_guard<std::mutex> guard(lock_);
        rows_ = std::move(rows);
    }

    // The value a column answers for a row: the command and the row index.
    static std::string CellValue(long command, uint32_t row) { return u64((uint64_t(command) << 32) | row); }

private:
    bool IsColumn(long command) const {
        switch (ModuleId()) {
            case bridge::module::SnmpIke: return command >= 113 && command <= 170;
            case bridge::module::SnmpFilters: return command >= 31 && command <= 38;
            case bridge::module::SnmpIpsecSa: return command >= 279 && command <= 299;
            default: return false;
        }
    }

    bool Standard(long command, const std::string& in, std::string& out) {
        if (IsColumn(command)) {
            // The filter listener takes any non-empty run of arcs, the others exactly one.
            bool filters = ModuleId() == bridge::module::SnmpFilters;
            if (in.empty() || in.size() % 4 != 0 || (!filters && in.size() != 4)) return false;
            uint32_t start;
            memcpy(&start, in.data() + in.size() - 4, 4);
            for (uint32_t row : rows_) {
                if (start == 0xFFFFFFFFu || row > start) {
                    out = rowReply(row, CellValue(command, row));
                    return true;
                }
            }
            out = endReply();
            return true;
        }
        if (!in.empty()) return false;
        if (ModuleId() == bridge::module::SnmpStatus) {
            if (command == 21)
                out = "KORMINE";
            else if (command >= 22 && command <= 27)
                out = u32(uint32_t(command));
            else if (command >= 0 && command <= 20)
                out = u64(uint64_t(command) << 32 | 7);
            else
                return false;
            return true;
        }
        out = u32(uint32_t(command));
        return true;
    }

    Log& log_;
    std::mutex lock_;
    Answer answer_;
    std::vector<uint32_t> rows_;
};

// The four listeners on a running server.
class Daemon : public ::testing::Test {
protected:
    void SetUp() override {
        for (Listener* listener : {&status, &ike, &filters, &ipsec}) AddCommandListener(listener);
        fixture::startServer();
        log.Take();
    }
    void TearDown() override {
        if (running_) BridgeServerSide_finit();
    }
    void StopServer() {
        BridgeServerSide_finit();
        running_ = false;
    }
    void StartServer() {
        fixture::startServer();
        running_ = true;
        log.Take();
    }

    Log log;
    Listener status{bridge::module::SnmpStatus, log};
    Listener ike{bridge::module::SnmpIke, log};
    Listener filters{bridge::module::SnmpFilters, log};
    Listener ipsec{bridge::module::SnmpIpsecSa, log};

private:
    bool running_ = true;
};

}  // namespace fake
