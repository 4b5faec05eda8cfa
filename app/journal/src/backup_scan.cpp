#include "backup_scan.h"

#include <dirent.h>

#include <algorithm>

namespace elog {

bool parse_backup_name(const std::string& name, const std::string& base, uint32_t* number) {
    static const std::string kSuffix = ".bak";
    if (name.size() <= base.size() + 5 || name.compare(0, base.size(), base) != 0 || name[base.size()] != '_')
        return false;
    size_t i = base.size() + 1;
    uint64_t value = 0;
    const size_t first_digit = i;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
        value = value * 10 + static_cast<unsigned>(name[i] - '0');
        if (value > UINT32_MAX) return false;
        ++i;
    }
    if (i == first_digit || name.compare(i, std::string::npos, kSuffix) != 0) return false;
    *number = static_cast<uint32_t>(value);
    return true;
}

backup_set_t scan_backups(const std::string& directory, const std::string& base) {
    backup_set_t found;
    DIR* dir = opendir(directory.empty() ? "./" : directory.c_str());
    if (dir == nullptr) return found;
    while (const struct dirent* entry = readdir(dir)) {
        uint32_t number;
        if (parse_backup_name(entry->d_name, base, &number)) found[number] = entry->d_name;
    }
    closedir(dir);
    return found;
}

uint32_t next_backup_number(const backup_set_t& backups, unsigned depth) {
    if (backups.empty()) return 0;
    const uint32_t largest = backups.rbegin()->first;
    if (largest != UINT32_MAX) return largest + 1;
    // Wrapped: the numbers below the depth are the newest ones.
    auto low = depth == 0 ? backups.end() : backups.upper_bound(depth - 1);
    if (low == backups.begin() || depth == 0) return 0;
    return std::prev(low)->first + 1;
}

std::vector<std::string> backups_to_delete(const backup_set_t& backups, unsigned depth) {
    std::vector<std::string> doomed;
    if (depth == 0) {
        for (const auto& b : backups) doomed.push_back(b.second);
        return doomed;
    }
    if (backups.size() < depth) return doomed;
    // Newest first; after a wrap the numbers up to depth - 1 come before all others.
    const bool wrapped = backups.rbegin()->first == UINT32_MAX;
    std::vector<std::pair<uint32_t, std::string>> order(backups.rbegin(), backups.rend());
    if (wrapped)
        std::stable_partition(order.begin(), order.end(),
                              [depth](const std::pair<uint32_t, std::string>& b) { return b.first <= depth - 1; });
    for (size_t i = depth - 1; i < order.size(); ++i) doomed.push_back(order[i].second);
    return doomed;
}

}  // namespace elog
