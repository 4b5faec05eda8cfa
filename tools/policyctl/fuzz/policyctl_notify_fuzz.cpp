// Arbitrary module-25 notifications to the tool's three handlers, with the
// keys "typed" fed from the input through a pipe as standard input (no
// terminal, so no prompt blocks). Input: one byte choosing the notification
// (0, 1 or 2), a u16 count of typed bytes, the typed bytes, the payload.
// A short payload may only end in a stream error; a PIN answer must carry a
// line the user typed, never more, and the save flag only for a user PIN
// and a key that says yes.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "cmdlink/stream.h"
#include "policyctl/pin_prompt.h"

namespace {

const size_t kMaxTyped = 4096;  // below a pipe's capacity: the write never blocks
const size_t kPinMax = 1023;
const char kCtrlC = 3;

// Ctrl-C at a prompt ends the program by design; the fuzzer types no such key.
std::string typedKeys(const uint8_t* data, size_t size) {
    std::string keys(reinterpret_cast<const char*>(data), size);
    std::replace(keys.begin(), keys.end(), kCtrlC, 'x');
    return keys;
}

// Standard input becomes a pipe holding the keys, then its end.
bool feedStdin(const std::string& keys) {
    int ends[2];
    if (pipe(ends) != 0) return false;
    const bool written = write(ends[1], keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
    close(ends[1]);
    const bool moved = dup2(ends[0], STDIN_FILENO) == STDIN_FILENO;
    close(ends[0]);
    return written && moved;
}

// True when pin is made of the bytes of the first typed line, in order (the
// line with its erased characters is the most it can hold).
bool fromFirstLine(const std::string& keys, const std::string& pin) {
    const size_t end = keys.find_first_of("\r\n");
    if (end == std::string::npos || pin.size() > kPinMax) return false;
    size_t at = 0;
    for (char c : pin) {
        if (c == '\b' || c == '\x7f') return false;
        at = keys.find(c, at);
        if (at == std::string::npos || at >= end) return false;
        ++at;
    }
    return true;
}

void checkPinAnswer(const std::string& payload, const std::string& keys, const std::string& answer) {
    if (answer.empty()) __builtin_trap();
    if (answer[0] == 0) {
        if (answer.size() != 1) __builtin_trap();
        return;
    }
    if (answer[0] != 1) __builtin_trap();
    PKCS11::TokenInfo token;
    bool so = false;
    CommandStreamIn request(payload);
    request >> token >> so;  // the handler read the same fields without an error
    CommandStreamIn reply(answer);
    uint8_t flag, save;
    std::string pin;
    reply >> flag >> pin >> save;
    if (reply.remaining() != 0 || save > 1) __builtin_trap();
    if (!fromFirstLine(keys, pin)) __builtin_trap();
    if (save == 1) {
        if (so) __builtin_trap();
        const std::string rest = keys.substr(keys.find_first_of("\r\n") + 1);
        if (rest.find_first_of("\r\nyY") == std::string::npos) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The prompts' text goes nowhere; the fuzzer reports on stderr.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        (void)dup2(null, STDOUT_FILENO);
        close(null);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static POLCTLTokenLoginner loginner;
    static POLCTLUnhandledNotificationHandler unhandled;
    if (size < 3) return 0;
    const NotificationIdType id = static_cast<NotificationIdType>(data[0] % 3);
    const size_t typed = std::min<size_t>({static_cast<size_t>(data[1] | data[2] << 8), size - 3, kMaxTyped});
    const std::string keys = typedKeys(data + 3, typed);
    const std::string payload(reinterpret_cast<const char*>(data + 3 + typed), size - 3 - typed);
    if (!feedStdin(keys)) return 0;

    std::string answer;
    bool handled = false;
    try {
        CommandStreamIn in(payload);
        CommandStreamOut out(answer);
        handled = VpnNotificationsDispatcher::Default().handleNotification(id, in, out);
    } catch (const CommandStreamError&) {
        return 0;  // what the listener answers as a refusal
    }
    if (!handled) __builtin_trap();  // every handler reports that it handled the notification
    if (id == NOTIFY_PIN_REQUEST)
        checkPinAnswer(payload, keys, answer);
    else if (!answer.empty())
        __builtin_trap();
    fflush(stdout);
    return 0;
}
