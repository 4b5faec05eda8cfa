// The test key file of IKE SAs (compiled only with KORMINE_KEYFILE).
#include "ike/ike_keyfile.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <mutex>

#include "hexcodec.h"
#include "prodinfo.h"
#include "secret_wipe.h"

namespace ike_keyfile {

namespace {

// tshark's names of the IKEv2 ciphers (with the key length code) and
// integrity algorithms; others are not in its table.
const char* cipher_name(uint32_t id) {
    switch (id) {
        case 0x2000318: return "3DES [RFC2451]";
        case 0x2002F10: return "AES-CBC-128 [RFC3602]";
        case 0x2002F18: return "AES-CBC-192 [RFC3602]";
        case 0x2002F20: return "AES-CBC-256 [RFC3602]";
        case 0x6A002F10: return "AES-GCM-128 with 16 octet ICV [RFC5282]";
        case 0x6A002F18: return "AES-GCM-192 with 16 octet ICV [RFC5282]";
        case 0x6A002F20: return "AES-GCM-256 with 16 octet ICV [RFC5282]";
        default: return nullptr;
    }
}
const char* integrity_name(uint32_t id) {
    switch (id) {
        case 0: return "NONE [RFC4306]";
        case 0x46001400: return "HMAC_SHA1_96 [RFC2404]";
        case 0x66005000: return "HMAC_SHA2_256_128 [RFC4868]";
        case 0xA6005100: return "HMAC_SHA2_384_192 [RFC4868]";
        case 0xC6005200: return "HMAC_SHA2_512_256 [RFC4868]";
        default: return nullptr;
    }
}

std::string hex_id(uint32_t id) {
    char text[16];
    snprintf(text, sizeof text, "0x%x", id);
    return text;
}

// A noted value tshark can take: the key's own bytes, not "-" nor a blob.
bool in_clear(const std::string* value) {
    return value != nullptr && !value->empty() && *value != "-" && value->compare(0, 5, "blob:") != 0;
}

void wipe(std::string& text) {
    if (!text.empty()) secret::wipe(&text[0], text.size());
}

}  // namespace

void append(const char* file, std::string& text) {
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    const std::string path = std::string(systemLogDir()) + file;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const ssize_t written = write(fd, text.data(), text.size());
        (void)written;  // a test build's aid: a short write only loses a line
        close(fd);
    }
    wipe(text);
}

Note::Note(unsigned version, const uint8_t spiI[8], const uint8_t spiR[8], uint32_t cipher, uint32_t integrity,
           uint32_t prf)
    : version_(version),
      spiI_(hexcodec::encode(spiI, 8, hexcodec::Case::Lower)),
      spiR_(hexcodec::encode(spiR, 8, hexcodec::Case::Lower)),
      cipher_(cipher),
      integrity_(integrity),
      prf_(prf) {}

Note::~Note() {
    for (auto& key : keys_) wipe(key.second);
}

void Note::add(const char* name, IkeCryptoHandle key, uint32_t length) {
    uint32_t n = 0;
    std::string text = "-";
    // The size first: a plug-in's wrapped form is longer than the key.
    if (cryptoExportKey(key, length, nullptr, n) == 0 && n != 0) {
        std::string bytes(n, '\0');
        if (cryptoExportKey(key, length, reinterpret_cast<uint8_t*>(&bytes[0]), n) == 0 && n <= bytes.size()) {
            text =
                (length != 0 && n != length ? "blob:" : "") + hexcodec::encode(bytes.data(), n, hexcodec::Case::Lower);
        }
        wipe(bytes);
    }
    keys_.emplace_back(name, text);
    wipe(text);
}

void Note::setLengths(unsigned iv, unsigned icv) {
    iv_ = iv;
    icv_ = icv;
}

const std::string* Note::find(const char* name) const {
    for (const auto& key : keys_) {
        if (key.first == name) return &key.second;
    }
    return nullptr;
}

std::string Note::line() const {
    std::string text = "IKEv" + std::to_string(version_) + " spi_i=" + spiI_ + " spi_r=" + spiR_ +
                       " cipher=" + hex_id(cipher_) + " integrity=" + hex_id(integrity_) + " prf=" + hex_id(prf_);
    if (version_ == 2) text += " iv=" + std::to_string(iv_) + " icv=" + std::to_string(icv_);
    for (const auto& key : keys_) text += " " + key.first + "=" + key.second;
    return text + "\n";
}

std::string Note::tsharkRow() const {
    const char* cipher = cipher_name(cipher_);
    const char* integrity = integrity_name(integrity_);
    if (version_ != 2 || cipher == nullptr || integrity == nullptr) return "";
    const char* names[4] = {"SK_ei", "SK_er", "SK_ai", "SK_ar"};
    std::string values[4];
    for (int i = 0; i < 4; ++i) {
        const std::string* value = find(names[i]);
        // A cipher key (or a noted integrity key) not in the clear: tshark
        // cannot use the row.
        if ((i < 2 || value != nullptr) && !in_clear(value)) {
            for (std::string& v : values) wipe(v);
            return "";
        }
        if (value != nullptr) values[i] = *value;
    }
    // Byte fields stand bare, names quoted.
    std::string row = spiI_ + "," + spiR_ + "," + values[0] + "," + values[1] + ",\"" + cipher + "\"," + values[2] +
                      "," + values[3] + ",\"" + integrity + "\"\n";
    for (std::string& value : values) wipe(value);
    return row;
}

void Note::write() const {
    std::string text = line();
    append("ike_sa", text);
    std::string row = tsharkRow();
    if (!row.empty()) append("ikev2_decryption_table", row);
}

}  // namespace ike_keyfile
