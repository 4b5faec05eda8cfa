// A network namespace of the test process with one veth pair, the calling
// thread moved into it for the object's life, and iproute2 run inside it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace rt {

class TestNetns {
public:
    TestNetns() = default;
    ~TestNetns();
    TestNetns(const TestNetns&) = delete;
    TestNetns& operator=(const TestNetns&) = delete;

    // Makes the namespace, the links (a with 10.9.0.1/24; b without an
    // address, so 10.9.0.2 is a neighbour reached through a) and enters it.
    // False with the reason when something is missing (root, ip, netns).
    bool open(std::string* why);

    // `ip -n <ns> <args>`: its standard output; a failure fails the test.
    std::string ip(const std::vector<std::string>& args) const;
    // The same, for a command expected to fail: its exit status.
    int ipStatus(const std::vector<std::string>& args) const;
    // `ip -batch -` with the lines.
    void ipBatch(const std::string& lines) const;
    // The lines of `ip route show table <table>`, each trimmed.
    std::vector<std::string> routes(unsigned table) const;

    const std::string& name() const { return name_; }
    std::string linkA, linkB;
    uint32_t indexA = 0, indexB = 0;

private:
    std::string name_;
    int original_ = -1;
    bool entered_ = false;
};

// a.b.c.d in host order.
uint32_t ip4(const char* text);

}  // namespace rt
