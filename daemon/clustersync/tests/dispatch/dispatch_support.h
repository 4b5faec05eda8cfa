// What the dispatch tests share: a listener that records what reaches it and
// parses its fields as a listener of the daemon does, the statistics record
// compared whole before and after, and the HA lines of the event log.
#pragma once

#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clustersync/hamulticast.h"
#include "clustersync/hastatistics.h"
#include "journal/log_ids.h"

namespace hadi {

// One message as the listener got it: the head's four bytes, then the body.
struct heard_t {
    std::string message;
    std::vector<uint8_t> tags;  // of the fields that parsed
    bool operator==(const heard_t& other) const { return message == other.message && tags == other.tags; }
};

inline std::ostream& operator<<(std::ostream& out, const heard_t& heard) {
    out << "{";
    for (unsigned char c : heard.message) out << " " << std::hex << static_cast<int>(c) << std::dec;
    out << " | tags";
    for (uint8_t tag : heard.tags) out << " " << static_cast<int>(tag);
    return out << " }";
}

// Records each message and parses its field list after a header of
// headerSize bytes; refuses with the parse's error when the list is cut, or
// with refusal (when its code is set) otherwise.
class RecordingListener : public HA::IMessageListener {
public:
    bool ProcessMessage(HA::MessageError& error, const HA::MessageHead& head, const uint8_t* body,
                        uint32_t length) override {
        heard_t heard;
        const char bytes[] = {static_cast<char>(head.kind), static_cast<char>(head.id), static_cast<char>(head.version),
                              static_cast<char>(head.size)};
        heard.message.assign(bytes, sizeof bytes);
        heard.message.append(reinterpret_cast<const char*>(body), length);
        auto collect = [&heard](uint8_t tag, uint16_t, const uint8_t*) { heard.tags.push_back(tag); };
        // The dispatch hands over only a header that fits.
        EXPECT_LE(head.size, length);
        bool ok = HA::MessageFieldsParse(collect, error, body + head.size, length - head.size);
        std::lock_guard<std::mutex> lock(mutex_);
        if (ok && refusal.code != HA::MERR_NONE) {
            error = refusal;
            ok = false;
        }
        heard_.push_back(heard);
        return ok;
    }
    void ProcessGetAllStates() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++getAll_;
    }

    std::vector<heard_t> heard() {
        std::lock_guard<std::mutex> lock(mutex_);
        return heard_;
    }
    int getAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        return getAll_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        heard_.clear();
        getAll_ = 0;
        refusal = {};
    }

    HA::MessageError refusal;  // set before the message arrives

private:
    std::mutex mutex_;
    std::vector<heard_t> heard_;
    int getAll_ = 0;
};

// A copy of the record, taken under its lock.
inline HA::totalstats_t statistics() {
    HA::stats_lock_t stats;
    return *stats;
}

// The categories by name, for the expectations and for the messages.
struct named_category_t {
    const char* name;
    HA::category_t HA::totalstats_t::*category;
};
constexpr named_category_t kCategories[] = {
    {"total", &HA::totalstats_t::total},
    {"create_ike_sa", &HA::totalstats_t::create_ike_sa},
    {"update_ike_sa", &HA::totalstats_t::update_ike_sa},
    {"delete_ike_sa", &HA::totalstats_t::delete_ike_sa},
    {"request_ike_sa_list", &HA::totalstats_t::request_ike_sa_list},
    {"get_ike_sa", &HA::totalstats_t::get_ike_sa},
    {"unknown", &HA::totalstats_t::unknown},
    {"ikecfg_sync", &HA::totalstats_t::ikecfg_sync},
    {"ikecfg_del", &HA::totalstats_t::ikecfg_del},
    {"ikecfg_clear", &HA::totalstats_t::ikecfg_clear},
};

// The counters that differ between two records, as text ("" when none).
inline std::string countersDiffer(const HA::totalstats_t& want, const HA::totalstats_t& got) {
    std::string out;
    for (const named_category_t& named : kCategories) {
        const HA::category_t& w = want.*named.category;
        const HA::category_t& g = got.*named.category;
        const HA::triple_t* triples[2][2] = {{&w.sent, &g.sent}, {&w.recv, &g.recv}};
        for (int side = 0; side < 2; ++side) {
            const HA::triple_t& a = *triples[side][0];
            const HA::triple_t& b = *triples[side][1];
            if (a.messages == b.messages && a.bytes == b.bytes && a.errors == b.errors) continue;
            out += std::string(named.name) + (side == 0 ? ".sent" : ".recv") + " want " + std::to_string(a.messages) +
                   "/" + std::to_string(a.bytes) + "/" + std::to_string(a.errors) + " got " +
                   std::to_string(b.messages) + "/" + std::to_string(b.bytes) + "/" + std::to_string(b.errors) + "; ";
        }
    }
    return out;
}

// Adds to a record's received (or sent) triple of a category.
inline void add(HA::totalstats_t& stats, HA::category_t HA::totalstats_t::*category, bool sent, uint64_t messages,
                uint64_t bytes, uint64_t errors) {
    HA::triple_t& triple = sent ? (stats.*category).sent : (stats.*category).recv;
    triple.messages += messages;
    triple.bytes += bytes;
    triple.errors += errors;
}

// The log ids of the listener messages.
inline bool isMessageLog(unsigned id) {
    return id == LOG_MSG_HA_PROCESSED_MESSAGE || id == LOG_MSG_HA_RECEIVED_MALFORMED_MESSAGE ||
           id == LOG_MSG_HA_RECEIVED_MESSAGE_UNKNOWN_ID;
}

inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

}  // namespace hadi
