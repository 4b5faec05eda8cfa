// workers.properties and uriworkermap.properties: the property syntax, the
// "worker." references and the worker settings read from them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "jk/jk_kit.h"
#include "kt/support.h"

namespace {

struct Captured {
    std::vector<std::pair<int, std::string>> lines;
};

bool capture(jk::Logger* logger, int level, size_t length, const char* line) {
    static_cast<Captured*>(const_cast<void*>(logger->user))->lines.emplace_back(level, std::string(line, length));
    return true;
}

TEST(JkProperties, SyntaxCommentsBlanksAndDuplicates) {
    Captured seen;
    jk::Logger logger{jk::kLogTrace, capture, &seen};
    jk::PropertyMap m;
    m.readText(
        "# comment\n worker.list = a, b ,,c \nworker.a.port=8010 # trailing\n\nno equals here\n"
        "worker.a.port=8011\r\n=novalue\nworker.a.host=\n",
        &logger);
    EXPECT_EQ(m.workerList(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(jk::workerPort(m, "a"), 8011);  // the later duplicate counts
    EXPECT_EQ(m.getString("worker.a.host", "x"), "");
    EXPECT_EQ(seen.lines.size(), 2u);  // the two lines without a key
    for (const auto& l : seen.lines) EXPECT_EQ(l.first, jk::kLogWarning);
}

TEST(JkProperties, WorkerSettingsAndTheirDefaults) {
    struct Case {
        const char* text;
        std::string host;
        int port;
        int pool;
    } cases[] = {
        {"", "localhost", 8009, 16},
        {"worker.w.host=10.0.0.1\nworker.w.port=9000\nworker.w.connection_pool_size=4\n", "10.0.0.1", 9000, 4},
        {"worker.w.port=0\nworker.w.connection_pool_size=-3\n", "localhost", 8009, 16},
        {"worker.w.port=70000\nworker.w.connection_pool_size=4x\n", "localhost", 8009, 16},
        {"worker.w.port=99999999999999999999\n", "localhost", 8009, 16},
    };
    for (const Case& c : cases) {
        jk::PropertyMap m;
        m.readText(c.text, nullptr);
        EXPECT_EQ(jk::workerHost(m, "w"), c.host) << c.text;
        EXPECT_EQ(jk::workerPort(m, "w"), c.port) << c.text;
        EXPECT_EQ(jk::workerPoolSize(m, "w", 16), c.pool) << c.text;
    }
}

TEST(JkProperties, ReferencesCopyWhatIsMissingAndMayChain) {
    jk::PropertyMap m;
    m.readText(
        "worker.base.host=10.0.0.9\nworker.base.port=9001\nworker.base.secret=s\n"
        "worker.mid.reference=worker.base\nworker.mid.port=9002\n"
        "worker.policy_worker.reference=worker.mid\nworker.policy_worker.connection_pool_size=3\n",
        nullptr);
    ASSERT_TRUE(m.resolveReferences(nullptr));
    EXPECT_EQ(jk::workerHost(m, "policy_worker"), "10.0.0.9");
    EXPECT_EQ(jk::workerPort(m, "policy_worker"), 9002);  // from mid, which set its own
    EXPECT_EQ(jk::workerPoolSize(m, "policy_worker", 16), 3);
    EXPECT_EQ(m.getString("worker.policy_worker.secret", ""), "s");
}

TEST(JkProperties, BrokenReferencesFail) {
    const char* cases[] = {
        "worker.a.reference=worker.a\n",
        "worker.a.reference=worker.b\nworker.b.reference=worker.a\n",
        "worker.a.reference=worker.none\n",
        "worker.a.reference=other.b\nother.b.port=1\n",
    };
    for (const char* text : cases) {
        Captured seen;
        jk::Logger logger{jk::kLogTrace, capture, &seen};
        jk::PropertyMap m;
        m.readText(text, nullptr);
        EXPECT_FALSE(m.resolveReferences(&logger)) << text;
        EXPECT_FALSE(seen.lines.empty());
    }
}

TEST(JkProperties, FilesThatCannotBeReadFail) {
    const std::string dir = kt::makeTempDir("jk");
    jk::PropertyMap m;
    EXPECT_FALSE(m.readFile(dir + "/missing.properties", nullptr));
    jk::UriMap u;
    u.setFile(dir + "/missing.properties");
    EXPECT_FALSE(u.load(nullptr));
    std::ofstream(dir + "/uriworkermap.properties") << "/distributor/*=policy_worker\n/exact=other\n";
    u.setFile(dir + "/uriworkermap.properties");
    ASSERT_TRUE(u.load(nullptr));
    EXPECT_EQ(u.map("/distributor/"), "policy_worker");
    EXPECT_EQ(u.map("/distributor/x"), "policy_worker");
    EXPECT_EQ(u.map("/exact"), "other");
    EXPECT_EQ(u.map("/exact/no"), "");
}

TEST(JkRegistry, OnlyAjp13WorkersOfTheListOpen) {
    jk::PropertyMap m;
    m.readText("worker.list=policy_worker\nworker.policy_worker.port=8111\n", nullptr);
    ASSERT_TRUE(jk::openWorkers(m, "127.0.0.1", nullptr, nullptr));
    ASSERT_NE(jk::findWorker("policy_worker"), nullptr);
    EXPECT_EQ(jk::findWorker("policy_worker")->port(), 8111);
    EXPECT_EQ(jk::findWorker("other"), nullptr);
    jk::closeWorkers();
    EXPECT_EQ(jk::findWorker("policy_worker"), nullptr);

    jk::PropertyMap none;
    EXPECT_FALSE(jk::openWorkers(none, "127.0.0.1", nullptr, nullptr));
    jk::PropertyMap lb;
    lb.readText("worker.list=w\nworker.w.type=lb\n", nullptr);
    EXPECT_FALSE(jk::openWorkers(lb, "127.0.0.1", nullptr, nullptr));
}

}  // namespace
