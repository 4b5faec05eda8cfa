// The relay serving a stored answer piece by piece, in process over
// scripted queries: the CPU of one served piece and the memory a session
// holds for 100 KB, 1 MB and 5 MB compressed answers, beside one compress2
// of the same answer (what asking the server again for each piece would
// add); and ten thousand requests served in one direct session, with the
// time and the stack the session's thread used.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pmp/pmp2_server.h"
#include "pmp/pmp_client.h"
#include "pmp/pmp_direct.h"
#include "pmp/pmp_tools.h"
#include "policy_text.h"
#include "scripted_relay.h"

namespace {

using PMP::server::pmp_server_session_t;

// An answer whose compressed form has about `compressed` bytes: the plain
// text and its zlib stream.
struct Answer {
    std::string plain, packed;
};
const Answer& answerOf(size_t compressed) {
    static std::map<size_t, Answer> answers;
    Answer& a = answers[compressed];
    if (!a.packed.empty()) return a;
    // Policy text deflates about 9:1; one probe fixes the ratio.
    const std::string probe = policyText(1u << 20);
    std::string packed;
    if (probe.empty() || !pmp_tools_compress_data(probe, packed)) return a;
    const double ratio = (double)probe.size() / (double)packed.size();
    a.plain = policyText((size_t)((double)compressed * ratio));
    if (!pmp_tools_compress_data(a.plain, a.packed)) a.packed.clear();
    return a;
}

// The pool's answer: the server's answer came compressed, with a Policy-Id,
// and is served as it came.
const std::string* g_answer = nullptr;
PMP::server::submit_t placeAnswer(IkeQuery&, pmp_server_session_t& s) {
    s.response.hash = "0A1B2C3D";
    s.response.compressed = true;
    s.response.body = *g_answer;
    s.reply = *g_answer;
    return PMP::server::SUBMIT_CANNED;
}

void BM_ServePiece(benchmark::State& state) {
    const Answer& answer = answerOf((size_t)state.range(0) * 1000);
    if (answer.packed.empty()) {
        state.SkipWithError("no policy text (python3 and bench/policy/gen_policy.py)");
        return;
    }
    g_answer = &answer.packed;
    PMP::server::pool_ops_t pool;
    pool.submit = placeAnswer;
    PMP::server::set_pool_ops(pool);
    void* cell = nullptr;
    {
        pmpt::RelayQuery first(PMP::OP_REQUEST, cell);
        first.received(PMP::ATTR_PMP_VERSION, pmpt::be16(3));
        (void)PMP::server::process_client_request(first, nullptr);  // the whole answer is stored now
    }
    auto* session = static_cast<pmp_server_session_t*>(cell);
    const size_t pieces = answer.packed.size() / PMP::server::PMP_RELAY_PIECE;
    size_t at = 1;
    for (auto _ : state) {
        pmpt::RelayQuery q(PMP::OP_REQUEST, cell);
        q.received(PMP::ATTR_PMP_VERSION, pmpt::be16(3))
            .received(PMP::ATTR_LSP_HASH, "0A1B2C3D")
            .received(PMP::ATTR_LSP_POSITION, pmpt::be32((uint32_t)(at * PMP::server::PMP_RELAY_PIECE)));
        (void)PMP::server::process_client_request(q, nullptr);
        benchmark::DoNotOptimize(q.sent.data());
        at = at % pieces + 1;
    }
    state.counters["session_bytes"] = (double)(sizeof(pmp_server_session_t) + session->reply.capacity() +
                                               session->response.body.capacity() + session->query.capacity());
    state.counters["answer_bytes"] = (double)answer.packed.size();
    PMP::server::server_close_session(cell, 0);
    PMP::server::set_pool_ops(PMP::server::pool_ops_t{});
}
BENCHMARK(BM_ServePiece)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

// What the relay would add per piece if it asked the server again: one
// compression of the whole answer.
void BM_CompressAnswer(benchmark::State& state) {
    const Answer& answer = answerOf((size_t)state.range(0) * 1000);
    if (answer.packed.empty()) {
        state.SkipWithError("no policy text (python3 and bench/policy/gen_policy.py)");
        return;
    }
    std::string out(compressBound(answer.plain.size()), '\0');
    for (auto _ : state) {
        uLongf n = out.size();
        if (compress2(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(answer.plain.data()),
                      answer.plain.size(), Z_DEFAULT_COMPRESSION) != Z_OK)
            state.SkipWithError("compress2 failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["answer_bytes"] = (double)answer.packed.size();
}
BENCHMARK(BM_CompressAnswer)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// A relay that answers every request at once with a short reply.
bool answerAtOnce(IkeQuery& q, void*) {
    static const uint8_t version[2] = {0, 3};
    static const char body[] = "answer";
    q.addParam(IKE_QP_CFG_ATTRIBUTES, PMP::ATTR_PMP_VERSION, version, 2);
    q.addParam(IKE_QP_CFG_ATTRIBUTES, PMP::ATTR_LSP_BODY_LAST, reinterpret_cast<const uint8_t*>(body), sizeof body - 1);
    q.done(PMP::PMP_QUERY_KIND, 0);
    return true;
}

constexpr size_t kStack = 256 * 1024;
constexpr uint8_t kPaint = 0xA5;

struct DirectRun {
    PMP::Request_t first{"first"};
    int result = -1;
    static void* body(void* self) {
        auto* run = static_cast<DirectRun*>(self);
        run->result = run->first.InitiateJkSession(4, IKE_ID_IPV4, std::string("\x7F\0\0\x01", 4),
                                                   IkeIpPort(0x7F000001, 8009), PMP::Request_t::AUTH_SIGNATURE);
        return nullptr;
    }
};

// Ten thousand requests in one direct session on a thread whose painted
// stack shows how deep the session went.
void BM_DirectSession(benchmark::State& state) {
    const int requests = (int)state.range(0);
    PMP::relay_ops_t relay;
    relay.process_client_request = answerAtOnce;
    PMP::set_relay_ops(relay);
    PMP::client_ops_t ops;
    ops.direct_start = PMP::direct::JkInitiatePmpSession;
    PMP::client::set_ops(ops);
    PMP::client::client_init();
    std::vector<uint8_t> stack(kStack);
    size_t deepest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh frame: without session parameters the requests wait
        // pending for the session the first one starts.
        PMP::client::client_finit();
        PMP::client::client_init();
        std::vector<std::unique_ptr<PMP::Request_t>> queued;
        for (int i = 1; i < requests; ++i) {
            queued.emplace_back(new PMP::Request_t("queued"));
            (void)queued.back()->SendAsync(true);
        }
        memset(stack.data(), kPaint, stack.size());
        DirectRun run;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstack(&attr, stack.data(), stack.size());
        pthread_t thread;
        state.ResumeTiming();
        pthread_create(&thread, &attr, DirectRun::body, &run);
        pthread_join(thread, nullptr);
        state.PauseTiming();
        pthread_attr_destroy(&attr);
        if (run.result != PMP::Request_t::RESULT_REPLY) state.SkipWithError("the session failed");
        // The stack grows down: the first byte still painted from the bottom
        // marks the deepest point reached.
        size_t untouched = 0;
        while (untouched < stack.size() && stack[untouched] == kPaint) ++untouched;
        deepest = std::max(deepest, stack.size() - untouched);
        state.ResumeTiming();
    }
    state.counters["peak_stack_bytes"] = (double)deepest;
    state.counters["requests_per_s"] =
        benchmark::Counter((double)requests * (double)state.iterations(), benchmark::Counter::kIsRate);
    PMP::client::client_finit();
    PMP::client::set_ops(PMP::client_ops_t());
    PMP::set_relay_ops(PMP::relay_ops_t());
}
BENCHMARK(BM_DirectSession)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
