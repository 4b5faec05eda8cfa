// The certificate manager in the running daemon: the "certificates manager"
// stage starts and stops it around the token listener, its first reload
// reads the token the providers file names, and bridge module 8 answers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "cmdlink/stream.h"
#include "kt/support.h"
#include "pkivault/cert_bridge.h"
#include "pkivault/cert_records.h"
#include "sandbox.h"
#include "tokenhub_records.h"

namespace {

const char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";

TEST(CertificateManagerInTheDaemon, StageStoreAndModule8) {
    KT_REQUIRE_ROOT();
    KT_REQUIRE_PROGRAM("softhsm2-util");
    KT_REQUIRE_PROGRAM("pkcs11-tool");
    KT_REQUIRE_PROGRAM("openssl");
    if (!kt::fileExists(kSoftHsm)) GTEST_SKIP() << "needs softhsm2";
    dt::Product product;
    dt::Sandbox sandbox;
    dt::ModuleHost host;
    ASSERT_TRUE(host.ready());
    // A token holding one certificate object, as the daemon finds it at start.
    const std::string hsm = kt::makeTempDir("softhsm");
    const std::string conf = hsm + "/softhsm2.conf";
    kt::writeFile(conf, "directories.tokendir = " + hsm + "\nobjectstore.backend = file\nlog.level = ERROR\n");
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    ASSERT_EQ(
        0, kt::run({"softhsm2-util", "--init-token", "--free", "--label", "Certs", "--so-pin", "5678", "--pin", "1234"})
               .status);
    ASSERT_EQ(0, kt::shell("cd '" + hsm +
                           "' && openssl req -x509 -newkey rsa:1024 -nodes -keyout k.pem -subj "
                           "/CN=peer.example -addext basicConstraints=CA:FALSE -days 30 -outform DER -out c.der "
                           ">/dev/null 2>&1 && pkcs11-tool --module " +
                           kSoftHsm + " --login --pin 1234 --write-object c.der --type cert --id 01 >/dev/null 2>&1")
                     .status);
    kt::writeFile(product.etc + "pkcs11_providers.cfg",
                  "[PROVIDER]\nname=SoftHSM\npath=" + std::string(kSoftHsm) + "\n\n");

    {
        dt::Daemon daemon(product, &sandbox, {"-f"}, 022, {{"SOFTHSM2_CONF", conf}});
        ASSERT_TRUE(daemon.waitRunning()) << daemon.stderrText();
        // Module 8 lists the token's certificate: the reload after the token
        // listener loaded the providers found it.
        std::string payload, reply;
        CommandStreamOut(payload) << uint32_t(CM::CertListOther);
        ASSERT_EQ(0, dt::rootCall(8, CM::CertCmdEnumCertificates, payload, &reply));
        EXPECT_NE(reply.find("CN=peer.example"), std::string::npos);
        // The CRL listing: no token CRL, no downloaded one.
        ASSERT_EQ(0, dt::rootCall(8, CM::CertCmdEnumCRLs, "", &reply));
        EXPECT_EQ(reply, std::string(4, '\0'));
        EXPECT_EQ(0, daemon.stop());
    }
    const std::string log = product.startLog();
    const size_t started = log.find("] initializing module certificates manager");
    ASSERT_NE(started, std::string::npos) << log;
    EXPECT_NE(log.find("done", started), std::string::npos);
    EXPECT_NE(log.find("] finalizing module certificates manager", started), std::string::npos) << log;
}

}  // namespace
