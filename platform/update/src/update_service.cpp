// Holds the daemon's context between start and stop, records what the
// management client asks of it and reports what it would do: this
// installation has no update source, so nothing is fetched or installed.
#include "update/update_service.h"

#include <atomic>
#include <deque>
#include <mutex>

#include "cmdlink/protocol.h"
#include "prodinfo.h"
#include "update_listener.h"
#include "xmltext.h"

namespace {
std::atomic<UpdateSvcContext*> g_context{nullptr};
std::atomic<update::status_callback_t> g_status{nullptr};

struct state_t {
    std::mutex lock;
    std::deque<update::recorded_call_t> calls;
    bool commanded = false;  // a command came since the start or the last clear
    update::Command last = update::CMD_CHECK;
    std::string arguments;  // the last command's arguments, blank-separated
};
state_t& state() {
    static state_t s;
    return s;
}

void record(state_t& s, update::recorded_call_t&& call) {
    if (s.calls.size() == update::MAX_RECORDED_CALLS) s.calls.pop_front();
    s.calls.push_back(std::move(call));
}

const char* command_name(update::Command command) {
    switch (command) {
        case update::CMD_CHECK: return "check";
        case update::CMD_DOWNLOAD: return "download";
        case update::CMD_INSTALL: return "install";
        default: return "other";
    }
}

// What the service would be doing: "idle" before any command.
std::string state_text(const state_t& s) {
    return s.commanded ? std::string("would-") + command_name(s.last) : std::string("idle");
}
}  // namespace

int update_service_init(UpdateSvcContext* context) {
    try {
        update_listeners_start();
    } catch (const bridge::DuplicateModule&) {
        return -1;  // another listener holds module 11 or 111
    }
    g_context = context;
    return 0;
}

void update_service_fini() {
    update_listeners_stop();
    g_context = nullptr;
}

namespace update {

void on_send_status(status_callback_t callback) { g_status = callback; }

status_callback_t installed_status_callback() { return g_status; }

void fire_send_status(const pmp_params_t& params) {
    const status_callback_t callback = g_status;
    if (callback != nullptr) callback(params);
}

void process_async(Command command, const std::vector<std::string>& arguments, const std::string& command_id,
                   uint16_t version, const std::string& agent, const std::string& cookie, const TLogIdent&) {
    state_t& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    recorded_call_t call;
    call.function = "process_async";
    call.command = command;
    call.arguments = arguments;
    call.command_id = command_id;
    call.version = version;
    call.agent = agent;
    call.cookie = cookie;
    record(s, std::move(call));
    s.commanded = true;
    s.last = command;
    s.arguments.clear();
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i != 0) s.arguments += ' ';
        s.arguments += arguments[i];
    }
}

void get_status(bool full, std::string& first, std::string& second) {
    state_t& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    recorded_call_t call;
    call.function = "get_status";
    call.full = full;
    record(s, std::move(call));
    first = "update_status=" + state_text(s);
    second = full ? std::string("update_version=") + productVersion() : std::string();
}

void get_status_xml(std::string& text) {
    state_t& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    recorded_call_t call;
    call.function = "get_status_xml";
    record(s, std::move(call));
    // The arguments came from the management server: escaped like the rest.
    text += "<update-status state=\"";
    xmltext::appendAttr(text, state_text(s));
    text += "\" last-command=\"";
    if (s.commanded) text += command_name(s.last);
    text += "\" arguments=\"";
    xmltext::appendAttr(text, s.arguments);
    text += "\"/>\n";
}

std::vector<recorded_call_t> recorded_calls() {
    state_t& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    return std::vector<recorded_call_t>(s.calls.begin(), s.calls.end());
}

void clear_recorded_calls() {
    state_t& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    s.calls.clear();
    s.commanded = false;
    s.arguments.clear();
}

}  // namespace update
