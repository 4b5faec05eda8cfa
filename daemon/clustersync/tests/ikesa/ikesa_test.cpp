// The IKE SA datagrams: the writer's bytes as they leave over the real
// transport (to a socket of the test on the loopback, the node's unicast
// peer), the reader the engine is given, and the receiving side's checks and
// engine calls with a recording engine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clustersync/clustersync.h"
#include "clustersync/haikesa.h"
#include "clustersync/hamulticast.h"
#include "clustersync/hastatistics.h"
#include "clustersync/mcast_transp.h"
#include "ike/ike_interface.h"
#include "loopback_peer.h"
#include "null_engine.h"
#include "journal/log_limiter.h"
#include "journal/log_ids.h"
#include "kt/wait.h"
#include "reactor.h"
#include "policy/lp_cfg_services.h"
#include "sadb/sadb_ike_delete.h"
#include "settingstore/server.h"
#include "test_host.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the engine was asked, and what the reader it was given held.
struct engine_call_t {
    std::string call;
    uint64_t reference = 0;
    uint32_t size8001 = 0;  // "IKE Version" as the reader gives it
    uint8_t version = 0;
    bool versionRead = false;
};

class RecordingEngine : public NullIkeEngine {
public:
    int IkeImportIkeSa(const uint64_t& ref, IkeSaStorageImport& storage) override {
        return withReader("import", ref, storage);
    }
    int IkeUpdateIkeSa(const uint64_t& ref, IkeSaStorageImport& storage) override {
        return withReader("update", ref, storage);
    }
    int IkeDestroyIkeSa(const uint64_t& ref) override { return plain("destroy", ref); }
    int IkeExportIkeSa(const uint64_t& ref) override { return plain("export", ref); }
    void IkeExportIkeSaList() override { note("export all"); }

    size_t pending() {
        std::lock_guard<std::mutex> guard(lock_);
        return calls_.size();
    }
    std::vector<engine_call_t> take() {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<engine_call_t> out;
        out.swap(calls_);
        return out;
    }
    void note(const char* call) { (void)plain(call, 0); }
    int result = 0;  // the answer of the four calls that answer

private:
    int withReader(const char* call, const uint64_t& ref, IkeSaStorageImport& storage) {
        engine_call_t c{call, ref};
        c.size8001 = storage.getSize(0x8001);
        uint32_t error = 0;
        c.versionRead = storage.getUint(0x8001, c.version, error) && error == 0;
        std::lock_guard<std::mutex> guard(lock_);
        calls_.push_back(c);
        return result;
    }
    int plain(const char* call, const uint64_t& ref) {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.push_back(engine_call_t{call, ref});
        return result;
    }
    std::mutex lock_;
    std::vector<engine_call_t> calls_;
};

// A listener of the registry that notes its get-all-states call in the
// engine's record, so that the order of the two shows.
class GetAllListener : public HA::IMessageListener {
public:
    explicit GetAllListener(RecordingEngine& engine) : engine_(engine) {}
    bool ProcessMessage(HA::MessageError&, const HA::MessageHead&, const uint8_t*, uint32_t) override { return true; }
    void ProcessGetAllStates() override { engine_.note("listener states"); }

private:
    RecordingEngine& engine_;
};

class NoSadb : public LPSADB::RequestsInterface {
public:
    void ClearIPsecSa() override {}
};

using Peer = LoopbackPeer<Bytes>;

// The sent and received triples of one category, copied out of the record.
struct counts_t {
    uint64_t sentMessages, sentBytes, recvMessages, recvErrors;
    bool operator==(const counts_t& o) const {
        return sentMessages == o.sentMessages && sentBytes == o.sentBytes && recvMessages == o.recvMessages &&
               recvErrors == o.recvErrors;
    }
};
// A datagram as the transport hands it on: counted, routed by its kind and
// refused or handed to the engine.
void deliver(const uint8_t* data, uint32_t length) { HA::g_multicastReceiver.received(data, length); }

counts_t counts(HA::category_t HA::totalstats_t::*category) {
    HA::stats_lock_t stats;
    const HA::category_t& c = (*stats).*category;
    return {c.sent.messages, c.sent.bytes, c.recv.messages, c.recv.errors};
}

constexpr uint64_t kReference = 0x1122334455667788ull;

// A head as the wire has it: kind, zeros, reference, count, zeros, expiry.
Bytes head(uint8_t kind, uint64_t reference, uint16_t fields, uint32_t expiry) {
    Bytes out(HA::IKESA_HEAD_SIZE, 0);
    out[0] = kind;
    memcpy(&out[4], &reference, sizeof reference);
    memcpy(&out[12], &fields, sizeof fields);
    memcpy(&out[16], &expiry, sizeof expiry);
    return out;
}
// A field: tag and length big-endian, then the bytes.
void field(Bytes& out, uint16_t tag, const Bytes& value) {
    out.push_back(static_cast<uint8_t>(tag >> 8));
    out.push_back(static_cast<uint8_t>(tag));
    out.push_back(static_cast<uint8_t>(value.size() >> 8));
    out.push_back(static_cast<uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}
template <typename T>
Bytes hostOrder(T value) {
    Bytes out(sizeof value);
    memcpy(out.data(), &value, sizeof value);
    return out;
}

class IkeSaNode : public ::testing::Test {
protected:
    void SetUp() override {
        // Received datagrams are handled on event-manager workers.
        ASSERT_EQ(InitReactor(), 0);
        static log_queue_callbacks_t callbacks = jt::recording_callbacks();
        ASSERT_TRUE(log_queue_init(&callbacks));
        ASSERT_TRUE(log_system_init(elog::formats_table_eng(), 1, nullptr));
        peer.aimNodeHere();
        ASSERT_TRUE(HA::init(nullptr, &engine, &sadb));
        // The passive start's get-all request is part 1's; not these cases'.
        (void)peer.takeSent();
        jt::written().clear();
    }
    void TearDown() override {
        HA::fini();
        LPARAMS::server.HA.HA_MODE.setValue(HA::HA_DISABLED);
        HA::SetModeSingle();
        FreeReactor();
        log_queue_fini();
        log_system_fini();
        jt::timer_host::armed().clear();
        jt::written().clear();
    }

    // The texts of message 4 logged since the last call.
    std::vector<std::string> genericLog() {
        jt::timer_host::run_timers();
        log_queue_fini();  // writes what is queued
        static log_queue_callbacks_t callbacks = jt::recording_callbacks();
        EXPECT_TRUE(log_queue_init(&callbacks));
        std::vector<std::string> texts;
        for (const jt::written_t& w : jt::written())
            if (log_bits_id(w.bits) == LOG_MSG_TODO_ERROR_5ARGS) texts.push_back(w.text);
        jt::written().clear();
        return texts;
    }

    RecordingEngine engine;
    NoSadb sadb;
    Peer peer;
};

bool contains(const std::vector<std::string>& texts, const std::string& part) {
    for (const std::string& text : texts)
        if (text.find(part) != std::string::npos) return true;
    return false;
}

// The writer's datagram, byte for byte, for an export (with its expiry) and
// an update (whose expiry word stays 0), sent whole and counted in its
// category; the names are not sent.
TEST_F(IkeSaNode, WriterSendsTheHeadAndTheFieldsByteForByte) {
    struct case_t {
        const char* name;
        uint8_t kind;
        uint32_t expiry;
        HA::category_t HA::totalstats_t::*category;
    };
    const case_t cases[] = {
        {"export", HA::KIND_IKE_SA_EXPORT, 0xA1B2C3D4u, &HA::totalstats_t::create_ike_sa},
        {"update", HA::KIND_IKE_SA_UPDATE, 0, &HA::totalstats_t::update_ike_sa},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const counts_t before = counts(c.category);
        IkeSaStorageExport* writer =
            c.kind == HA::KIND_IKE_SA_EXPORT ? HA::haExportIkeSa(kReference, c.expiry) : HA::haUpdateIkeSa(kReference);
        ASSERT_NE(writer, nullptr);
        writer->setUint(0x0001, static_cast<uint16_t>(1), "Backup type");
        writer->setUint(0x8001, static_cast<uint8_t>(2), "IKE Version");
        writer->setUint(0x8007, static_cast<uint32_t>(0x01020304u), "Flags");
        writer->setUint(0x800D, static_cast<uint64_t>(0x0A0B0C0D0E0F1011ull), "Peer SPI");
        const uint8_t id[] = {'g', 'w', '1'};
        writer->setData(0x8013, id, sizeof id, "My ID");
        writer->setData(0x801C, nullptr, 0, "My EAP ID");

        Bytes expected = head(c.kind, kReference, 6, c.expiry);
        field(expected, 0x0001, hostOrder<uint16_t>(1));
        field(expected, 0x8001, {2});
        field(expected, 0x8007, hostOrder<uint32_t>(0x01020304u));
        field(expected, 0x800D, hostOrder<uint64_t>(0x0A0B0C0D0E0F1011ull));
        field(expected, 0x8013, {'g', 'w', '1'});
        field(expected, 0x801C, {});
        writer->commit(true);

        EXPECT_EQ(peer.takeSent(), std::vector<Bytes>{expected});
        const counts_t after = counts(c.category);
        EXPECT_EQ(after.sentMessages, before.sentMessages + 1);
        EXPECT_EQ(after.sentBytes, before.sentBytes + expected.size());
    }
}

// A writer committed with false, and one given a value its 16-bit length
// cannot carry, send nothing and count nothing.
TEST_F(IkeSaNode, WriterThatMustNotSendSendsAndCountsNothing) {
    const counts_t created = counts(&HA::totalstats_t::create_ike_sa);
    const counts_t updated = counts(&HA::totalstats_t::update_ike_sa);
    IkeSaStorageExport* refused = HA::haExportIkeSa(kReference, 5);
    refused->setUint(0x0001, static_cast<uint16_t>(1), "Backup type");
    refused->commit(false);

    IkeSaStorageExport* tooLong = HA::haUpdateIkeSa(kReference);
    const Bytes big(HA::IKESA_MAX_FIELD + 1, 0x5A);
    tooLong->setData(0x8013, big.data(), static_cast<uint32_t>(big.size()), "My ID");
    tooLong->commit(true);

    EXPECT_TRUE(peer.takeSent().empty());
    EXPECT_EQ(counts(&HA::totalstats_t::create_ike_sa), created);
    EXPECT_EQ(counts(&HA::totalstats_t::update_ike_sa), updated);
    EXPECT_TRUE(contains(genericLog(), "longer than 65535"));
}

// The deletion and the request for one SA are the 20-byte head alone, sent
// whatever the node's mode and counted in their categories.
TEST_F(IkeSaNode, DeletionAndRequestAreTheHeadAlone) {
    const counts_t deleted = counts(&HA::totalstats_t::delete_ike_sa);
    const counts_t requested = counts(&HA::totalstats_t::get_ike_sa);
    HA::haDeleteIkeSa(kReference);
    HA::haRequestIkeSa(kReference + 1);
    EXPECT_EQ(peer.takeSent(), (std::vector<Bytes>{head(HA::KIND_IKE_SA_DELETE, kReference, 0, 0),
                                                   head(HA::KIND_GET_IKE_SA, kReference + 1, 0, 0)}));
    EXPECT_EQ(counts(&HA::totalstats_t::delete_ike_sa).sentMessages, deleted.sentMessages + 1);
    EXPECT_EQ(counts(&HA::totalstats_t::get_ike_sa).sentMessages, requested.sentMessages + 1);
}

// The reader: the first of two fields with one tag counts; an integer of
// another size answers true with the tag reported and the value untouched
// (logged above level 0); an absent field answers false, size 0 and null.
TEST_F(IkeSaNode, ReaderGivesTheFirstFieldOfATagAndReportsWrongSizes) {
    Bytes datagram = head(HA::KIND_IKE_SA_EXPORT, kReference, 4, 0);
    field(datagram, 0x8013, {'f', 'i', 'r', 's', 't'});
    field(datagram, 0x8013, {'2'});
    field(datagram, 0x8007, hostOrder<uint16_t>(7));  // a 32-bit field written with 2 bytes
    field(datagram, 0x800D, hostOrder<uint64_t>(0x0102030405060708ull));
    datagram.push_back(0xEE);  // after the counted fields: ignored
    HA::IkeSaMulticastReader reader;
    ASSERT_TRUE(reader.Parse(datagram.data(), static_cast<uint32_t>(datagram.size())));

    uint32_t length = 0;
    const uint8_t* id = reader.getData(0x8013, length);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id), length), "first");
    EXPECT_EQ(reader.getSize(0x8013), 5u);

    uint32_t flags = 0xCAFEu, error = 0;
    EXPECT_TRUE(reader.getUint(0x8007, flags, error));
    EXPECT_EQ(flags, 0xCAFEu);
    EXPECT_EQ(error, 0x8007u);
    EXPECT_TRUE(contains(genericLog(), "HA import getUint32: field "));

    uint64_t spi = 0;
    error = 0;
    EXPECT_TRUE(reader.getUint(0x800D, spi, error));
    EXPECT_EQ(spi, 0x0102030405060708ull);
    EXPECT_EQ(error, 0u);

    uint8_t absent = 9;
    EXPECT_FALSE(reader.getUint(0x9080, absent, error));
    EXPECT_EQ(absent, 9);
    EXPECT_EQ(reader.getSize(0x9080), 0u);
    EXPECT_EQ(reader.getData(0x9080, length), nullptr);
    EXPECT_EQ(length, 0u);
}

// Exports and updates that do not parse: refused, nothing reaches the
// engine, and message 4 names the check only above event log level 0.
TEST_F(IkeSaNode, RecordsThatDoNotParseAreRefusedBeforeTheEngine) {
    Bytes short19 = head(HA::KIND_IKE_SA_EXPORT, kReference, 0, 0);
    short19.pop_back();
    Bytes noFieldHead = head(HA::KIND_IKE_SA_UPDATE, kReference, 2, 0);
    field(noFieldHead, 0x0001, hostOrder<uint16_t>(129));
    noFieldHead.insert(noFieldHead.end(), {0x80, 0x05, 0x00});  // three of the four bytes
    Bytes valuePastEnd = head(HA::KIND_IKE_SA_EXPORT, kReference, 1, 0);
    field(valuePastEnd, 0x8013, {'a', 'b', 'c', 'd', 'e'});
    valuePastEnd.pop_back();
    Bytes updateShort19 = short19;
    updateShort19[0] = HA::KIND_IKE_SA_UPDATE;
    struct case_t {
        const char* name;
        Bytes datagram;
        const char* text;
        void (*receive)(const uint8_t*, uint32_t);
        HA::category_t HA::totalstats_t::*category;
    };
    const case_t cases[] = {
        {"an export shorter than the head", short19, "HA import parse: bad buflen1 ", deliver,
         &HA::totalstats_t::create_ike_sa},
        {"an update shorter than the head", updateShort19, "HA import parse: bad buflen1 ", deliver,
         &HA::totalstats_t::update_ike_sa},
        {"a field head past the end", noFieldHead, "HA import parse: bad buflen2 ", deliver,
         &HA::totalstats_t::update_ike_sa},
        {"a value past the end", valuePastEnd, "HA import parse: bad buflen3 ", deliver,
         &HA::totalstats_t::create_ike_sa},
    };
    for (int level : {1, 0}) {
        set_system_log_level(level);
        for (const case_t& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(level));
            const counts_t before = counts(c.category);
            const counts_t total = counts(&HA::totalstats_t::total);
            c.receive(c.datagram.data(), static_cast<uint32_t>(c.datagram.size()));
            EXPECT_EQ(counts(c.category).recvErrors, before.recvErrors + 1);
            EXPECT_EQ(counts(&HA::totalstats_t::total).recvErrors, total.recvErrors + 1);
            EXPECT_TRUE(engine.take().empty());
            const std::vector<std::string> log = genericLog();
            if (level > 0) {
                EXPECT_TRUE(contains(log, c.text + std::to_string(c.datagram.size()))) << ::testing::PrintToString(log);
            } else {
                EXPECT_TRUE(log.empty()) << ::testing::PrintToString(log);
            }
        }
    }
}

// An export of its head alone imports with an empty reader; one with fields
// hands them to the engine; an update the engine does not know the SA of
// makes the node ask for that SA, one it knows does not.
TEST_F(IkeSaNode, ExportsImportAndUnknownUpdatesAskForTheSa) {
    const Bytes empty = head(HA::KIND_IKE_SA_EXPORT, kReference, 0, 77);
    const counts_t created = counts(&HA::totalstats_t::create_ike_sa);
    deliver(empty.data(), static_cast<uint32_t>(empty.size()));
    EXPECT_EQ(counts(&HA::totalstats_t::create_ike_sa).recvErrors, created.recvErrors);
    std::vector<engine_call_t> calls = engine.take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].call, "import");
    EXPECT_EQ(calls[0].reference, kReference);
    EXPECT_EQ(calls[0].size8001, 0u);
    EXPECT_FALSE(calls[0].versionRead);

    // Byte 0 with a sender's mode bit set is still an export.
    Bytes marked = head(HA::KIND_IKE_SA_EXPORT | HA::SENDER_ACTIVE, kReference, 0, 0);
    deliver(marked.data(), static_cast<uint32_t>(marked.size()));
    calls = engine.take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].call, "import");

    Bytes update = head(HA::KIND_IKE_SA_UPDATE, kReference, 1, 0);
    field(update, 0x8001, {2});
    engine.result = 3;  // no SA of that reference here
    deliver(update.data(), static_cast<uint32_t>(update.size()));
    calls = engine.take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].call, "update");
    EXPECT_TRUE(calls[0].versionRead);
    EXPECT_EQ(calls[0].version, 2);
    EXPECT_EQ(peer.takeSent(), std::vector<Bytes>{head(HA::KIND_GET_IKE_SA, kReference, 0, 0)});

    engine.result = 0;
    deliver(update.data(), static_cast<uint32_t>(update.size()));
    EXPECT_EQ(engine.take().size(), 1u);
    EXPECT_TRUE(peer.takeSent().empty());
}

// A deletion must be exactly 20 bytes, a request for one SA also, and only
// an active node answers a request, logging an SA the engine does not have;
// a get-all-states request of one byte on an active node exports every SA
// and then asks each listener for its states.
// Each refusal is an error of its category.
TEST_F(IkeSaNode, DeletionsAndRequestsNeedTheirLengthAndRequestsAnActiveNode) {
    Bytes deletion = head(HA::KIND_IKE_SA_DELETE, kReference, 0, 0);
    Bytes request = head(HA::KIND_GET_IKE_SA, kReference, 0, 0);
    Bytes deletion21 = deletion, request21 = request;
    deletion21.push_back(0);
    request21.push_back(0);
    const Bytes getAll{HA::KIND_GET_ALL_STATES}, getAll2{HA::KIND_GET_ALL_STATES, 0};
    GetAllListener listener(engine);
    HA::AddMessageListener(static_cast<HA::MessageId>(7), &listener);
    using Strings = std::vector<std::string>;
    auto calls = [this] {
        Strings out;
        for (const engine_call_t& c : engine.take()) out.push_back(c.call);
        return out;
    };
    struct case_t {
        const char* name;
        bool active;
        const Bytes* datagram;
        void (*receive)(const uint8_t*, uint32_t);
        HA::category_t HA::totalstats_t::*category;
        bool refused;
        Strings calls;
    };
    const case_t cases[] = {
        {"a deletion of 21 bytes", false, &deletion21, deliver, &HA::totalstats_t::delete_ike_sa, true, {}},
        {"a deletion of 20 bytes", false, &deletion, deliver, &HA::totalstats_t::delete_ike_sa, false, {"destroy"}},
        {"a request on a passive node", false, &request, deliver, &HA::totalstats_t::get_ike_sa, true, {}},
        {"a get-all request on a passive node",
         false,
         &getAll,
         deliver,
         &HA::totalstats_t::request_ike_sa_list,
         true,
         {}},
        {"a request of 21 bytes", true, &request21, deliver, &HA::totalstats_t::get_ike_sa, true, {}},
        {"a get-all request of 2 bytes", true, &getAll2, deliver, &HA::totalstats_t::request_ike_sa_list, true, {}},
        {"a get-all request on an active node",
         true,
         &getAll,
         deliver,
         &HA::totalstats_t::request_ike_sa_list,
         false,
         {"export all", "listener states"}},
        {"a request on an active node", true, &request, deliver, &HA::totalstats_t::get_ike_sa, false, {"export"}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.active) HA::SetModeActive();
        ASSERT_EQ(HA::GetMode(), c.active ? HA::MODE_ACTIVE : HA::MODE_PASSIVE);
        const counts_t before = counts(c.category);
        const counts_t total = counts(&HA::totalstats_t::total);
        c.receive(c.datagram->data(), static_cast<uint32_t>(c.datagram->size()));
        EXPECT_EQ(counts(c.category).recvErrors, before.recvErrors + (c.refused ? 1 : 0));
        EXPECT_EQ(counts(&HA::totalstats_t::total).recvErrors, total.recvErrors + (c.refused ? 1 : 0));
        EXPECT_EQ(calls(), c.calls);
    }
    HA::DelMessageListener(static_cast<HA::MessageId>(7));

    // The answers of the engine that the active node logs.
    (void)genericLog();
    engine.result = 3;
    deliver(request.data(), 20);
    EXPECT_TRUE(contains(genericLog(), "HA GET_IKE_SA: sa not found"));
    engine.result = 1;
    deliver(request.data(), 20);
    EXPECT_TRUE(contains(genericLog(), "HA GET_IKE_SA: IkeHaSyncResultError"));
    set_system_log_level(0);
    deliver(request.data(), 20);
    EXPECT_TRUE(genericLog().empty());
}

// Refused records are what any sender on the link can cause: a flood of
// them writes at most a burst of lines (the last case of the file: the
// bound holds for the process for a while afterwards).
TEST_F(IkeSaNode, AFloodOfRefusedRecordsWritesABurstOfLines) {
    Bytes short19 = head(HA::KIND_IKE_SA_EXPORT, kReference, 0, 0);
    short19.pop_back();
    const counts_t before = counts(&HA::totalstats_t::create_ike_sa);
    constexpr uint64_t kFlood = 200;
    for (uint64_t i = 0; i < kFlood; ++i) deliver(short19.data(), static_cast<uint32_t>(short19.size()));
    EXPECT_EQ(counts(&HA::totalstats_t::create_ike_sa).recvErrors, before.recvErrors + kFlood);
    size_t lines = 0;
    for (const std::string& text : genericLog())
        lines += text.find("HA import parse: bad buflen1 ") != std::string::npos;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, elog::LogLimiter::kRefusalBurst);
}

}  // namespace
