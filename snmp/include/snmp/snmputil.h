// Object identifiers of the SNMP extension: the arc list the extension works
// with, and the short-lived arc array that net-snmp calls take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

// An object identifier as a list of unsigned 32-bit arcs. Identifiers order
// arc by arc as unsigned numbers, a proper prefix first (1.3.6 < 1.3.6.0 < 1.3.6.1).
class TIDnotion {
public:
    TIDnotion() = default;
    TIDnotion(std::initializer_list<uint32_t> arcs) : arcs_(arcs) {}
    explicit TIDnotion(std::vector<uint32_t> arcs) : arcs_(std::move(arcs)) {}
    TIDnotion(const TIDnotion&) = default;
    TIDnotion& operator=(const TIDnotion&) = default;
    TIDnotion(TIDnotion&&) = default;
    TIDnotion& operator=(TIDnotion&&) = default;
    virtual ~TIDnotion() = default;

    size_t size() const { return arcs_.size(); }
    bool empty() const { return arcs_.empty(); }
    uint32_t operator[](size_t i) const { return arcs_[i]; }
    uint32_t& operator[](size_t i) { return arcs_[i]; }
    uint32_t back() const { return arcs_.back(); }
    uint32_t& back() { return arcs_.back(); }
    void push_back(uint32_t arc) { arcs_.push_back(arc); }
    void clear() { arcs_.clear(); }
    const std::vector<uint32_t>& arcs() const { return arcs_; }

    // The dotted form without a leading dot ("1.3.6.1"; "" for no arcs), for
    // diagnostics and tests.
    std::string text() const;

    friend bool operator<(const TIDnotion& a, const TIDnotion& b) { return a.arcs_ < b.arcs_; }
    friend bool operator==(const TIDnotion& a, const TIDnotion& b) { return a.arcs_ == b.arcs_; }
    friend bool operator!=(const TIDnotion& a, const TIDnotion& b) { return a.arcs_ != b.arcs_; }

private:
    std::vector<uint32_t> arcs_;
};

// An identifier as net-snmp takes it: a newly allocated array of net-snmp
// `oid` values and its arc count. Filled just before one net-snmp call and
// released right after it with clean() (the destructor cleans too).
struct NetsnmpOid {
    // net-snmp's `oid` (u_long), spelt here so that this header needs no
    // net-snmp header; snmputil.cpp checks that the two agree.
    typedef unsigned long oid_t;

    oid_t* arcs = nullptr;
    size_t count = 0;

    NetsnmpOid() = default;
    explicit NetsnmpOid(const TIDnotion& id) { assign(id); }
    NetsnmpOid(const NetsnmpOid&) = delete;
    NetsnmpOid& operator=(const NetsnmpOid&) = delete;
    ~NetsnmpOid() { clean(); }

    // Releases what it held and copies the arcs of id into a new array (a
    // non-null one even for no arcs, which net-snmp takes as an empty value).
    void assign(const TIDnotion& id);
    // Frees the array; arcs becomes null and count 0.
    void clean();
};
