#include "policyctl/front.h"

int main(int argc, char** argv) { return policyctl_main(argc, argv); }
