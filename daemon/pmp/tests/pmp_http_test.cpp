// The relay's HTTP transport: the query on the URI, the answer header lines
// and the request body callbacks on their own, then whole requests against a
// scripted Python HTTP server in a network namespace of the test's own, which
// records what it receives (method, target, headers in order, body): our
// headers and the agent's cookie, the answers that fail, the log lines, and a
// server outside the loopback network behind a veth pair.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kern_log.h"
#include "http_recorder.h"
#include "journal/log_ids.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "pmp/http_stub.h"
#include "pmp/http_stub_callbacks.h"
#include "settingstore/server.h"

namespace {

using PMP::server::jk_stub_response_t;
using pmpt::inOwnNetns;
using pmpt::kPython;
using pmpt::Recorded;
using pmpt::Recorder;

const uint32_t kAgent = 0xC0000207;  // 192.0.2.7

// ---- the query on the URI ----

TEST(HttpStubQuery, QueryGoesAfterAQuestionMarkWithoutItsLeadingAmpersand) {
    const struct {
        const char* query;
        const char* uri;
    } cases[] = {
        {"&hash=ab12&agent=x", "http://127.0.0.1:3118/distributor/?hash=ab12&agent=x"},
        {"", "http://127.0.0.1:3118/distributor/"},
        {"code=5", "http://127.0.0.1:3118/distributor/?code=5"},
        {"&", "http://127.0.0.1:3118/distributor/?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        std::string uri = "http://127.0.0.1:3118/distributor/";
        http_stub_append_query_uri_(uri, c.query);
        EXPECT_EQ(c.uri, uri);
    }
}

// ---- the callbacks on their own ----

size_t feedHeader(const std::string& line, jk_stub_response_t& response) {
    std::string copy = line;
    return http_recv_headers_callback_(&copy[0], 1, copy.size(), &response);
}

TEST(HttpStubHeaders, AnswerHeaderLinesFillTheResponse) {
    const struct {
        const char* line;
        const char* cookie;
        const char* hash;
        bool compressed;
        std::vector<std::string> headers;
    } cases[] = {
        {"Set-Cookie: JSESSIONID=abc; Path=/\r\n", "abc", "", false, {}},
        {"Set-Cookie: JSESSIONID=abc\r\n", "abc", "", false, {}},
        {"set-cookie:other=1; JSESSIONID=xyz;\n", "xyz", "", false, {}},
        {"Set-Cookie: other=1\r\n", "", "", false, {}},
        {"Policy-Id: 0A1B\r\n", "", "0A1B", false, {}},
        {"POLICY-ID:0A1B\r\n", "", "0A1B", false, {}},
        {"Content-Encoding: COMPRESS\r\n", "", "", true, {}},
        {"Content-Encoding: gzip\r\n", "", "", false, {}},
        {"Content-Encoding: compress, gzip\r\n", "", "", false, {}},
        {"pmp_cmd: restart\r\n", "", "", false, {"pmp_cmd=restart"}},
        {"PMP-Timeout:  30\r\n", "", "", false, {"PMP-Timeout=30"}},
        {"update_uri: a b\r\n", "", "", false, {"update_uri=a b"}},
        {"Update_Cmd: 7\r\n", "", "", false, {"update_cmd=7"}},
        {"pmp-x\r\n", "", "", false, {}},
        {"X-Other: 1\r\n", "", "", false, {}},
        {"HTTP/1.1 200 OK\r\n", "", "", false, {}},
        {"\r\n", "", "", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        jk_stub_response_t response;
        EXPECT_EQ(strlen(c.line), feedHeader(c.line, response));
        EXPECT_EQ(c.cookie, response.cookie);
        EXPECT_EQ(c.hash, response.hash);
        EXPECT_EQ(c.compressed, response.compressed);
        EXPECT_EQ(c.headers, response.headers);
        EXPECT_TRUE(response.body.empty());
    }
}

TEST(HttpStubHeaders, ContentLengthSetsRoomAsideOnlyForASizeInRange) {
    const struct {
        const char* line;
        bool reserved;
    } cases[] = {
        {"Content-Length: 100000\r\n", true},
        {"content-length:8388607\r\n", true},
        {"Content-Length: 8388608\r\n", false},
        {"Content-Length: 0\r\n", false},
        {"Content-Length: 100000 \r\n", false},
        {"Content-Length: -5\r\n", false},
        {"Content-Length: 99999999999999999999999\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        jk_stub_response_t response;
        feedHeader(c.line, response);
        EXPECT_EQ(c.reserved, response.body.capacity() >= 100000) << response.body.capacity();
    }
}

TEST(HttpStubBody, BodyChunksAreKeptWholeAndTheRequestBodyIsReadInPieces) {
    jk_stub_response_t response;
    std::string a("ab\0c", 4), b(3000, '\xff');
    EXPECT_EQ(4u, http_recv_data_callback_(&a[0], 1, a.size(), &response));
    EXPECT_EQ(3000u, http_recv_data_callback_(&b[0], 1000, 3, &response));
    EXPECT_EQ(a + b, response.body);

    const std::string body = "0123456789";
    http_post_cursor_t cursor{body.data(), body.data() + body.size()};
    char buffer[16];
    EXPECT_EQ(4u, http_post_data_callback_(buffer, 1, 4, &cursor));
    EXPECT_EQ("0123", std::string(buffer, 4));
    EXPECT_EQ(6u, http_post_data_callback_(buffer, 2, 8, &cursor));
    EXPECT_EQ("456789", std::string(buffer, 6));
    EXPECT_EQ(0u, http_post_data_callback_(buffer, 1, 16, &cursor));
}

// ---- whole requests against the scripted server ----

class HttpStubServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kt::isRoot()) GTEST_SKIP() << "needs root for a network namespace of its own";
        if (!kt::haveProgram("ip")) GTEST_SKIP() << "needs ip (iproute2)";
        if (!kt::fileExists(kPython)) GTEST_SKIP() << "needs " << kPython;
        ASSERT_TRUE(http_stub_init());
        LPARAMS::server.JK.HTTP_TIMEOUT.setValue(60);
        LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(false);
    }
    void TearDown() override {
        http_stub_finit();
        LPARAMS::server.JK.HTTP_TIMEOUT.setValue(60);
        LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(false);
    }

    static bool request(const std::string& uri, const char* cookie, bool compressed, const std::string& body,
                        jk_stub_response_t& response, const std::string& clientId = "IP4:192.0.2.7") {
        return http_stub_request_client_lsp(uri, kAgent, clientId, cookie, cookie ? strlen(cookie) : 0, compressed,
                                            body, response, no_log_ident());
    }
    kt45::KernLog log_;
};

std::string binary(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 256);
    return s;
}

TEST_F(HttpStubServer, RequestsCarryTheQueryTheBodyAndOurHeadersOnAReusedHandle) {
    const std::vector<std::string> ours = {"Accept-Encoding", "pmp-client-id", "X-Forwarded-For"};
    const struct {
        const char* name;
        const char* query;
        std::string body;
        bool compressed;
        const char* cookie;
        std::string clientId;
        const char* target;
        std::vector<std::string> order;
        std::string cookieHeader;  // "-": none
        std::string clientHeader;
    } cases[] = {
        {"version 4 with a cookie, no body", "&hash=ab12&agent=x", "", true, "s1", "IP4:192.0.2.7",
         "/distributor/?hash=ab12&agent=x", ours, "JSESSIONID=s1", "IP4:192.0.2.7"},
        {"a body, no cookie",
         "",
         binary(20000),
         false,
         nullptr,
         "IP4:192.0.2.7",
         "/distributor/",
         {"pmp-client-id", "X-Forwarded-For"},
         "-",
         "IP4:192.0.2.7"},
        {"plain GET after a body",
         "&code=5",
         "",
         false,
         "s2",
         "EAP@FQDN:a",
         "/distributor/?code=5",
         {"pmp-client-id", "X-Forwarded-For"},
         "JSESSIONID=s2",
         "EAP@FQDN:a"},
        {"cookie with ';' is absent", "", "", true, "s3;x=1", "id", "/distributor/", ours, "-", "id"},
        {"cookie with a space is absent",
         "",
         "",
         false,
         "s 4",
         "id",
         "/distributor/",
         {"pmp-client-id", "X-Forwarded-For"},
         "-",
         "id"},
        {"empty cookie is absent",
         "",
         "x",
         false,
         "",
         "id",
         "/distributor/",
         {"pmp-client-id", "X-Forwarded-For"},
         "-",
         "id"},
        {"control bytes of the client id",
         "",
         "",
         false,
         nullptr,
         std::string("a\r\nX-Injected: 1\x7f\t", 18),
         "/distributor/",
         {"pmp-client-id", "X-Forwarded-For"},
         "-",
         "a%0D%0AX-Injected: 1%7F%09"},
    };
    inOwnNetns([&] {
        Recorder server;
        ASSERT_TRUE(server.running()) << server.log();
        size_t seen = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::string uri = server.uri();
            http_stub_append_query_uri_(uri, c.query);
            jk_stub_response_t response;
            ASSERT_TRUE(request(uri, c.cookie, c.compressed, c.body, response, c.clientId));
            const std::vector<Recorded> got = server.requests();
            ASSERT_EQ(++seen, got.size());
            const Recorded& r = got.back();
            EXPECT_EQ("GET", r.method);
            EXPECT_EQ(c.target, r.target);
            EXPECT_EQ(c.body, r.body);
            EXPECT_EQ(c.body.empty() ? "-" : std::to_string(c.body.size()), r.header("Content-Length"));
            EXPECT_EQ(c.order, r.namesAmong(ours));
            EXPECT_EQ(c.compressed ? "compress" : "-", r.header("Accept-Encoding"));
            EXPECT_EQ(c.clientHeader, r.header("pmp-client-id"));
            EXPECT_EQ("192.0.2.7", r.header("X-Forwarded-For"));
            EXPECT_EQ(c.cookieHeader, r.header("Cookie"));
            EXPECT_EQ("-", r.header("X-Injected"));
        }
    });
    // A loopback server is not warned about.
    EXPECT_TRUE(log_.textsOf(LOG_MSG_JK_WARN).empty());
}

TEST_F(HttpStubServer, AnswerHeadersAndBodyFillTheResponseAndTheLogNeverHoldsTheCookie) {
    // ("pmp-x" without ':' is left to the callback's own test: libcurl itself
    // refuses an answer with such a line.)
    const std::string body = binary(3000);
    inOwnNetns([&] {
        Recorder server;
        ASSERT_TRUE(server.running()) << server.log();
        server.answer(200,
                      {"Set-Cookie: JSESSIONID=abc; Path=/", "Policy-Id: 0A1B", "Content-Encoding: compress",
                       "pmp_cmd: restart", "update_uri: a b", "X-Other: 1"},
                      body);
        for (bool verbose : {false, true}) {
            SCOPED_TRACE(verbose ? "verbose" : "quiet");
            LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(verbose);
            log_.take();
            jk_stub_response_t response;
            ASSERT_TRUE(request(server.uri(), "abc", true, "secret-body", response));
            EXPECT_EQ("abc", response.cookie);
            EXPECT_EQ("0A1B", response.hash);
            EXPECT_TRUE(response.compressed);
            EXPECT_EQ((std::vector<std::string>{"pmp_cmd=restart", "update_uri=a b"}), response.headers);
            EXPECT_EQ(body, response.body);  // not decoded
            const std::vector<kt45::Logged> logged = log_.take();
            ASSERT_EQ(1u, logged.size());
            EXPECT_EQ(LOG_MSG_PMP_HTTP_RESPONCE_RECEIVED_DATA, logged[0].id);
            const std::string& text = logged[0].text;
            const std::string detail = verbose ? " , Policy-Id: 0A1B, pmp_cmd=restart, update_uri=a b" : " ";
            EXPECT_NE(std::string::npos, text.find("data size: 3000, URL: " + server.uri() + detail)) << text;
            EXPECT_EQ(std::string::npos, text.find("abc")) << text;
            EXPECT_EQ(std::string::npos, text.find("secret-body")) << text;
        }
        // An answer that is not compressed: the detail says the relay compresses it.
        server.answer(200, {"Policy-Id: 0A1B"}, "<xml/>");
        jk_stub_response_t response;
        ASSERT_TRUE(request(server.uri(), nullptr, false, "", response));
        const std::vector<std::string> texts = log_.textsOf(LOG_MSG_PMP_HTTP_RESPONCE_RECEIVED_DATA);
        ASSERT_EQ(1u, texts.size());
        EXPECT_NE(std::string::npos, texts[0].find(", Policy-Id: 0A1B, compress")) << texts[0];
    });
}

TEST_F(HttpStubServer, ParallelRequestsEachKeepTheirOwnCookieClientIdAndBody) {
    constexpr int kThreads = 8, kEach = 6;
    inOwnNetns([&] {
        Recorder server;
        ASSERT_TRUE(server.running()) << server.log();
        server.answer(200, {"Policy-Id: 0A1B"}, "ok");
        std::vector<std::thread> workers;
        std::atomic<int> failed{0};
        for (int t = 0; t < kThreads; ++t)
            workers.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    // Every other request of a thread has no cookie and no body,
                    // so a handle that kept another request's state shows.
                    const bool with = (i + t) % 2 == 0;
                    const std::string cookie = "c" + std::to_string(t), id = "id" + std::to_string(t);
                    jk_stub_response_t response;
                    if (!request(server.uri(), with ? cookie.c_str() : nullptr, false, with ? id : "", response, id) ||
                        response.body != "ok")
                        ++failed;
                }
            });
        for (auto& w : workers) w.join();
        EXPECT_EQ(0, failed.load());
        const std::vector<Recorded> got = server.requests();
        ASSERT_EQ(size_t(kThreads * kEach), got.size());
        for (const Recorded& r : got) {
            const std::string id = r.header("pmp-client-id");
            ASSERT_EQ(0u, id.rfind("id", 0)) << id;
            const std::string n = id.substr(2);
            if (r.body.empty()) {
                EXPECT_EQ("-", r.header("Cookie")) << id;
            } else {
                EXPECT_EQ(id, r.body);
                EXPECT_EQ("JSESSIONID=c" + n, r.header("Cookie")) << id;
            }
        }
    });
}

TEST_F(HttpStubServer, FailedAnswersFailTheRequestAndRedirectionsAreNotFollowed) {
    const struct {
        const char* name;
        int status;
        std::vector<std::string> lines;
        double delay;
        const char* scheme;
        bool ok;
        size_t requests;  // what the server saw
        unsigned code;    // libcurl's result in message 359, 0: no failure
    } cases[] = {
        {"500", 500, {"Policy-Id: 0A1B"}, 0, "http", false, 1, 22},
        {"404", 404, {}, 0, "http", false, 1, 22},
        {"302 not followed", 302, {"Location: /elsewhere/"}, 0, "http", true, 1, 0},
        {"slower than HTTP_TIMEOUT", 200, {}, 20, "http", false, 1, 28},
        {"https", 200, {}, 0, "https", false, 0, 1},
    };
    LPARAMS::server.JK.HTTP_TIMEOUT.setValue(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        inOwnNetns([&] {
            Recorder server;
            ASSERT_TRUE(server.running()) << server.log();
            server.answer(c.status, c.lines, "answer-body", c.delay);
            log_.take();
            jk_stub_response_t response;
            const std::string uri = server.uri(c.scheme);
            EXPECT_EQ(c.ok, request(uri, "secretcookie", false, "secret-body", response));
            EXPECT_EQ(c.requests, server.requests().size());
            if (c.ok) {
                EXPECT_EQ("answer-body", response.body);
            }
            const std::vector<std::string> failed = log_.textsOf(LOG_MSG_PMP_HTTP_ERROR_URL);
            if (!c.code) {
                EXPECT_TRUE(failed.empty());
            } else {
                ASSERT_EQ(1u, failed.size());
                const std::string& text = failed[0];
                EXPECT_NE(std::string::npos, text.find("(" + std::to_string(c.code) + "). URL: " + uri)) << text;
                EXPECT_EQ(std::string::npos, text.find("secretcookie")) << text;
                EXPECT_EQ(std::string::npos, text.find("secret-body")) << text;
            }
            // The handles go with the namespace's connections.
            http_stub_finit();
        });
    }
}

TEST_F(HttpStubServer, ServerOutsideTheLoopbackIsReachedAndWarnedAboutOncePerStart) {
    const std::string ns = "pmphttp-" + std::to_string(getpid()) + "-srv";
    struct Cleanup {
        std::string ns;
        ~Cleanup() { kt::shell("ip netns del " + ns + " 2>/dev/null"); }
    } cleanup{ns};
    inOwnNetns([&] {
        const kt::CommandResult r =
            kt::shell("( ip netns add " + ns + " && ip link add pmphttp0 type veth peer name pmphttp1 netns " + ns +
                      " && ip addr add 192.0.2.1/24 dev pmphttp0 && ip link set pmphttp0 up && ip -n " + ns +
                      " addr add 192.0.2.2/24 dev pmphttp1 && ip -n " + ns + " link set pmphttp1 up && ip -n " + ns +
                      " link set lo up ) 2>&1");
        ASSERT_EQ(0, r.status) << r.output;
        Recorder server({"ip", "netns", "exec", ns}, "192.0.2.2");
        ASSERT_TRUE(server.running()) << server.log();
        const std::string where = "192.0.2.2 port " + std::to_string(server.port());
        for (int start = 0; start < 2; ++start) {
            SCOPED_TRACE(start);
            for (int i = 0; i < 2; ++i) {
                jk_stub_response_t response;
                EXPECT_TRUE(request(server.uri(), nullptr, false, "", response));
            }
            const std::vector<std::string> warned = log_.textsOf(LOG_MSG_JK_WARN);
            ASSERT_EQ(1u, warned.size());
            EXPECT_NE(std::string::npos, warned[0].find(where)) << warned[0];
            EXPECT_NE(std::string::npos, warned[0].find("without TLS")) << warned[0];
            http_stub_finit();
            ASSERT_TRUE(http_stub_init());
        }
        EXPECT_EQ(4u, server.requests().size());
    });
}

// A name is loopback only when every address it resolves to is: the names
// come from the hosts file of a namespace of the test's own, which
// `ip netns exec` puts in place for the inner run of this binary.
const char kNamesInner[] = "PMPHTTP_NAMES_INNER";

TEST(HttpStubNames, NameIsLoopbackOnlyWhenEveryAddressIs) {
    KT_REQUIRE_ROOT();
    KT_REQUIRE_PROGRAM("ip");
    if (std::getenv(kNamesInner) != nullptr) GTEST_SKIP() << "the inner run";
    const std::string ns = "pmphttp-" + std::to_string(getpid()) + "-names";
    const std::string etc = "/etc/netns/" + ns;
    struct Cleanup {
        std::string ns, etc;
        ~Cleanup() { kt::shell("ip netns del " + ns + " 2>/dev/null; rm -rf '" + etc + "'"); }
    } cleanup{ns, etc};
    ASSERT_EQ(0, kt::shell("ip netns add " + ns + " && ip -n " + ns + " link set lo up").status);
    ASSERT_EQ(0, kt::shell("mkdir -p '" + etc + "'").status);
    kt::writeFile(etc + "/hosts", "127.0.0.1 loop.test\n::1 loop.test\n127.0.0.1 mixed.test\n192.0.2.2 mixed.test\n");
    const kt::CommandResult inner = kt::runWithEnv(
        {std::string(kNamesInner) + "=1"}, {"ip", "netns", "exec", ns, "/proc/" + std::to_string(getpid()) + "/exe",
                                            "--gtest_filter=HttpStubNamesInner.*"});
    EXPECT_EQ(0, inner.status) << inner.output;
    EXPECT_NE(std::string::npos, inner.output.find("[  PASSED  ] 1 test")) << inner.output;
}

TEST(HttpStubNamesInner, WarnsOfAMixedNameOnly) {
    if (std::getenv(kNamesInner) == nullptr) GTEST_SKIP() << "run by HttpStubNames in a namespace of its own";
    kt45::KernLog log;
    ASSERT_TRUE(http_stub_init());
    LPARAMS::server.JK.HTTP_TIMEOUT.setValue(5);
    // Nothing listens: the requests fail, the warning is decided before.
    // "localhost" is not in the namespace's hosts file: libcurl takes it to
    // the loopback on its own.
    for (const char* host : {"loop.test", "localhost", "a.LocalHost", "mixed.test", "mixed.test"}) {
        jk_stub_response_t response;
        EXPECT_FALSE(http_stub_request_client_lsp(std::string("http://") + host + ":3118/distributor/", kAgent, "id",
                                                  nullptr, 0, false, "", response, no_log_ident()));
    }
    const std::vector<std::string> warned = log.textsOf(LOG_MSG_JK_WARN);
    ASSERT_EQ(1u, warned.size());
    EXPECT_NE(std::string::npos, warned[0].find("mixed.test port 3118")) << warned[0];
    http_stub_finit();
    LPARAMS::server.JK.HTTP_TIMEOUT.setValue(60);
}

}  // namespace
