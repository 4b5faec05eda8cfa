// tunneld: the gateway's daemon.
#include "frame/service_frame.h"

int main(int argc, char** argv) {
    system_log_init(service_name);
    const int rc = unix_service_main(argc, argv);
    system_log_fini();
    return rc;
}
