// The service's bridge modules while it runs: 111 (status, events and the
// stored parameters) and 11 (progress and its XML form). This installation
// has no update source, so the status is always "the newest version is in
// use" and the progress always idle; an event is taken and changes nothing.
#include <memory>
#include <mutex>
#include <string>

#include "cmdlink/server.h"
#include "cmdlink/stream.h"
#include "update/update_service.h"
#include "update_listener.h"

namespace {

const ModuleIdType kEventsModule = 111;
const ModuleIdType kProgressModule = 11;
enum EventsCommand : long { GET_STATUS = 0, SEND_EVENT = 1, GET_PARAMS = 2, SET_PARAMS = 3 };
enum ProgressCommand : long { GET_PROGRESS = 6, GET_XML = 7 };

const uint32_t kStatusNewest = 1;
const uint32_t kStateIdle = 0;
const uint32_t kFirstEvent = 5;  // check, download, install
const uint32_t kLastEvent = 7;

// The parameter struct as the console writes it: three 32-bit values, then
// seven texts.
struct Params {
    uint32_t values[3] = {0, 0, 0};
    std::string texts[7];
};

class EventsListener : public CommandListener {
public:
    EventsListener() : CommandListener(kEventsModule) {}

    bool ExecCommand(BridgeSession& session, long command, const std::string& in, std::string& out) override {
        switch (command) {
            case GET_STATUS: CommandStreamOut(out) << kStatusNewest; return true;
            case SEND_EVENT: return takeEvent(in) && _BridgeServerSide_AuthSession(session, kEventsModule, command);
            case GET_PARAMS: {
                std::lock_guard<std::mutex> guard(lock_);
                CommandStreamOut writer(out);
                for (uint32_t value : params_.values) writer << value;
                for (const std::string& text : params_.texts) writer << text;
                return true;
            }
            case SET_PARAMS: {
                Params read;
                if (!readParams(in, read) || !_BridgeServerSide_AuthSession(session, kEventsModule, command))
                    return false;
                std::lock_guard<std::mutex> guard(lock_);
                params_ = read;
                return true;
            }
            default: return false;
        }
    }

private:
    // Exactly one known event.
    static bool takeEvent(const std::string& in) {
        if (in.size() != sizeof(uint32_t)) return false;
        uint32_t event = 0;
        CommandStreamIn(in) >> event;
        return event >= kFirstEvent && event <= kLastEvent;
    }
    // The whole payload and nothing after it; false leaves `read` unused.
    static bool readParams(const std::string& in, Params& read) {
        try {
            CommandStreamIn reader(in);
            for (uint32_t& value : read.values) reader >> value;
            for (std::string& text : read.texts) reader >> text;
            return reader.remaining() == 0;
        } catch (const CommandStreamError&) {
            return false;
        }
    }

    std::mutex lock_;
    Params params_;
};

class ProgressListener : public CommandListener {
public:
    ProgressListener() : CommandListener(kProgressModule) {}

    bool ExecCommand(BridgeSession&, long command, const std::string&, std::string& out) override {
        switch (command) {
            case GET_PROGRESS: CommandStreamOut(out) << kStateIdle; return true;
            case GET_XML: {
                std::string text;
                update::get_status_xml(text);
                if (!text.empty() && text.back() == '\n') text.pop_back();
                CommandStreamOut(out) << text;
                return true;
            }
            default: return false;
        }
    }
};

std::mutex g_lock;
std::unique_ptr<EventsListener> g_events;
std::unique_ptr<ProgressListener> g_progress;

}  // namespace

void update_listeners_start() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_events != nullptr) return;
    std::unique_ptr<EventsListener> events(new EventsListener);
    std::unique_ptr<ProgressListener> progress(new ProgressListener);
    AddCommandListener(events.get());
    try {
        AddCommandListener(progress.get());
    } catch (...) {
        // Neither or both: a half-registered service would outlive its stop.
        DelCommandListener(events.get());
        throw;
    }
    g_events = std::move(events);
    g_progress = std::move(progress);
}

void update_listeners_stop() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_events == nullptr) return;
    DelCommandListener(g_progress.get());
    DelCommandListener(g_events.get());
    g_progress.reset();
    g_events.reset();
}
