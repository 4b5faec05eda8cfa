// A terminal for the console tools' interactive tests: one command in a
// detached session of a private tmux server that the test starts and ends.
// Keys are typed with send-keys, the screen is read with capture-pane and
// polled against a deadline, the exit status comes from the dead pane
// (remain-on-exit), and the pane's `stty -g` is taken before and after the
// command, so a test sees whether the terminal was left as it was found.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "kt/support.h"
#include "kt/wait.h"

namespace kt {

class TmuxPane {
public:
    // tag goes into the private server's name, with this process's id.
    explicit TmuxPane(const std::string& tag = "pane")
        : server_("kt-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(nextNumber())),
          dir_(makeTempDir("tmux")) {}
    ~TmuxPane() {
        if (!started_) return;
        (void)tmux({"kill-server"});                          // the server may have gone with its last pane
        if (!socket_.empty()) (void)unlink(socket_.c_str());  // tmux leaves it behind
    }
    TmuxPane(const TmuxPane&) = delete;
    TmuxPane& operator=(const TmuxPane&) = delete;

    // Starts the shell command line in the pane of a new server (width x
    // height cells); false when tmux could not start it. setup runs in the
    // pane first, before the terminal settings are taken (e.g. "stty erase ^H").
    bool start(const std::string& command, const std::string& setup = "", int width = 100, int height = 30) {
        writeFile(dir_ + "/tmux.conf",
                  "set-option -g remain-on-exit on\n"
                  "set-option -g default-shell /bin/sh\n"
                  "set-option -g status off\n");
        // The shell outlives a Ctrl-C that ends the command (a trap, not an
        // ignored signal, which the command would inherit), so it still takes
        // the settings after it and passes on its status.
        const std::string script = (setup.empty() ? "" : setup + "\n") + "trap : INT QUIT; stty -g >" + dir_ +
                                   "/stty.before; " + command + "\nst=$?; stty -g >" + dir_ +
                                   "/stty.after; echo $st >" + dir_ + "/status; exit $st";
        started_ = true;
        if (run({"tmux", "-L", server_, "-f", dir_ + "/tmux.conf", "new-session", "-d", "-s", "kt", "-x",
                 std::to_string(width), "-y", std::to_string(height), script})
                .status != 0)
            return false;
        socket_ = tmux({"display-message", "-p", "#{socket_path}"}).output;
        if (!socket_.empty() && socket_.back() == '\n') socket_.pop_back();
        return true;
    }

    // Types tmux key names ("a", "C-h", "BSpace", "Enter", "C-c").
    bool keys(std::initializer_list<std::string> names) {
        std::vector<std::string> argv = {"send-keys", "-t", "kt"};
        argv.insert(argv.end(), names.begin(), names.end());
        return tmux(argv).status == 0;
    }
    // Types the text as it is, key names not interpreted.
    bool text(const std::string& literal) { return tmux({"send-keys", "-t", "kt", "-l", literal}).status == 0; }
    // Sends raw bytes, given in hexadecimal ("ff").
    bool bytes(std::initializer_list<std::string> hex) {
        std::vector<std::string> argv = {"send-keys", "-t", "kt", "-H"};
        argv.insert(argv.end(), hex.begin(), hex.end());
        return tmux(argv).status == 0;
    }

    // The pane's text with what scrolled off the screen, one line per row,
    // trailing blanks trimmed.
    std::string screen() { return tmux({"capture-pane", "-p", "-S", "-", "-t", "kt"}).output; }
    // Waits until the screen holds needle; false when it never did.
    bool waitForScreen(const std::string& needle, std::chrono::milliseconds deadline = kWaitDeadline) {
        return eventually([&] { return screen().find(needle) != std::string::npos; }, deadline);
    }

    // Waits for the command to end; its exit status (128 + the signal when a
    // signal ended the pane's shell), or -1 when it did not end. The pane may
    // read as dead before tmux has its status, and now and then tmux never
    // reports it: then the status the pane's shell wrote last is taken.
    int waitExit(std::chrono::milliseconds deadline = kWaitDeadline) {
        int status = -1;
        eventually(
            [&] {
                const std::string state =
                    tmux({"display-message", "-p", "-t", "kt", "#{pane_dead}:#{pane_dead_status}:#{pane_dead_signal}"})
                        .output;
                int dead = 0, code = -1, sig = -1;
                if (sscanf(state.c_str(), "%d:%d", &dead, &code) == 2 && dead == 1) {
                    status = code;
                    return true;
                }
                if (sscanf(state.c_str(), "%d::%d", &dead, &sig) == 2 && dead == 1) {
                    status = 128 + sig;
                    return true;
                }
                if (dead == 1 && fileExists(dir_ + "/status")) {
                    status = atoi(readFile(dir_ + "/status").c_str());
                    return true;
                }
                return false;
            },
            deadline);
        return status;
    }

    // The pane's `stty -g` before the command and after it ("" when not written).
    std::string sttyBefore() const { return readIfThere(dir_ + "/stty.before"); }
    std::string sttyAfter() const { return readIfThere(dir_ + "/stty.after"); }

private:
    static int nextNumber() {
        static std::atomic<int> number{0};
        return ++number;
    }
    static std::string readIfThere(const std::string& path) { return fileExists(path) ? readFile(path) : ""; }

    CommandResult tmux(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"tmux", "-L", server_});
        return run(argv);
    }

    std::string server_;
    std::string dir_;
    std::string socket_;
    bool started_ = false;
};

// True when the syscall file (/proc/.../syscall) shows a blocked read of
// standard input.
inline bool syscallReadsStdin(const std::string& path) {
    std::ifstream in(path);
    std::string number, fd;
    if (!(in >> number >> fd)) return false;
    return number == std::to_string(SYS_read) && (fd == "0x0" || fd == "0");
}

// True once the process is blocked reading its standard input: a program that
// flushes pending input before it reads (password prompts) has then done so,
// and keys typed from here on reach the read.
inline bool blockedReadingStdin(pid_t pid) { return syscallReadsStdin("/proc/" + std::to_string(pid) + "/syscall"); }

// The task directory of a thread of the process blocked reading standard
// input (empty: none is).
inline std::string stdinReaderTask(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return std::string();
    std::string found;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = tasks + "/" + entry->d_name;
        if (syscallReadsStdin(task + "/syscall")) found = task;
    }
    closedir(dir);
    return found;
}

// The same for any thread of the process: a prompt that answers a
// notification reads on the bridge's receiver thread, not the main one.
inline bool someThreadBlockedReadingStdin(pid_t pid) { return !stdinReaderTask(pid).empty(); }

// The read calls made so far by the thread blocked reading standard input
// (-1: none is): it grows once a read has returned and the thread reads again.
inline long stdinReaderReads(pid_t pid) {
    const std::string task = stdinReaderTask(pid);
    if (task.empty()) return -1;
    std::ifstream io(task + "/io");
    std::string name;
    long value = 0;
    while (io >> name >> value)
        if (name == "syscr:") return value;
    return -1;
}

inline bool waitBlockedReadingStdin(pid_t pid, std::chrono::milliseconds deadline = kWaitDeadline) {
    return eventually([pid] { return blockedReadingStdin(pid); }, deadline);
}

}  // namespace kt
