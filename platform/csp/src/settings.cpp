// csp.ini: the stand-in's providers, version, generator and injected faults.
//
//   [csp]
//   version = 0x0400        PP_VERSION (major in bits 8..15)
//   build = 9944            PKZI of PP_VERSION_EX
//   hardware_rng = 1        PP_USE_HARDWARE_RNG is accepted
//   rng_seeded = 1          the generator starts seeded
//   seed_wrap_key = <hex>   32 bytes that key the random-state blob
//   core_limit = 0          soft core-dump limit that acquiring a context sets; -1 keeps it
//   [provider]              repeated, in enumeration order; none: the three defaults
//   name = ...
//   type = 75
//   probe = 0               1: answers PP_SELFTEST_PROBE (callers pass such a provider over)
//   [fault]                 repeated: a call that fails on purpose
//   function = CryptSetProvParam
//   param = 107             the parameter or algorithm the call names; 0 any
//   error = 170
//   count = 3               how many calls fail; -1 all
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "csp/csp_core.h"
#include "engine.h"

namespace csp {

namespace {

const ProviderInfo kDefaultProviders[] = {
    {"Kormine GOST R 34.10-2001 Cryptographic Service Provider", PROV_GOST_2001_DH, false},
    {"Kormine GOST R 34.10-2012 Cryptographic Service Provider", PROV_GOST_2012_256, false},
    {"Kormine GOST R 34.10-2012 Strong Cryptographic Service Provider", PROV_GOST_2012_512, false},
};

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

long number(const std::string& s, long def) {
    if (s.empty()) return def;
    char* end = nullptr;
    long v = strtol(s.c_str(), &end, 0);
    return end != nullptr && *end == '\0' ? v : def;
}

bool hexBytes(const std::string& s, uint8_t* out, size_t n) {
    if (s.size() != 2 * n) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned v = 0;
        if (sscanf(s.c_str() + 2 * i, "%2x", &v) != 1) return false;
        out[i] = uint8_t(v);
    }
    return true;
}

std::shared_ptr<Settings> parse(std::istream& in) {
    auto s = std::make_shared<Settings>();
    memcpy(s->seedWrap, CSP_SEED_WRAP_DEFAULT, 32);
    std::string section, line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            section = trim(line.substr(1, line.find(']') - 1));
            if (section == "provider") s->providers.emplace_back();
            if (section == "fault") s->faults.emplace_back();
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        if (section == "csp") {
            if (key == "version") s->version = DWORD(number(value, s->version));
            if (key == "build") s->build = DWORD(number(value, s->build));
            if (key == "hardware_rng") s->hardwareRng = number(value, 1) != 0;
            if (key == "rng_seeded") s->rngSeeded = number(value, 1) != 0;
            if (key == "core_limit") s->coreLimit = number(value, 0);
            if (key == "seed_wrap_key" && !hexBytes(value, s->seedWrap, 32))
                fprintf(stderr, "csp.ini: seed_wrap_key must be 64 hexadecimal digits\n");
        } else if (section == "provider" && !s->providers.empty()) {
            ProviderInfo& p = s->providers.back();
            if (key == "name") p.name = value;
            if (key == "type") p.type = DWORD(number(value, 0));
            if (key == "probe") p.answersProbe = number(value, 0) != 0;
        } else if (section == "fault" && !s->faults.empty()) {
            Fault& f = s->faults.back();
            if (key == "function") f.function = value;
            if (key == "param") f.param = DWORD(number(value, 0));
            if (key == "error") f.error = DWORD(number(value, 0));
            if (key == "count") f.count = int(number(value, 1));
        }
    }
    if (s->providers.empty()) s->providers.assign(std::begin(kDefaultProviders), std::end(kDefaultProviders));
    return s;
}

struct Loaded {
    std::mutex mutex;
    std::shared_ptr<const Settings> current;
    struct timespec mtime = {0, 0};
    off_t size = -1;
    ino_t inode = 0;
    unsigned generation = 0;
    std::vector<int> faultCounts;  // remaining failures per fault of `current`
    std::atomic<bool> anyFault{false};
};

Loaded& loaded() {
    static Loaded l;
    return l;
}

std::shared_ptr<const Settings> reload(Loaded& l) {
    const std::string path = std::string(csp_core_root()) + "csp.ini";
    struct stat st;
    const bool exists = stat(path.c_str(), &st) == 0;
    if (l.current != nullptr &&
        (exists ? (st.st_mtim.tv_sec == l.mtime.tv_sec && st.st_mtim.tv_nsec == l.mtime.tv_nsec &&
                   st.st_size == l.size && st.st_ino == l.inode)
                : l.size == -1))
        return l.current;
    std::shared_ptr<Settings> s;
    if (exists) {
        std::ifstream in(path);
        s = parse(in);
        l.mtime = st.st_mtim;
        l.size = st.st_size;
        l.inode = st.st_ino;
    } else {
        std::istringstream empty;
        s = parse(empty);
        l.size = -1;
    }
    s->generation = ++l.generation;
    l.faultCounts.clear();
    for (const Fault& f : s->faults) l.faultCounts.push_back(f.count);
    l.anyFault = !s->faults.empty();
    l.current = s;
    return s;
}

}  // namespace

std::shared_ptr<const Settings> settings() {
    Loaded& l = loaded();
    std::lock_guard<std::mutex> guard(l.mutex);
    return reload(l);
}

// Faults take effect when the settings are next read (at every context
// acquisition and enumeration), so that a call on the data path costs no
// file check.
DWORD injectedFault(const char* function, DWORD param) {
    Loaded& l = loaded();
    if (!l.anyFault) return 0;
    std::lock_guard<std::mutex> guard(l.mutex);
    const std::shared_ptr<const Settings> s = l.current;
    if (s == nullptr) return 0;
    for (size_t i = 0; i < s->faults.size(); ++i) {
        const Fault& f = s->faults[i];
        if (f.function != function || (f.param != 0 && f.param != param) || l.faultCounts[i] == 0) continue;
        if (l.faultCounts[i] > 0) --l.faultCounts[i];
        return f.error;
    }
    return 0;
}

}  // namespace csp
