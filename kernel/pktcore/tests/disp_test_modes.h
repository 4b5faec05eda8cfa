/* The dispatcher's test modes, installed with pcap_disp_set_override by
 * tests, benchmarks and the test module host (--test-dispatch). */
#ifndef PKTCORE_TESTS_DISP_TEST_MODES_H
#define PKTCORE_TESTS_DISP_TEST_MODES_H

#include "pktcore/pcap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every packet passes without a filter (counted as plain). */
extern const pcap_disp_override_t pcap_disp_pass_all;
/* Inbound packets pass so too; every outbound packet leaves as one the
 * module transformed and sends itself (super-packets cut with segm_packet,
 * partial checksums completed, fragmented past the MTU). */
extern const pcap_disp_override_t pcap_disp_transform_out;

#ifdef __cplusplus
}
#endif

#endif
