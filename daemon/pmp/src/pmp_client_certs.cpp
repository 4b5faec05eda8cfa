// The certificate commands' handlers on an event-manager worker. Not yet
// built: until they are, a command's request is dropped unposted, as when
// its handler could not be queued.
#include "pmp/pmp_client_commands.h"

#include "reactor.h"

namespace PMP {
namespace client {

void pmp_client_process_command_cert_genreq_async_(const _em_dest_t* event) {
    delete static_cast<PostRequest_t*>(event->data);
}

void pmp_client_process_command_cert_import_async_(const _em_dest_t* event) {
    delete static_cast<PostRequest_t*>(event->data);
}

}  // namespace client
}  // namespace PMP
