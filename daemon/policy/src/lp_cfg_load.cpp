// The policy object, and the entry that reads and parses a policy text.
#include <stdio.h>
#include <sys/stat.h>

#include <memory>

#include "policy/lp_cfg.h"
#include "policy/lp_cfg_parse.h"

namespace LPCFG {

void lsp_t::clear() {
    ike_ids_.Clear();
    ike_params_.Clear();
    filters_.Clear();
    ipsec_.Clear();
    isakmp_.Clear();
    header_ = header_t();
    interfaces_.clear();
}

bool read(const char* path, const TLogIdent* /*ident*/, std::string& text) {
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return false;
    // A directory opens but has no text; seeking its end gives no size.
    struct stat st;
    if (fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(file);
        return false;
    }
    long size = 1;  // when the end cannot be sought
    if (fseek(file, 0, SEEK_END) == 0) {
        const long end = ftell(file);
        if (end >= 0) size = end;
    }
    bool ok = false;
    if (size > 0 && fseek(file, 0, SEEK_SET) == 0) {
        text.resize(static_cast<size_t>(size));
        ok = fread(&text[0], 1, text.size(), file) == text.size();
    }
    fclose(file);
    return ok;
}

lsp_t* parse(const std::string& text, const TLogIdent* /*ident*/, std::string* diagnostics) {
    return lp_cfg_parse_at(text.data(), text.size(), diagnostics, time(nullptr));
}

}  // namespace LPCFG

LPCFG::lsp_t* lp_cfg_parse_at(const char* text, size_t size, std::string* diagnostics, time_t now) {
    // One process-wide reader: a second parse waits for the first.
    std::lock_guard<std::mutex> lock(lp_cfg_parse_lock());
    struct cleared_t {
        ~cleared_t() { lp_cfg_parse_clear(); }
    } cleared;
    lp_cfg_parse_init(text, size, nullptr, diagnostics);
    std::unique_ptr<LPCFG::lsp_t> policy(lp_cfg_lsp_create());
    try {
        lp_cfg_parse(policy.get(), now);
    } catch (const cfg::parse_error_t&) {
        return nullptr;
    }
    return policy.release();
}
