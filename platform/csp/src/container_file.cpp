// container.txt, field by field.
#include "container_file.h"

#include <errno.h>
#include <stdlib.h>

#include <sstream>

#include "hexcodec.h"

namespace csp {

namespace {

std::string hex(const Bytes& b) { return hexcodec::encode(b.data(), b.size(), hexcodec::Case::Lower); }

bool number(const std::string& v, int64_t& out) {
    if (v.empty() || v.size() > 20) return false;
    char* end = nullptr;
    errno = 0;
    const long long n = strtoll(v.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0') return false;
    out = n;
    return true;
}

bool oidText(const std::string& v) {
    if (v.empty() || v.size() >= 64) return false;
    for (char ch : v) {
        if ((ch < '0' || ch > '9') && ch != '.') return false;
    }
    return true;
}

}  // namespace

std::string containerText(const Container& c) {
    std::ostringstream out;
    out << "type=" << c.type << "\n";
    if (c.hasPin) out << "pin.salt=" << hex(c.pinSalt) << "\npin.check=" << hex(c.pinCheck) << "\n";
    for (const Extension& e : c.extensions)
        out << "ext=" << (e.critical ? 1 : 0) << " " << e.oid << " " << hex(e.data) << "\n";
    for (int spec = 1; spec <= 2; ++spec) {
        const StoredKey& k = c.keys[spec];
        if (!k.present) continue;
        const std::string p = "key" + std::to_string(spec) + ".";
        out << p << "alg=" << k.alg << "\n" << p << "sign=" << k.signOid << "\n" << p << "hash=" << k.hashOid << "\n";
        out << p << "public=" << hex(k.publicKey) << "\n";
        if (c.hasPin) {
            out << p << "sealed=" << hex(k.sealed) << "\n";
        } else {
            out << p << "private=" << hex(k.privateKey) << "\n";
        }
        out << p << "exportable=" << (k.exportable ? 1 : 0) << "\n" << p << "notafter=" << k.notAfter << "\n";
        if (!k.certificate.empty()) out << p << "certificate=" << hex(k.certificate) << "\n";
    }
    return out.str();
}

int parseContainerText(const std::string& text, Container& c) {
    std::istringstream in(text);
    std::string line;
    bool typed = false;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) return -1;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        int64_t n = 0;
        if (key == "type") {
            if (!number(value, n) || n < 0 || n > 0xFFFF) return -1;
            c.type = DWORD(n);
            typed = true;
        } else if (key == "pin.salt") {
            if (!hexcodec::decode(value, c.pinSalt) || c.pinSalt.empty()) return -1;
            c.hasPin = true;
        } else if (key == "pin.check") {
            if (!hexcodec::decode(value, c.pinCheck) || c.pinCheck.size() != 32) return -1;
        } else if (key == "ext") {
            std::istringstream fields(value);
            std::string critical, oid, data;
            Extension e;
            if (!(fields >> critical >> oid) || (critical != "0" && critical != "1") || !oidText(oid)) return -1;
            fields >> data;
            if (!hexcodec::decode(data, e.data)) return -1;
            e.critical = critical == "1";
            e.oid = oid;
            c.extensions.push_back(e);
        } else if (key.size() > 5 && key.compare(0, 3, "key") == 0 && (key[3] == '1' || key[3] == '2') &&
                   key[4] == '.') {
            StoredKey& k = c.keys[key[3] - '0'];
            const std::string field = key.substr(5);
            k.present = true;
            if (field == "alg") {
                if (!number(value, n) || n < 0 || n > 0xFFFFFFFFll) return -1;
                k.alg = ALG_ID(n);
            } else if (field == "sign" || field == "hash") {
                if (!oidText(value)) return -1;
                (field == "sign" ? k.signOid : k.hashOid) = value;
            } else if (field == "public" || field == "private" || field == "sealed" || field == "certificate") {
                Bytes& target = field == "public"    ? k.publicKey
                                : field == "private" ? k.privateKey
                                : field == "sealed"  ? k.sealed
                                                     : k.certificate;
                if (!hexcodec::decode(value, target)) return -1;
            } else if (field == "exportable") {
                if (value != "0" && value != "1") return -1;
                k.exportable = value == "1";
            } else if (field == "notafter") {
                if (!number(value, n)) return -1;
                k.notAfter = n;
            }
        }
    }
    if (!typed || (c.hasPin && c.pinCheck.size() != 32)) return -1;
    // A key needs its algorithm, parameters and public part, and its private
    // part in the form the PIN setting calls for.
    for (int spec = 1; spec <= 2; ++spec) {
        StoredKey& k = c.keys[spec];
        if (!k.present) continue;
        if (k.alg == 0 || k.signOid.empty() || k.hashOid.empty() ||
            (k.publicKey.size() != 64 && k.publicKey.size() != 128))
            return -1;
        const size_t size = k.publicKey.size() / 2;
        if (c.hasPin ? (k.sealed.size() != size + 12 || !k.privateKey.empty()) : k.privateKey.size() != size) return -1;
    }
    return 0;
}

}  // namespace csp
