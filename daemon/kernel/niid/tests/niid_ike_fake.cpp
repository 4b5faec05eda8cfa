// The IKE socket rebind counted, for the tests that run no IKE (a test of the
// real IKE sockets links the IKE library instead).
#include "ike/ike_socket.h"
#include "niid_fakes.h"

void IKE_RebindUDPsockets() {
    std::lock_guard<std::mutex> guard(nt::calls().lock);
    ++nt::calls().rebinds;
}
