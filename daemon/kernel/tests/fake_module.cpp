/*
 * Serves the device path in-process through a table of callbacks that reach the live FakeModule
 * through g_module. A call block arriving by ioctl is decoded, logged and then answered from the
 * stored descriptions, the offer list or a procedure set by the test, while reads take events from
 * a queue. mu_ guards the files, maps, queue and logs, and cv_ wakes waiting threads when an event
 * is posted, a file is released or a read begins. The object must exist before the path is opened
 * and must outlive the files opened on it, as their release still locks its mutex.
 */
#include "fake_module.h"

#include <errno.h>
#include <string.h>

#include <chrono>

#include "kdev/kdev.h"
#include "kernel/kern_calls.h"
#include "pktcore/kapi_ioctl.h"
#include "pktcore/mod_serial.h"

namespace kt45 {

namespace {
// The constructor sets this and the destructor clears it. The callbacks use it unchecked, so only
// one FakeModule may live at a time.
FakeModule* g_module;
}

struct FakeOps {
    static int open(void** file) {
        // The caller's file pointer owns this object; files_ only lists it, and release() deletes
        // it.
        auto* f = new FakeModule::File;
        std::lock_guard<std::mutex> g(g_module->mu_);
        g_module->files_.push_back(f);
        *file = f;
        return 0;
    }
    static void release(void* file) {
        auto* f = static_cast<FakeModule::File*>(file);
        FakeModule* m = g_module;
        std::lock_guard<std::mutex> g(m->mu_);
        for (auto it = m->files_.begin(); it != m->files_.end(); ++it)
            if (*it == f) {
                m->files_.erase(it);
                break;
            }
        if (f->writer) m->writer_closed_ = true;
        // A reader waits as long as its peer is set, so clearing the pointer is what ends its read
        // once the queue is empty. This comes before the notify and the delete, so that a woken
        // reader sees null and no file keeps a dangling peer.
        for (auto* o : m->files_)
            if (o->peer == f) o->peer = nullptr;
        m->cv_.notify_all();
        delete f;
    }
    static long ioctl(void* file, unsigned cmd, unsigned long arg) {
        return g_module->ioctl(static_cast<FakeModule::File*>(file), cmd, arg);
    }
    static long read(void* file, void* buf, size_t count) {
        return g_module->read(static_cast<FakeModule::File*>(file), buf, count);
    }
    static int poll(void*, uint32_t) { return 0; }
};

namespace {
const kdev_ops_t k_ops = {FakeOps::open, FakeOps::release, FakeOps::ioctl, FakeOps::read, FakeOps::poll, nullptr, 0};
}

std::vector<uint8_t> modInfoBytes(const std::string& name, const std::vector<std::string>& procs, uint16_t id) {
    static void (*const handler)(void) = +[] {};
    std::vector<exported_proc_info_t> table;
    // The table borrows the caller's strings, so the loop must take them by reference: a copy
    // would die with its iteration and leave a dangling name.
    for (const auto& p : procs) table.push_back({p.c_str(), 0, handler});
    exported_module_t m = {name.c_str(), static_cast<uint32_t>(table.size()), table.data()};
    // The buffer gets its full size first and must not grow afterwards, because both cur and the
    // end pointer in ser point into it.
    std::vector<uint8_t> out(mod_info_size(&m));
    uint8_t* cur = out.data();
    serializer_ctx_t ser = {_simple_serializer_export, out.data() + out.size()};
    export_mod_info(&cur, &ser, &m, id);
    return out;
}

FakeModule::FakeModule() {
    g_module = this;
    char p[4096];
    kdev_device_path("pktcore", p, sizeof p);
    path = p;
    kdev_register_inproc(path.c_str(), &k_ops);
    // Id 0 with procedure index 0 gives link word 0, the value call() tests for to recognise the
    // announcement.
    addModule("kern_wrap", {"set_daemon_wrapper"}, 0);
}

FakeModule::~FakeModule() {
    kdev_unregister_inproc(path.c_str());
    g_module = nullptr;
}

void FakeModule::addModule(const std::string& name, const std::vector<std::string>& procs, uint16_t id) {
    std::lock_guard<std::mutex> g(mu_);
    modules_[name] = {id, procs};
    // This replaces bytes set earlier through setDescription() for the same name, so a faulty
    // description has to be set after the module is added. wordOf() goes by modules_ and does not
    // see such bytes.
    descriptions_[name] = modInfoBytes(name, procs, id);
}

void FakeModule::setDescription(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> g(mu_);
    descriptions_[name] = bytes;
}

void FakeModule::onCall(uint32_t word, Procedure p) {
    std::lock_guard<std::mutex> g(mu_);
    // The flag bit is cleared here as it is in call(), so one entry answers the word with or
    // without it. An entry for word 0 is never reached, since call() handles that word first.
    procs_[word & ~PROC_LINK_FLAG] = std::move(p);
}

void FakeModule::addStandardModules() {
    // Ids start at 1 because the constructor gave 0 to kern_wrap.
    uint16_t id = 1;
    for (required_module_t* m : kern_required_modules) {
        std::vector<std::string> names;
        for (uint32_t i = 0; i < m->proc_count; i++) names.push_back(m->procs[i].name);
        addModule(m->name, names, id++);
    }
}

uint32_t FakeModule::wordOf(const std::string& module, const std::string& proc) {
    std::lock_guard<std::mutex> g(mu_);
    // An unknown module throws std::out_of_range, while an unknown procedure of a known module
    // returns 0xFFFFFFFF. For id 3, the procedure at index 2 has the word 0x20003.
    auto& m = modules_.at(module);
    for (size_t i = 0; i < m.second.size(); i++)
        if (m.second[i] == proc) return m.first | static_cast<uint32_t>(i) << 16;
    return 0xFFFFFFFFu;
}

void FakeModule::post(const std::vector<uint8_t>& event) {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back(event);
    cv_.notify_all();
}

void FakeModule::post(uint32_t word, const std::vector<uint8_t>& payload) {
    // The word goes first in little-endian order: 0x20003 becomes 03 00 02 00, followed by the
    // payload. The lock is left to the other post(), as mu_ is not recursive.
    std::vector<uint8_t> e(4);
    ki_store_le32(e.data(), word);
    e.insert(e.end(), payload.begin(), payload.end());
    post(e);
}

std::vector<Call> FakeModule::calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
}

size_t FakeModule::callsOf(uint32_t word) {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (const auto& c : calls_) n += (c.word & ~PROC_LINK_FLAG) == (word & ~PROC_LINK_FLAG);
    return n;
}

size_t FakeModule::fetchesOf(const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    // A fetch carries the name with its terminating NUL, so "ldef" matches an input of exactly 5
    // bytes and a longer name with the same start does not match.
    for (const auto& c : calls_)
        n += c.word == PROC_LINK_FETCH && c.input.size() == name.size() + 1 &&
             memcmp(c.input.data(), name.c_str(), name.size() + 1) == 0;
    return n;
}

std::vector<std::vector<uint8_t>> FakeModule::offers() {
    std::lock_guard<std::mutex> g(mu_);
    return offers_;
}

int FakeModule::open_files() {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(files_.size());
}

bool FakeModule::readerWaiting() {
    std::lock_guard<std::mutex> g(mu_);
    // read() holds mu_ from raising the count until its wait releases it, so a positive value seen
    // under the lock means that a reader has reached the wait.
    return reading_ > 0;
}

bool FakeModule::call(const Call& c, std::vector<uint8_t>* answer) {
    if (c.word == PROC_LINK_FETCH) {
        // Drops the trailing NUL. The test for empty input keeps the size from wrapping round
        // below zero.
        std::string name(reinterpret_cast<const char*>(c.input.data()), c.input.empty() ? 0 : c.input.size() - 1);
        std::lock_guard<std::mutex> g(mu_);
        auto it = descriptions_.find(name);
        if (it == descriptions_.end()) return false;
        *answer = it->second;
        return true;
    }
    if (c.word == PROC_LINK_OFFER) {
        std::lock_guard<std::mutex> g(mu_);
        offers_.push_back(c.input);
        return true;
    }
    uint32_t word = c.word & ~PROC_LINK_FLAG;
    if (word == 0) {  // kern_wrap's set_daemon_wrapper
        // Waiting releases mu_, which lets the reader enter read(), raise reading_ and notify.
        // After 10 seconds without a reader the call still goes on, with reader_was_reading false.
        std::unique_lock<std::mutex> g(mu_);
        // The announcement must find the listener reading: give its thread time to get there.
        reader_was_reading = cv_.wait_for(g, std::chrono::seconds(10), [&] { return reading_ > 0; });
        announced = true;
        return c.input.empty();
    }
    // The procedure is copied under the lock and run without it, so it may itself call post() or
    // calls() without deadlock.
    Procedure p;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = procs_.find(word);
        if (it == procs_.end()) return true;  // answers nothing
        p = it->second;
    }
    return p(c, answer);
}

long FakeModule::ioctl(File* f, unsigned cmd, unsigned long arg) {
    switch (cmd) {
        case KAPI_IOCTL_BUILD: return build;
        case KAPI_IOCTL_OPEN_WRITER: {
            std::lock_guard<std::mutex> g(mu_);
            if (refuse_writer || f->writer) return -EINVAL;
            f->writer = true;
            // A reader finds its writer by this key, so both sides must pass the same argument.
            f->key = static_cast<long>(arg);
            writer_closed_ = false;
            return 0;
        }
        case KAPI_IOCTL_ATTACH_READER: {
            std::lock_guard<std::mutex> g(mu_);
            if (refuse_reader) return -EINVAL;
            // Takes the first writer file with this key that has had no reader yet; without one
            // the attach fails.
            for (File* w : files_)
                if (w->writer && w->key == static_cast<long>(arg) && !w->reader_attached) {
                    w->reader_attached = true;
                    f->peer = w;
                    return 0;
                }
            return -EINVAL;
        }
        case KAPI_IOCTL_TOP_SIZE: {
            std::lock_guard<std::mutex> g(mu_);
            // Reports the size of the next event without removing it, or 0 for an empty queue.
            return events_.empty() ? 0 : static_cast<long>(events_.front().size());
        }
        case KAPI_IOCTL_CALL: {
            auto* b = reinterpret_cast<uint8_t*>(arg);
            Call c;
            // The block holds the word at offset 0, the input length at 4, the capacity at 8 and
            // the input from 12, all numbers little-endian.
            c.word = ki_load_le32(b);
            uint32_t in = ki_load_le32(b + 4);
            c.capacity = ki_load_le32(b + 8);
            if (c.capacity < in) return -EINVAL;
            c.input.assign(b + 12, b + 12 + in);
            {
                // Logged before it is answered, so calls that fail below are counted too. The lock
                // must be dropped again first, because call() takes it itself.
                std::lock_guard<std::mutex> g(mu_);
                calls_.push_back(c);
            }
            std::vector<uint8_t> answer;
            // The answer overwrites the header after a 4-byte length. With a capacity of 16 the
            // block is 28 bytes long, which leaves 24 from offset 4, hence capacity + 8.
            if (!call(c, &answer) || answer.size() > c.capacity + 8) return -EPERM;
            ki_store_le32(b, static_cast<uint32_t>(answer.size()));
            if (!answer.empty()) memcpy(b + 4, answer.data(), answer.size());
            return 0;
        }
        default: return -ENOTTY;
    }
}

long FakeModule::read(File* f, void* buf, size_t count) {
    std::unique_lock<std::mutex> g(mu_);
    reading_++;
    // Wakes an announcement that is waiting in call() for a reader.
    cv_.notify_all();
    // Queued events are delivered even after the writer has gone. A file that was never attached
    // has no peer, so its read does not block.
    cv_.wait(g, [&] { return !events_.empty() || !f->peer; });
    reading_--;
    if (events_.empty()) return 0;
    // An event too large for the buffer stays at the front of the queue, so a read with a larger
    // buffer can still get it.
    if (events_.front().size() > count) return -EMSGSIZE;
    std::vector<uint8_t> e = std::move(events_.front());
    events_.pop_front();
    memcpy(buf, e.data(), e.size());
    return static_cast<long>(e.size());
}

}  // namespace kt45
