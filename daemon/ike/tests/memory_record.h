// A cluster record held in memory as the cluster library keeps one: fields
// by 16-bit tag, each of the width it was written with (an integer of 1, 2,
// 4 or 8 bytes, or bytes). Reading an integer of another width reports the
// tag as an error and leaves the value alone.
#pragma once

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "ike/ike_storage.h"

namespace ikt {

struct MemoryRecord : IkeSaStorageExport, IkeSaStorageImport {
    std::map<uint16_t, std::string> fields;
    std::vector<uint16_t> order;  // tags in writing order
    std::vector<bool> commits;

    template <typename T>
    void put(uint16_t tag, T value) {
        setRaw(tag, std::string(reinterpret_cast<const char*>(&value), sizeof value));
    }
    void setRaw(uint16_t tag, const std::string& bytes) {
        fields[tag] = bytes;
        order.push_back(tag);
    }
    void erase(uint16_t tag) { fields.erase(tag); }
    template <typename T>
    T value(uint16_t tag) const {
        T v{};
        auto it = fields.find(tag);
        if (it != fields.end() && it->second.size() == sizeof v) memcpy(&v, it->second.data(), sizeof v);
        return v;
    }

    // Writer.
    void setData(uint16_t tag, const uint8_t* data, uint32_t length, const char*) override {
        setRaw(tag, std::string(reinterpret_cast<const char*>(data), length));
    }
    void setUint(uint16_t tag, uint8_t v, const char*) override { put(tag, v); }
    void setUint(uint16_t tag, uint16_t v, const char*) override { put(tag, v); }
    void setUint(uint16_t tag, uint32_t v, const char*) override { put(tag, v); }
    void setUint(uint16_t tag, uint64_t v, const char*) override { put(tag, v); }
    void commit(bool ok) override { commits.push_back(ok); }

    // Reader.
    uint32_t getSize(uint16_t tag) override {
        auto it = fields.find(tag);
        return it != fields.end() ? (uint32_t)it->second.size() : 0;
    }
    const uint8_t* getData(uint16_t tag, uint32_t& length) override {
        auto it = fields.find(tag);
        length = it != fields.end() ? (uint32_t)it->second.size() : 0;
        return it != fields.end() ? reinterpret_cast<const uint8_t*>(it->second.data()) : nullptr;
    }
    template <typename T>
    bool get(uint16_t tag, T& value, uint32_t& error) {
        auto it = fields.find(tag);
        if (it == fields.end()) return false;
        if (it->second.size() != sizeof(T)) {
            error = tag;
            return true;
        }
        memcpy(&value, it->second.data(), sizeof(T));
        return true;
    }
    bool getUint(uint16_t tag, uint8_t& v, uint32_t& e) override { return get(tag, v, e); }
    bool getUint(uint16_t tag, uint16_t& v, uint32_t& e) override { return get(tag, v, e); }
    bool getUint(uint16_t tag, uint32_t& v, uint32_t& e) override { return get(tag, v, e); }
    bool getUint(uint16_t tag, uint64_t& v, uint32_t& e) override { return get(tag, v, e); }
};

}  // namespace ikt
