// One command sent on its own thread while the caller shows progress.
#include "cmdlink/client.h"
#include "threads.h"

bool SendCommandProgress::Execute() {
    if (session_ == nullptr) return false;
    result_ = false;
    inFlight_ = true;
    pthread_t thread;
    if (!cmdlink::StartThread(&thread, &SendCommandProgress::Progress_ThreadProc, this, false)) return false;
    if (idle_ != nullptr) idle_->OnExecuteCommand(*this);
    pthread_join(thread, nullptr);
    return result_;
}

bool SendCommandProgress::DoWork() {
    if (session_ == nullptr) return false;
    return session_->__SendCommand(module_, command_, payload_.data(), static_cast<unsigned>(payload_.size()), &reply_);
}

void* SendCommandProgress::Progress_ThreadProc(void* self) {
    SendCommandProgress* progress = static_cast<SendCommandProgress*>(self);
    bool result = false;
    try {
        result = progress->DoWork();
    } catch (...) {
        result = false;
    }
    progress->result_ = result;
    progress->inFlight_ = false;
    return nullptr;
}
