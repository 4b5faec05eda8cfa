// The numbered backups of the log file: which exist, which number comes
// next, and which a rotation deletes.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace elog {

// Backups by number; two names of one number: the one listed later.
typedef std::map<uint32_t, std::string> backup_set_t;

// The number of a backup name ("<base>_<digits>.bak"), or false.
bool parse_backup_name(const std::string& name, const std::string& base, uint32_t* number);
// Entries of the directory that are backups of base (empty when unreadable).
backup_set_t scan_backups(const std::string& directory, const std::string& base);
// The number the next backup gets, the counter's wrap included.
uint32_t next_backup_number(const backup_set_t& backups, unsigned depth);
// Names of the backups to delete before a new one is made at this depth.
std::vector<std::string> backups_to_delete(const backup_set_t& backups, unsigned depth);

}  // namespace elog
