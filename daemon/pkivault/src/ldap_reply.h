// The certificateRevocationList value in an LDAP reply as libcurl delivers
// it: each piece (tab, attribute name, separator, value, line feed) as a
// delivery of its own. Only the first matching attribute's value is kept;
// other attributes, values and entries are passed over.
#pragma once

#include <stddef.h>

#include <string>

namespace CM {

class LdapReply {
public:
    // Appends the value to `data`, refusing to grow it past `limit` bytes.
    LdapReply(std::string& data, size_t limit) : data_(data), limit_(limit) {}

    // One delivery; false once the value outgrew the limit.
    [[nodiscard]] bool Deliver(const char* bytes, size_t length);

private:
    typedef void (LdapReply::*State)(const char* bytes, size_t length);
    void curl_get_ldap_attr_begin_(const char* bytes, size_t length);
    void curl_get_ldap_attr_name_(const char* bytes, size_t length);
    void curl_get_ldap_attr_value_begin_(const char* bytes, size_t length);
    void curl_get_ldap_attr_value_(const char* bytes, size_t length);
    void curl_get_ldap_attr_end_(const char* bytes, size_t length);
    void curl_get_ldap_dummy_(const char*, size_t) {}

    std::string& data_;
    size_t limit_;
    State state_ = &LdapReply::curl_get_ldap_attr_begin_;
    bool tooLarge_ = false;
};

}  // namespace CM
