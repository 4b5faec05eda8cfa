// Byte helpers of the crypto tests: hex texts, random bytes, requests.
#pragma once

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "hexcodec.h"
#include "pktcore/cp_types.h"

namespace cptest {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string& s) {
    Bytes out;
    EXPECT_TRUE(hexcodec::decode(s, out)) << s;
    return out;
}

inline Bytes randomBytes(size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), (int)n);
    return b;
}

// A request for an algorithm at one level.
inline CP_ALG_INFO request(uint32_t id, uint32_t type, uint32_t mode, uint32_t keylen = 0,
                           uint32_t level = CP_FLAG_USER) {
    CP_ALG_INFO r;
    memset(&r, 0, sizeof r);
    r.Id = id;
    r.Type = type;
    r.Mode = mode;
    r.Keylen = keylen;
    r.Flags = level;
    return r;
}

// Draws n random bytes with draw in a forked child and n in this process
// after the fork; expects both draws to succeed and to differ (a source that
// keeps bytes for later must not hand the child what the parent gets).
template <typename Draw>
void expectForkedChildDrawsOtherBytes(Draw draw, size_t n = 32) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    Bytes mine(n), its(n);
    if (child == 0) {
        bool ok = draw(mine.data(), n) && write(fds[1], mine.data(), n) == (ssize_t)n;
        _exit(ok ? 0 : 1);
    }
    ASSERT_TRUE(draw(mine.data(), n));
    ASSERT_EQ(read(fds[0], its.data(), n), (ssize_t)n);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_NE(mine, its);
}

}  // namespace cptest
