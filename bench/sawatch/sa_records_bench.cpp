// The monitor's SA records: IKE SA records and three-part (AH, ESP, IPComp)
// bundles decoded into their display texts per second, the heap allocations
// per record, and the resident size of 50k records of each kind, beside
// CommandStreamIn reading the same fields without building any text.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cmdlink/stream.h"
#include "kt/fake_records_sa.h"
#include "sawatch/ike_sa_record.h"
#include "sawatch/ipsec_sa_record.h"

namespace {
// Builds one sample reply of each record kind, then runs it through the full decoder and through a
// bare reader that takes the same fields off the stream; the gap between the two is the cost of
// the display texts. The replaced operator new raises one process-wide counter, which runDecodes
// reads before and after each decode. The resident-size runs go another way: they keep the decoded
// records alive and compare VmRSS around them. The bare readers are positional, so they have to
// change together with the record layout.
std::atomic<uint64_t> g_allocations{0};
}

// Every allocation of the process is counted. Not inlined: GCC would pair an
// inlined replacement with malloc and free and warn of a mismatch.
__attribute__((noinline)) void* operator new(size_t size) {
    // Relaxed order is enough: only the number matters, and no other data is published through it.
    // The default operator new[] calls this function, so arrays are counted too.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be taken for exhaustion here and thrown as bad_alloc;
    // asking for one byte avoids that.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

const size_t kResidentRecords = 50000;

// VmRSS of this process in kB; 0 when /proc cannot be read.
long residentKb() {
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    long kb = 0;
    // If no line matches, kb keeps its 0, the same answer as for a file that cannot be opened.
    while (fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
    fclose(f);
    return kb;
}

std::string ikeReply() {
    kt::rec::IkeSa sa;
    sa.version = 2;
    sa.state = 8;
    sa.vendor = 7;
    sa.spi_i = 0x0102030405060708ull;
    sa.spi_r = 0x1112131415161718ull;
    sa.local_ip = 0x0A000001;
    sa.peer_ip = 0x0A000002;
    sa.local_auth = sa.peer_auth = 3;
    sa.local_sign = sa.peer_sign = 2;
    sa.natt = 5;
    sa.features = 0x1101;
    sa.created = 1700000000;
    sa.expires = 1700003600;
    sa.expire_traffic = 1ull << 30;
    // At 41 characters each identity is longer than libstdc++ keeps inside a std::string, so
    // storing it costs an allocation, while a short text such as "Builtin" fits inline.
    sa.id_local = "C=RU, O=Example, CN=gateway-a.example.org";
    sa.id_remote = "C=RU, O=Example, CN=gateway-b.example.org";
    sa.rule = "ike-rule-to-branch-office";
    sa.key_length = 16;
    const char* names[5] = {"AES-GCM-16", "", "MODP2048", "", "PRF-HMAC-SHA256"};
    // Slots 1 and 3 have no name and get an empty second text as well.
    for (int k = 0; k < 5; ++k) {
        sa.alg[k][0] = names[k];
        sa.alg[k][1] = names[k][0] != '\0' ? "Builtin" : "";
    }
    return sa.bytes();
}

std::string bundleReply() {
    kt::rec::Bundle b;
    b.ike_saref = 0x0102030405060708ull;
    b.ike_id_remote = "C=RU, O=Example, CN=gateway-b.example.org";
    b.addresses = {1u | 1u << 8, 0x0A000001, 4500, 0x0A000002, 4500};
    b.peer_sels = {{3, 0, 0x0A010000, 0xFFFF0000, 0, 0}};
    b.local_sels = {{3, 0, 0xC0A80000, 0xFFFFFF00, 0, 0}};
    b.dhgroup = "MODP2048";
    b.filter = "branch-office";
    b.rule = "ipsec-rule-to-branch";
    b.has_ah = b.has_esp = b.has_ipcomp = true;
    // The rule is copied from b.rule, so that has to be set before this loop. The soft limit is
    // half of the hard one, 2^29 against 2^30 bytes.
    for (kt::rec::SaPair* p : {&b.ah, &b.esp, &b.ipcomp}) {
        p->rule = b.rule;
        p->spi_in = 0xC0010001;
        p->spi_out = 0xC0020002;
        p->created = 1700000000;
        p->lifetime = 3600;
        p->hard_bytes = 1ull << 30;
        p->soft_bytes = 1ull << 29;
        p->flags = 1u << 28;
        p->in[0] = 123456;
        p->in[1] = 98765432;
        p->out_[0] = 234567;
        p->out_[1] = 87654321;
    }
    b.ah.integrity = "HMAC-SHA256";
    b.esp.cipher = "AES-CBC-256";
    b.esp.integrity = "HMAC-SHA256";
    // A copy of the bundle's own addresses, which therefore have to be filled in first.
    b.esp.esp_addresses = b.addresses;
    b.ipcomp.compression = "Deflate";
    return b.bytes();
}

// The same fields as the decoders read, into locals, with no text built.
void readIkeFields(CommandStreamIn& in) {
    uint32_t words[40];
    for (uint32_t& w : words) in >> w;  // 160 bytes
    uint64_t stats[12];
    for (uint64_t& v : stats) in >> v;  // 96 bytes
    std::string text;
    for (int k = 0; k < 5; ++k) in >> text;
    uint32_t key_length;
    in >> key_length;
    for (int k = 0; k < 10; ++k) in >> text;
    benchmark::DoNotOptimize(words);
    benchmark::DoNotOptimize(stats);
}

// Reads what AH, ESP and IPComp have in common and leaves the stream at the fields where they
// differ. A one-byte flag precedes each of the two optional blocks: 9 * 8 = 72 bytes follow the
// first when it is 1, and 7 * 8 + 4 = 60 bytes follow the second. With another flag value nothing
// is read for that block.
void readPartFields(CommandStreamIn& in, std::string& text) {
    uint32_t u;
    uint64_t v;
    uint8_t present;
    in >> u >> text;
    for (int k = 0; k < 6; ++k) in >> u;
    in >> v >> v >> u >> present;
    if (present == 1)
        for (int k = 0; k < 9; ++k) in >> v;
    in >> present;
    if (present == 1) {
        for (int k = 0; k < 7; ++k) in >> v;
        in >> u;
    }
    in >> u >> u >> u;
}

void readBundleFields(CommandStreamIn& in) {
    std::string text;
    uint64_t saref;
    uint32_t u;
    uint16_t h;
    in >> saref >> text;
    in >> u >> u >> h >> h >> u >> h >> h;
    // Each side is a count and then four 32-bit words per selector, so the sample's single
    // selector takes 4 + 16 = 20 bytes a side.
    for (int side = 0; side < 2; ++side) {
        uint32_t count;
        in >> count;
        for (uint32_t k = 0; k < count; ++k)
            for (int w = 0; w < 4; ++w) in >> u;
    }
    in >> u >> text >> text >> text >> u >> h;
    uint8_t present;
    in >> present;
    if (present == 1) {
        readPartFields(in, text);
        in >> u >> text;
    }
    in >> present;
    // ESP has the longest tail of the three parts: after its two texts comes an address block with
    // the same field widths as the one near the start of the bundle.
    if (present == 1) {
        readPartFields(in, text);
        in >> u >> u >> text >> text;
        in >> u >> u >> h >> h >> u >> h >> h;
    }
    in >> present;
    if (present == 1) {
        readPartFields(in, text);
        in >> text;
    }
    benchmark::DoNotOptimize(saref);
}

// Decodes each reply into a new record, as the list request makes one per id.
template <class Decode>
void runDecodes(benchmark::State& state, const std::string& reply, Decode decode) {
    uint64_t records = 0, allocations = 0;
    for (auto _ : state) {
        // Taken before the stream is constructed, so that whatever CommandStreamIn allocates is
        // charged to the record as well. Frees are not counted, so destroying the record inside
        // decode does not change the figure.
        const uint64_t before = g_allocations.load(std::memory_order_relaxed);
        CommandStreamIn in(reply);
        decode(in);
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        ++records;
    }
    state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
    // The fallback divisor of 1 avoids 0/0 when the loop never ran.
    state.counters["allocs/record"] = double(allocations) / double(records ? records : 1);
    state.SetBytesProcessed(int64_t(records * reply.size()));
}

void BM_IkeRecord(benchmark::State& state) {
    const std::string reply = ikeReply();
    runDecodes(state, reply, [](CommandStreamIn& in) {
        MON::IKE::container_t record;
        MON::IKE::container_t::ClientGet(in, record);
        benchmark::DoNotOptimize(record.auth_combined.data());
    });
}

void BM_IkeStreamOnly(benchmark::State& state) {
    const std::string reply = ikeReply();
    runDecodes(state, reply, [](CommandStreamIn& in) { readIkeFields(in); });
}

void BM_BundleRecord(benchmark::State& state) {
    const std::string reply = bundleReply();
    runDecodes(state, reply, [](CommandStreamIn& in) {
        MON::IPsec::container_t record;
        MON::IPsec::container_t::ClientGet(in, record);
        benchmark::DoNotOptimize(record.peer_id.data());
    });
}

void BM_BundleStreamOnly(benchmark::State& state) {
    const std::string reply = bundleReply();
    runDecodes(state, reply, [](CommandStreamIn& in) { readBundleFields(in); });
}

// 50k records of one kind kept as a listing keeps them; the growth of the
// resident size over the run, per record and in all.
template <class Record>
void BM_Resident(benchmark::State& state, std::string (*reply)()) {
    const std::string bytes = reply();
    double kb = 0;
    for (auto _ : state) {
        const long before = residentKb();
        std::vector<std::unique_ptr<Record>> kept;
        // Reserving up front keeps the pointer array from regrowing and leaving freed blocks in
        // the reading. The array itself, 50000 * 8 = 400000 bytes on a 64-bit target, is part of
        // the measured growth.
        kept.reserve(kResidentRecords);
        for (size_t k = 0; k < kResidentRecords; ++k) {
            kept.emplace_back(new Record);
            kept.back()->id = static_cast<typename Record::id_type>(k);
            CommandStreamIn in(bytes);
            Record::ClientGet(in, *kept.back());
        }
        // Has to be read while kept still owns the records, which are destroyed at the end of the
        // iteration.
        kb = double(residentKb() - before);
        benchmark::DoNotOptimize(kept.data());
    }
    state.counters["resident kB"] = kb;
    // For example, a growth of 100000 kB gives 100000 * 1024 / 50000 = 2048 bytes per record.
    state.counters["bytes/record"] = kb * 1024 / double(kResidentRecords);
}

BENCHMARK(BM_IkeRecord);
BENCHMARK(BM_IkeStreamOnly);
BENCHMARK(BM_BundleRecord);
BENCHMARK(BM_BundleStreamOnly);
// BENCHMARK takes a plain function of the state alone, so these wrappers bind the record type and
// its reply builder.
void BM_ResidentIke(benchmark::State& state) { BM_Resident<MON::IKE::container_t>(state, ikeReply); }
void BM_ResidentBundles(benchmark::State& state) { BM_Resident<MON::IPsec::container_t>(state, bundleReply); }
// One iteration only: a second could reuse heap freed by the first and show too little growth.
BENCHMARK(BM_ResidentIke)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResidentBundles)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Stays outside the unnamed namespace, because the macro defines main.
BENCHMARK_MAIN();
