// cryptoadm: lists, describes, installs, removes, enables and disables the
// crypto plug-ins and their algorithms.
#include "cryptoadm/actions.h"

int main(int argc, char** argv) { return cryptoadm::cryptoadm_main(argc, argv); }
