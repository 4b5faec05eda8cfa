// A stand-in for the packet module's device, served in-process, for the
// answers the real module never gives: another build, refused channels,
// descriptions with faults, chosen events and answers. It records every call.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kt45 {

struct Call {
    uint32_t word;
    std::vector<uint8_t> input;
    uint32_t capacity;
};

// A procedure's answer: false fails the call; otherwise *answer is copied back.
using Procedure = std::function<bool(const Call&, std::vector<uint8_t>* answer)>;

class FakeModule {
public:
    FakeModule();  // registered at the device path of this test process
    ~FakeModule();

    long build = 21371;
    bool refuse_writer = false;
    bool refuse_reader = false;

    // A kernel module answered by name: its procedures get link words id | index << 16.
    void addModule(const std::string& name, const std::vector<std::string>& procs, uint16_t id);
    // The exact bytes answered when the module is fetched.
    void setDescription(const std::string& name, const std::vector<uint8_t>& bytes);
    // The procedure answering a link word (flag bit ignored).
    void onCall(uint32_t word, Procedure p);
    // Every kernel module the daemon requires, with every procedure (ids 0..10).
    void addStandardModules();

    // Events queued for the reader (link word and payload as one buffer).
    void post(const std::vector<uint8_t>& event);
    void post(uint32_t word, const std::vector<uint8_t>& payload);

    std::vector<Call> calls();
    // Calls of a link word (flag ignored); fetches of a name.
    size_t callsOf(uint32_t word);
    size_t fetchesOf(const std::string& name);
    std::vector<std::vector<uint8_t>> offers();
    uint32_t wordOf(const std::string& module, const std::string& proc);

    // Set when set_daemon_wrapper arrived while the reader was blocked in a read.
    bool announced = false;
    bool reader_was_reading = false;
    int open_files();
    // True once a read is blocked waiting for an event.
    bool readerWaiting();

    std::string path;

private:
    friend struct FakeOps;
    struct File {
        bool writer = false;
        bool reader_attached = false;
        long key = -1;
        File* peer = nullptr;
        bool closed = false;
    };
    long ioctl(File* f, unsigned cmd, unsigned long arg);
    long read(File* f, void* buf, size_t count);
    bool call(const Call& c, std::vector<uint8_t>* answer);

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<File*> files_;
    std::deque<std::vector<uint8_t>> events_;
    std::map<std::string, std::vector<uint8_t>> descriptions_;
    std::map<uint32_t, Procedure> procs_;
    std::map<std::string, std::pair<uint16_t, std::vector<std::string>>> modules_;
    std::vector<Call> calls_;
    std::vector<std::vector<uint8_t>> offers_;
    int reading_ = 0;
    bool writer_closed_ = false;
};

// The mod_info bytes of a module with these procedure names.
std::vector<uint8_t> modInfoBytes(const std::string& name, const std::vector<std::string>& procs, uint16_t id);

}  // namespace kt45
