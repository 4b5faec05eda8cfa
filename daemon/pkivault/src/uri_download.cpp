// CRL downloads over libcurl's easy interface.
#include "pkivault/uri_download.h"

#include <curl/curl.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "ldap_reply.h"

namespace CM {

namespace {

bool Is(const char* bytes, size_t length, const char* text) {
    return length == strlen(text) && memcmp(bytes, text, length) == 0;
}

}  // namespace

bool LdapReply::Deliver(const char* bytes, size_t length) {
    (this->*state_)(bytes, length);
    return !tooLarge_;
}

void LdapReply::curl_get_ldap_attr_begin_(const char* bytes, size_t length) {
    if (Is(bytes, length, "\t")) state_ = &LdapReply::curl_get_ldap_attr_name_;
}

// The attribute's name, with options (";binary") allowed after it.
void LdapReply::curl_get_ldap_attr_name_(const char* bytes, size_t length) {
    static const char kName[] = "certificateRevocationList";
    const size_t n = sizeof kName - 1;
    const bool match = length >= n && strncasecmp(bytes, kName, n) == 0 && (length == n || bytes[n] == ';');
    state_ = match ? &LdapReply::curl_get_ldap_attr_value_begin_ : &LdapReply::curl_get_ldap_attr_end_;
}

void LdapReply::curl_get_ldap_attr_end_(const char* bytes, size_t length) {
    if (Is(bytes, length, "\n")) state_ = &LdapReply::curl_get_ldap_attr_begin_;
}

// ": " before a text value, ":: " before a base64 one.
void LdapReply::curl_get_ldap_attr_value_begin_(const char* bytes, size_t length) {
    if (Is(bytes, length, ": ") || Is(bytes, length, ":: ") || Is(bytes, length, " "))
        state_ = &LdapReply::curl_get_ldap_attr_value_;
}

// A long value comes in several blocks; it ends at its line feed.
void LdapReply::curl_get_ldap_attr_value_(const char* bytes, size_t length) {
    if (Is(bytes, length, "\n")) {
        state_ = &LdapReply::curl_get_ldap_dummy_;
        return;
    }
    if (length > limit_ - std::min(limit_, data_.size())) {
        tooLarge_ = true;
        state_ = &LdapReply::curl_get_ldap_dummy_;
        return;
    }
    data_.append(bytes, length);
}

}  // namespace CM

namespace {

std::atomic<size_t> g_sizeLimit{size_t(32) << 20};

struct Transfer {
    std::string& data;
    size_t limit;
    CM::LdapReply* ldap;  // null for a plain transfer
    bool tooLarge = false;
};

// The plain transfer keeps every block within the limit; an LDAP one hands
// its deliveries to the reply reader. Returning less than given ends it.
size_t curl_get_(char* bytes, size_t size, size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (t.ldap != nullptr) return t.ldap->Deliver(bytes, length) ? length : 0;
    if (length > t.limit - std::min(t.limit, t.data.size())) {
        t.tooLarge = true;
        return 0;
    }
    t.data.append(bytes, length);
    return length;
}

bool IsLdap(const char* uri) { return strncasecmp(uri, "ldap:", 5) == 0 || strncasecmp(uri, "ldaps:", 6) == 0; }

}  // namespace

void download_set_size_limit(size_t bytes) { g_sizeLimit = bytes; }

size_t download_size_limit() { return g_sizeLimit; }

bool download_data_from_uri(const char* uri, std::string& data, std::string& contentType, unsigned timeout) {
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return false;
    const size_t limit = g_sizeLimit;
    CM::LdapReply reply(data, limit);
    Transfer transfer{data, limit, IsLdap(uri) ? &reply : nullptr};
    curl_easy_setopt(curl, CURLOPT_URL, uri);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,ldap,ldaps");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(limit));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curl_get_);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, long(timeout));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(timeout));
    // On the daemon's threads: no signal for the resolver's time-out.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    const CURLcode result = curl_easy_perform(curl);
    char* type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) contentType = type;
    curl_easy_cleanup(curl);
    return result == CURLE_OK;
}
