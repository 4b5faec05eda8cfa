// What the policy writes to the event log, as the tests read it: the event
// log's queue runs on a recording host, and take() hands over what was written.
#pragma once

#include <string>
#include <vector>

#include "journal/log_catalogue.h"

namespace pt {

struct logged_t {
    log_msg_id id;
    unsigned severity;  // log_severity_t
    std::string text;   // as formatted, tag included
};

class PolicyLog {
public:
    // The English catalogue at the given system level (3 writes everything).
    explicit PolicyLog(int level = 3);
    ~PolicyLog();
    PolicyLog(const PolicyLog&) = delete;
    PolicyLog& operator=(const PolicyLog&) = delete;

    // Everything written since the last take().
    std::vector<logged_t> take();
    // The ids of take(), in order.
    std::vector<log_msg_id> ids();
};

// The texts of the messages with this id.
std::vector<std::string> texts_of(const std::vector<logged_t>& log, log_msg_id id);

}  // namespace pt
