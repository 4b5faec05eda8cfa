/* The static filter description (the load procedure's input: a kind byte,
 * then the description), bound to real procedures, answered and loaded into
 * the store, which is emptied again after every input. */
#include <stddef.h>
#include <stdint.h>

#include "fuzz_procs.h"
#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "pktcore/filt.h"
#include "pktcore/filt_wire.h"
#include "pktcore/nat_ranges.h"
#include "pktcore/pktcore.h"
#include "pktcore/subsystems.h"

int LLVMFuzzerInitialize(int* argc, char*** argv);
int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    return fz_start_module() ? 0 : -1;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t kind = data[0];
    const uint8_t* cur = data + 1;
    char* aux = NULL;
    uint32_t aux_len = 0;
    nat_ranges_t* nat = NULL;
    sfilt_t* f = import_sfilter(&cur, data + size, kind, &aux, &aux_len, &nat);
    if (!f) {
        if (aux) __builtin_trap(); /* a refused record leaves no list; its NAT ranges go with the caller */
        nat_ranges_free(nat);
        return 0;
    }
    if (cur > data + size) __builtin_trap();
    if (aux && (aux_len == 0 || aux[aux_len - 1] != 0)) __builtin_trap();
    uint32_t a = sfilt_load_answer_size(f, aux_len);
    uint8_t* answer = _ki_kmalloc(a, 1);
    if (answer) {
        sfilt_write_load_answer(f, aux, aux_len, answer);
        if (ki_load_le32(answer) != a) __builtin_trap();
        _ki_kfree(answer);
    }
    _ki_kfree(aux);
    if (!filt_push_static_filter(f, kind, nat)) filt_destroy_fields_and_free(&f->f);
    _filt_kill_filters(1);
    if (filt_static_records() != 0) __builtin_trap(); /* every record went */
    return 0;
}
