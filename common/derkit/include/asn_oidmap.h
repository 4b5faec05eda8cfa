// DER primitives shared by every reader and writer of the system: the TLV
// header reader, small INTEGERs, the DER builder, the OID codec between dotted
// text and content octets, and the OID maps that name attributes and algorithms.
//
// Everything works on caller-owned memory; nothing throws (but memory
// exhaustion) and nothing logs. Readers return null, 0 or false.
#pragma once

#include <stdint.h>
#include <string.h>

#include <list>
#include <new>
#include <set>
#include <string>

#define DERKIT_API __attribute__((visibility("default")))

// A view of DER bytes it does not own.
struct blob_t {
    uint32_t length = 0;
    const uint8_t* data = nullptr;
};

// A constant byte range (pointer, then count): OID content octets or a
// complete DER element; the empty record (null, 0) stands for none.
struct asn_const_bytes_t {
    const uint8_t* data;
    uint32_t size;
};

// One DER identifier octet (class, constructed bit, tag number below 31).
struct asn_tag_t {
    enum Type : uint8_t {
        ANY = 0x00,  // accepts any tag when reading
        INTEGER = 0x02,
        BIT_STRING = 0x03,
        OCTET_STRING = 0x04,
        NULL_ = 0x05,
        OBJECT_IDENTIFIER = 0x06,
        UTF8String = 0x0C,
        NumericString = 0x12,
        PrintableString = 0x13,
        TeletexString = 0x14,
        IA5String = 0x16,
        UniversalString = 0x1C,
        BMPString = 0x1E,
        SEQUENCE = 0x30,
        SET = 0x31,
        CONTEXT_0 = 0xA0,
        CONTEXT_1 = 0xA1,
        CONTEXT_2 = 0xA2,
        CONTEXT_3 = 0xA3,
    };
};

// Reads one TLV header of the given type (0: any) from `avail` bytes. Returns
// the first content byte and stores the content length, or null when the
// header is malformed, indefinite, wider than four length octets, of another
// tag, or when the content does not lie within the bytes available.
DERKIT_API const uint8_t* asn1_read_tag(uint8_t type, const void* data, uint32_t avail, uint32_t* content_len);

// Decodes the content of a non-negative INTEGER that fits 32 bits and does not
// exceed `max`; false, leaving `value` as it was, otherwise. Empty content is
// no INTEGER (DER needs one content octet) and fails too.
DERKIT_API bool asn_read_INTEGER(const void* content, uint32_t len, uint32_t& value, uint32_t max);

// Appends the content octets (no tag, no length) of the DER INTEGER of `value`.
DERKIT_API void asn_write_INTEGER(uint32_t value, std::string& out);

// True when the blob holds exactly the N content octets of `oid`.
template <uint32_t N>
inline bool asn_oid_equal_(const blob_t& blob, const uint8_t (&oid)[N]) {
    return blob.length == N && blob.data != nullptr && memcmp(blob.data, oid, N) == 0;
}

// Dotted text [begin, end) to OID content octets in `buf`; returns their
// number, 0 when the text is no valid OID or its encoding passes 506 bytes.
DERKIT_API uint32_t oid_str_to_asn_(const char* begin, const char* end, uint8_t (&buf)[512]);

// Appends the dotted text of OID content octets [begin, end); false when they
// are malformed (the text may then hold part of the result).
DERKIT_API bool oid_asn_to_str_(const uint8_t* begin, const uint8_t* end, std::string& out);

// A DER builder for one TLV whose content is assembled piece by piece. The
// header is kept right-aligned in front of the content, so the encoding is one
// contiguous range. N sizes the inline storage for the usual content.
template <uint32_t N>
class asn_tag_t_ {
public:
    explicit asn_tag_t_(uint8_t tag) : tag_(tag), buffer_(inline_) { write_header(); }
    ~asn_tag_t_() {
        if (buffer_ != inline_) delete[] buffer_;
    }
    asn_tag_t_(const asn_tag_t_&) = delete;
    asn_tag_t_& operator=(const asn_tag_t_&) = delete;

    // Appends raw content bytes.
    void append(const void* bytes, uint32_t len) {
        if (len == 0) return;
        reserve(len);
        memcpy(buffer_ + kHeaderRoom + content_len_, bytes, len);
        content_len_ += len;
        write_header();
    }
    void append(const std::string& bytes) { append(bytes.data(), static_cast<uint32_t>(bytes.size())); }
    // Appends the complete encoding of another builder as a child TLV.
    template <uint32_t M>
    void append(const asn_tag_t_<M>& child) {
        append(child.data(), child.size());
    }

    uint8_t tag() const { return tag_; }
    // The complete encoding, header then content.
    const uint8_t* data() const { return buffer_ + kHeaderRoom - (encoded_len_ - content_len_); }
    uint32_t size() const { return encoded_len_; }
    const uint8_t* content() const { return buffer_ + kHeaderRoom; }
    uint32_t content_size() const { return content_len_; }

    void assign_to(std::string& out) const { out.assign(reinterpret_cast<const char*>(data()), size()); }
    void append_to(std::string& out) const { out.append(reinterpret_cast<const char*>(data()), size()); }

private:
    // Tag plus a length of up to four octets (0x84 form).
    static constexpr uint32_t kHeaderRoom = 6;

    void reserve(uint32_t len) {
        uint64_t need = uint64_t(content_len_) + len + kHeaderRoom;
        if (need <= capacity_) return;
        // Lengths beyond four octets cannot be encoded.
        if (need + 16 > 0xFFFFFFFFull) throw std::bad_alloc();
        uint32_t size = static_cast<uint32_t>(need + 16);
        uint8_t* block = new uint8_t[size]();
        memcpy(block, buffer_, kHeaderRoom + content_len_);
        if (buffer_ != inline_) delete[] buffer_;
        buffer_ = block;
        capacity_ = size;
    }

    void write_header() {
        uint8_t* end = buffer_ + kHeaderRoom;
        if (content_len_ < 128) {
            end[-1] = static_cast<uint8_t>(content_len_);
            end[-2] = tag_;
            encoded_len_ = content_len_ + 2;
            return;
        }
        uint32_t n = 0;
        for (uint32_t v = content_len_; v != 0; v >>= 8) ++n;
        for (uint32_t i = 0; i < n; ++i) end[-1 - int(i)] = static_cast<uint8_t>(content_len_ >> (8 * i));
        end[-1 - int(n)] = static_cast<uint8_t>(0x80 + n);
        end[-2 - int(n)] = tag_;
        encoded_len_ = content_len_ + 2 + n;
    }

    uint8_t tag_;
    uint32_t encoded_len_ = 2;
    uint8_t* buffer_;
    uint32_t capacity_ = N;
    uint32_t content_len_ = 0;
    uint8_t inline_[N + kHeaderRoom] = {};
};

// One entry of an OID map; the four strings live in one heap block owned by
// the map (DER bytes, dotted text, NUL, short name, NUL, long name, NUL).
struct OIDdescr_t {
    const uint8_t* oid_asn;
    uint32_t oid_asn_size;
    const char* oid_str;
    uint32_t oid_str_size;
    const char* oid_sn;  // upper case
    uint32_t oid_sn_size;
    const char* oid_ln;
    uint32_t oid_ln_size;
};

// An OID map: the entries in parsing order and three indexes with unique keys
// (the first entry of a key is the one found). Keys compare by size first.
struct DERKIT_API OIDmaps_t {
    struct by_asn {
        bool operator()(const OIDdescr_t* a, const OIDdescr_t* b) const;
    };
    struct by_str {
        bool operator()(const OIDdescr_t* a, const OIDdescr_t* b) const;
    };
    struct by_sn {  // case-insensitive
        bool operator()(const OIDdescr_t* a, const OIDdescr_t* b) const;
    };

    OIDmaps_t() = default;
    OIDmaps_t(const OIDmaps_t&) = delete;
    OIDmaps_t& operator=(const OIDmaps_t&) = delete;
    virtual ~OIDmaps_t();

    static void release_oid_(OIDdescr_t& entry);

    std::list<OIDdescr_t> entries;
    std::set<const OIDdescr_t*, by_asn> asn_index;
    std::set<const OIDdescr_t*, by_str> str_index;
    std::set<const OIDdescr_t*, by_sn> sn_index;
};

// The built-in map.
struct DERKIT_API default_oid_map_t : OIDmaps_t {
    default_oid_map_t();
};
// The built-in map extended by the OID map file.
struct DERKIT_API default_file_oid_map_t : default_oid_map_t {
    explicit default_file_oid_map_t(const char* path);
};

// Null means "no map": naming functions then write dotted OIDs.
typedef OIDmaps_t* oid_map_handle_t;

// A new map from a map text (never null); release with oid_map_release.
DERKIT_API oid_map_handle_t oid_map_parse(const char* text, uint32_t len);
// Adds the lines of a map text; malformed lines are skipped silently.
DERKIT_API void oid_map_parse_(OIDmaps_t& map, const char* text, uint32_t len);
// Destroys a map made by oid_map_parse; null is ignored.
DERKIT_API void oid_map_release(oid_map_handle_t map);

// Lookups (null for a null handle). The short-name lookup ignores case.
DERKIT_API const OIDdescr_t* oid_map_find_asn(oid_map_handle_t map, const uint8_t* oid, uint32_t len);
DERKIT_API const OIDdescr_t* oid_map_find_str(oid_map_handle_t map, const char* text, uint32_t len);
DERKIT_API const OIDdescr_t* oid_map_find_sn(oid_map_handle_t map, const char* name, uint32_t len);

// The built-in map, and the built-in map extended by systemEtcDir()/vpnoids.cfg
// (read once at load). Never released.
extern DERKIT_API oid_map_handle_t const OID_MAP_HANDLE_DEFAULT;
extern DERKIT_API oid_map_handle_t const OID_MAP_HANDLE_DEFAULT_FILE;
