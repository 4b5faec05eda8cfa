// IKE SA reference updates: one update per chain outstanding in the module;
// the next one is sent when the module confirms the previous.
#include <pthread.h>
#include <stdlib.h>

#include "kernel/kern_calls.h"
#include "kernel/kern_receivers.h"

namespace {

struct saref_req_t {
    uint64_t old_ref, new_ref;
    saref_req_t* next;     // the next request of the same list
    saref_req_t* pending;  // the first update waiting behind this one
};

// Held across the module call, so that a second update of a chain waits
// until the first is in flight or queued; recursive because the confirmation
// path may be re-entered from a call made under it.
pthread_mutex_t _saref_update_mtx = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
saref_req_t* _saref_update_requests;

struct Lock {
    Lock() { pthread_mutex_lock(&_saref_update_mtx); }
    ~Lock() { pthread_mutex_unlock(&_saref_update_mtx); }
};

void freeChain(saref_req_t* r) {
    while (r) {
        saref_req_t* n = r->next;
        freeChain(r->pending);
        free(r);
        r = n;
    }
}

bool send(uint64_t old_ref, uint64_t new_ref) {
    uint8_t b[KAPI_SMALL_ASK_SIZE] = {};
    ki_store_le32(b + 4, 16);
    ki_store_le32(b + 8, 16);
    ki_store_le32(b + 12, static_cast<uint32_t>(old_ref));
    ki_store_le32(b + 16, static_cast<uint32_t>(old_ref >> 32));
    ki_store_le32(b + 20, static_cast<uint32_t>(new_ref));
    ki_store_le32(b + 24, static_cast<uint32_t>(new_ref >> 32));
    return app_wrap_ask_kernel(&_app_wrap_channel, &mrv_sa_required, 4, b);
}

// Queues req behind an outstanding update of its chain; false when none is involved.
bool queueBehind(saref_req_t* req) {
    for (saref_req_t* r = _saref_update_requests; r; r = r->next) {
        if (r->new_ref == req->old_ref) {
            freeChain(r->pending);
            r->pending = req;
            return true;
        }
        for (saref_req_t** link = &r->pending; *link; link = &(*link)->next) {
            saref_req_t* p = *link;
            if (p->old_ref == req->old_ref) {
                *link = req;
                freeChain(p);
                return true;
            }
            if (p->new_ref == req->old_ref) {
                freeChain(p->next);
                p->next = req;
                return true;
            }
        }
    }
    return false;
}

}  // namespace

bool saref_queue_init() { return true; }

void saref_queue_fini() {
    Lock g;
    freeChain(_saref_update_requests);
    _saref_update_requests = nullptr;
}

bool mrv_sadb_ike_sa_ref_update(uint64_t old_ref, uint64_t new_ref) {
    auto* req = static_cast<saref_req_t*>(calloc(1, sizeof(saref_req_t)));
    if (!req) return false;
    req->old_ref = old_ref;
    req->new_ref = new_ref;
    Lock g;
    if (queueBehind(req)) return true;
    if (!send(old_ref, new_ref)) {
        free(req);
        return false;
    }
    req->next = _saref_update_requests;
    _saref_update_requests = req;
    return true;
}

void saref_update_confirmed(uint64_t old_ref) {
    {
        Lock g;
        saref_req_t** link = &_saref_update_requests;
        while (*link && (*link)->old_ref != old_ref) link = &(*link)->next;
        saref_req_t* r = *link;
        if (!r) return;
        *link = r->next;
        saref_req_t* p = r->pending;
        r->next = r->pending = nullptr;
        if (p) {
            if (send(p->old_ref, p->new_ref)) {
                p->pending = p->next;
                p->next = *link;
                *link = p;
            } else {
                freeChain(p);
            }
        }
        free(r);
    }
    kern_hand_on(kernReceivers().LPSADB_ike_sa_ref_updated, __func__);
}
