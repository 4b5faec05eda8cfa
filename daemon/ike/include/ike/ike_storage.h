// The cluster record of one IKE SA as the cluster library stores it: tagged
// typed fields written by the active node and read back by the passive one.
// The engine writes and reads through these two interfaces; the cluster
// library implements them.
#pragma once

#include <stdint.h>

class IkeSaStorageExport {
public:
    virtual ~IkeSaStorageExport() = default;
    // Names are for diagnostics only.
    virtual void setData(uint16_t tag, const uint8_t* data, uint32_t length, const char* name) = 0;
    virtual void setUint(uint16_t tag, uint8_t value, const char* name) = 0;
    virtual void setUint(uint16_t tag, uint16_t value, const char* name) = 0;
    virtual void setUint(uint16_t tag, uint32_t value, const char* name) = 0;
    virtual void setUint(uint16_t tag, uint64_t value, const char* name) = 0;
    // Sends the record when ok, discards it otherwise; the writer's life ends here.
    virtual void commit(bool ok) = 0;
};

class IkeSaStorageImport {
public:
    virtual ~IkeSaStorageImport() = default;
    virtual uint32_t getSize(uint16_t tag) = 0;
    // The field's bytes (null and length 0 when absent).
    virtual const uint8_t* getData(uint16_t tag, uint32_t& length) = 0;
    // False when the tag is absent; true with the value when its stored
    // length is the value's size; true with error = tag, value untouched,
    // when the length differs.
    [[nodiscard]] virtual bool getUint(uint16_t tag, uint8_t& value, uint32_t& error) = 0;
    [[nodiscard]] virtual bool getUint(uint16_t tag, uint16_t& value, uint32_t& error) = 0;
    [[nodiscard]] virtual bool getUint(uint16_t tag, uint32_t& value, uint32_t& error) = 0;
    [[nodiscard]] virtual bool getUint(uint16_t tag, uint64_t& value, uint32_t& error) = 0;
};
