// The IKE SA datagrams inside one node, without sockets: the active node's
// cost to write a whole IKEv2 SA's record (the engine's 75 fields, keys
// included) and the passive node's cost to take one received datagram apart
// and hand it to an engine that reads every field, per datagram. The
// transport is stopped, so the send itself costs nothing here; its rate is
// cluster_seal_bench's.
//
// The two-gateway figures (10k SAs held by charon initiators, the time until
// the passive node holds them all after its get-all request, the module 19
// counts beside a plain UDP loop) are cluster_pair_bench.sh's.
#include <string.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "clustersync/clustersync.h"
#include "clustersync/haikesa.h"
#include "clustersync/hamulticast.h"
#include "ike/ike_interface.h"
#include "null_engine.h"
#include "settingstore/server.h"

namespace {

// The shape of a whole IKEv2 record: tag and width (0 for the bytes fields,
// written with the length beside them).
struct field_t {
    uint16_t tag;
    uint8_t width;
    uint16_t bytes;
};
constexpr field_t kIkev2Record[] = {
    {0x0001, 2, 0},  {0x0002, 4, 0}, {0x801B, 4, 0},  {0x8015, 0, 16}, {0x8001, 1, 0},  {0x8002, 1, 0},
    {0x8003, 2, 0},  {0x8004, 1, 0}, {0x8006, 0, 4},  {0x8008, 4, 0},  {0x8009, 4, 0},  {0x800A, 4, 0},
    {0x800B, 4, 0},  {0x800D, 8, 0}, {0x800E, 4, 0},  {0x800F, 2, 0},  {0x8010, 4, 0},  {0x8011, 2, 0},
    {0x8012, 4, 0},  {0x8813, 2, 0}, {0x8013, 0, 24}, {0x8814, 2, 0},  {0x8014, 0, 24}, {0x8016, 8, 0},
    {0x8017, 4, 0},  {0x8018, 4, 0}, {0x801F, 4, 0},  {0x8019, 8, 0},  {0x801A, 8, 0},  {0x881C, 2, 0},
    {0x801C, 0, 0},  {0x881D, 2, 0}, {0x801D, 0, 0},  {0x801E, 4, 0},  {0x8064, 4, 0},  {0x8065, 2, 0},
    {0x8080, 4, 0},  {0x8081, 4, 0}, {0x8082, 4, 0},  {0x8083, 4, 0},  {0x8096, 4, 0},  {0x8005, 1, 0},
    {0x8007, 4, 0},  {0x8100, 8, 0}, {0x8101, 8, 0},  {0x8102, 8, 0},  {0x8103, 8, 0},  {0x8104, 4, 0},
    {0x8105, 4, 0},  {0x8112, 4, 0}, {0x8113, 4, 0},  {0x8106, 4, 0},  {0x8107, 4, 0},  {0x8108, 4, 0},
    {0x8109, 4, 0},  {0x810A, 4, 0}, {0x810B, 4, 0},  {0x810C, 4, 0},  {0x810D, 4, 0},  {0x810E, 4, 0},
    {0x810F, 4, 0},  {0x8110, 4, 0}, {0x8111, 4, 0},  {0xA001, 4, 0},  {0xA002, 4, 0},  {0xA81E, 2, 0},
    {0xA01E, 0, 0},  {0xA080, 1, 0}, {0xA081, 1, 0},  {0xA882, 2, 0},  {0xA082, 0, 32}, {0xA883, 2, 0},
    {0xA083, 0, 32}, {0xA884, 2, 0}, {0xA084, 0, 32}, {0xA885, 2, 0},  {0xA085, 0, 32}, {0xA886, 2, 0},
    {0xA086, 0, 32}, {0xA040, 4, 0}, {0xA041, 4, 0},  {0xA042, 4, 0},  {0xA043, 4, 0},  {0xA044, 4, 0},
    {0xA045, 4, 0},
};

void writeRecord(IkeSaStorageExport& writer) {
    static const uint8_t bytes[64] = {0x5A};
    for (const field_t& f : kIkev2Record) {
        switch (f.width) {
            case 1: writer.setUint(f.tag, static_cast<uint8_t>(f.tag), ""); break;
            case 2: writer.setUint(f.tag, static_cast<uint16_t>(f.tag), ""); break;
            case 4: writer.setUint(f.tag, static_cast<uint32_t>(f.tag), ""); break;
            case 8: writer.setUint(f.tag, static_cast<uint64_t>(f.tag), ""); break;
            default: writer.setData(f.tag, bytes, f.bytes, ""); break;
        }
    }
}

// An engine whose import reads every field of the record, as a restore does.
class ReadingEngine : public NullIkeEngine {
public:
    int IkeImportIkeSa(const uint64_t&, IkeSaStorageImport& storage) override {
        for (const field_t& f : kIkev2Record) {
            uint32_t error = 0, length = 0;
            uint64_t wide = 0;
            uint32_t word = 0;
            switch (f.width) {
                case 4: sum += storage.getUint(f.tag, word, error) ? word : 0; break;
                case 8: sum += storage.getUint(f.tag, wide, error) ? wide : 0; break;
                default: sum += storage.getData(f.tag, length) != nullptr ? length : 0; break;
            }
        }
        return 0;
    }
    uint64_t sum = 0;
};

ReadingEngine g_engine;

// A single node (the transport stopped) holding the reading engine.
void startNode() {
    static bool started = false;
    if (started) return;
    LPARAMS::server.HA.HA_MODE.setValue(HA::HA_DISABLED);
    started = HA::init(nullptr, &g_engine, nullptr);
}

// A whole record's writer filled and committed (sent nowhere).
void BM_WriteWholeRecord(benchmark::State& state) {
    startNode();
    size_t length = 0;
    for (auto _ : state) {
        HA::IkeSaMulticastWriter* writer =
            new HA::IkeSaMulticastWriter(HA::KIND_IKE_SA_EXPORT, 0x1122334455667788ull, 0);
        writeRecord(*writer);
        length = writer->datagram().size();
        writer->commit(true);
    }
    state.counters["datagram bytes"] = static_cast<double>(length);
}
BENCHMARK(BM_WriteWholeRecord);

// One received export: parse, reader, the engine reading every field.
void BM_ReceiveWholeRecord(benchmark::State& state) {
    startNode();
    HA::IkeSaMulticastWriter* writer = new HA::IkeSaMulticastWriter(HA::KIND_IKE_SA_EXPORT, 0x1122334455667788ull, 0);
    writeRecord(*writer);
    const std::vector<uint8_t> datagram = writer->datagram();
    writer->commit(false);
    // Through the receiver as the transport hands it on: counted and routed too.
    for (auto _ : state) HA::g_multicastReceiver.received(datagram.data(), static_cast<uint32_t>(datagram.size()));
    benchmark::DoNotOptimize(g_engine.sum);
    state.counters["datagram bytes"] = static_cast<double>(datagram.size());
    state.counters["datagrams/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReceiveWholeRecord);

}  // namespace

BENCHMARK_MAIN();
