// The registry file cpm.cfg and the name map cpm.map: reading, checking,
// writing (the old file kept as cpm.bak), flags texts and counters.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cp_ini.h"
#include "cp_registry.h"
#include "prodinfo.h"

namespace cpreg {

// Guards g_reg and g_map. It is recursive because administration functions hold it while calling
// CP_Conf_FlushCfg, which locks it again. The cpreg helpers below don't lock for themselves, so
// their callers must hold it when they pass the shared registry or touch the map.
std::recursive_mutex g_lock;
// Null while no registry is in place, which the entry points test before use. Installing a plug-in
// replaces the whole object, so don't keep pointers into it once the lock is released.
std::unique_ptr<Registry> g_reg;
// Entries of all plug-ins in one list, told apart by their section name. Lookup takes the first
// entry with the name, so the order matters when two plug-ins map the same one.
std::vector<MapEntry> g_map;
// Starts at -1 because 0 is a valid descriptor.
int g_cpm_fd = -1;

// Size in bytes rounded up to a multiple of 8. One plug-in with two algorithms: 568 + 1156 + 344 =
// 2068, plus 7 is 2075, and clearing the low three bits gives 2072.
uint32_t blockSize(uint32_t plugins, uint32_t algs) { return (568u + 1156u * plugins + 172u * algs + 7u) & ~7u; }

// All fields are zero except the device, where 0 would pass for an open descriptor in tests such
// as DevFd >= 0.
PLGCFG emptyPlugin() {
    PLGCFG p;
    memset(&p, 0, sizeof p);
    p.DevFd = -1;
    return p;
}

namespace {

// The order is shared with the field table in getHeader and the value table in writeDb; a change
// here must be made in both.
const char* const kHeaderKeys[8] = {"plg_all", "plg_enable", "plg_kernel", "plg_user",
                                    "alg_all", "alg_enable", "alg_kernel", "alg_user"};

// A key fetched with the default "ERROR_KEY": CP_OK, CP_INTERNAL_ERROR (no
// section) or CP_ERROR_NAME (no key).
int getKey(const std::string& section, const char* key, std::string& out, const char* path) {
    // The default text doubles as an error signal, so a stored value that reads "ERROR_KEY" would
    // be taken for a missing section. Callers use the difference between the two errors:
    // getAlgDescription forgives a missing key but not a missing section.
    char buf[cpini::kMaxText + 2];
    CP_GetPrivateProfileString(section.c_str(), key, "ERROR_KEY", buf, sizeof buf, path);
    out = buf;
    if (out == "ERROR_KEY") return CP_INTERNAL_ERROR;
    if (out == "ERROR_KEY0") return CP_ERROR_NAME;
    return CP_OK;
}

// Base 0 lets the prefix choose the base: "16", "0x10" and "020" all give 16. v is left alone on
// failure.
int toNumber(const std::string& s, uint32_t& v) {
    if (s.empty()) return CP_FAILURE;
    char* end = nullptr;
    // strtoul reports overflow through errno and doesn't clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    unsigned long n = strtoul(s.c_str(), &end, 0);
    // Rejects trailing characters, overflow, and values that fit a 64-bit long but not 32 bits.
    if (*end || errno || n > 0xFFFFFFFFul) return CP_FAILURE;
    v = (uint32_t)n;
    return CP_OK;
}

// Passes on the two errors of getKey unchanged; text that is present but not a number gives
// CP_FAILURE.
int getNumber(const std::string& section, const char* key, uint32_t& v, const char* path) {
    std::string s;
    int rc = getKey(section, key, s, path);
    return rc == CP_OK ? toNumber(s, v) : rc;
}

// Cuts the text to size - 1 bytes and ends it with a zero. Bytes behind that zero keep what they
// held.
void copyField(char* dst, size_t size, const std::string& s) {
    size_t n = std::min(s.size(), size - 1);
    memcpy(dst, s.data(), n);
    dst[n] = 0;
}

// True when n digits stand at position from. Running past the end gives false, and a length of 0
// gives true, so callers must rule out an empty part themselves.
bool digits(const std::string& s, size_t from, size_t n) {
    for (size_t i = from; i < from + n; i++)
        if (i >= s.size() || !isdigit((unsigned char)s[i])) return false;
    return true;
}

// Maps an index from 0 to 12 to a field, in the order of kAlgKeys, so that reading and writing
// share one loop. The index isn't checked, and the two tables must change together.
uint32_t* algWords(CP_ALG_INFO& a, int i) {
    uint32_t* w[13] = {&a.Id,          &a.Type,        &a.Mode,     &a.ModeSize, &a.KeylenMin, &a.KeylenMax, &a.Keylen,
                       &a.BlocklenMin, &a.BlocklenMax, &a.Blocklen, &a.Outlen,   &a.Milen,     &a.Noncelen};
    return w[i];
}
const char* const kAlgKeys[13] = {"Id",        "Type",   "Mode",        "ModeSize",    "KeylenMin",
                                  "KeylenMax", "Keylen", "BlocklenMin", "BlocklenMax", "Blocklen",
                                  "Outlen",    "Milen",  "Noncelen"};

// Copies in blocks of 512 bytes. After a failure the target may hold part of the data.
int copyFile(const std::string& from, const std::string& to) {
    FILE* in = fopen(from.c_str(), "rb");
    if (!in) {
        CP_Log(0, "CopyFile: open failed.");
        return CP_INTERNAL_ERROR;
    }
    FILE* out = fopen(to.c_str(), "wb");
    if (!out) {
        fclose(in);
        CP_Log(0, "CopyFile: open failed.");
        return CP_INTERNAL_ERROR;
    }
    char buf[512];
    size_t n;
    int rc = CP_OK;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        if (fwrite(buf, 1, n, out) != n) {
            CP_Log(0, "CopyFile: write failed.");
            rc = CP_INTERNAL_ERROR;
            break;
        }
    fclose(in);
    // Closing flushes what stdio still buffers, so a full disk may show up only here.
    if (fclose(out) != 0 && rc == CP_OK) {
        CP_Log(0, "CopyFile: write failed.");
        rc = CP_INTERNAL_ERROR;
    }
    return rc;
}

// Replaces the extension of the file name. "/etc/x/cpm.cfg" with ".map" gives "/etc/x/cpm.map". In
// "/etc/x.d/cpm" the last dot belongs to the directory, so the extension is appended:
// "/etc/x.d/cpm.map". A null who keeps that case out of the log.
std::string withExtension(const std::string& path, const char* ext, const char* who) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        if (who) CP_Log(0, "%s: non-standard CPCFG content", who);
        return path + ext;
    }
    return path.substr(0, dot) + ext;
}

// Runs before the registry file is overwritten. An existing file is copied to its ".bak"
// neighbour, and a failed copy stops the write, so the old contents aren't lost without a backup.
// A missing file is created empty.
int prepareDb(const std::string& path) {
    CP_Log(3, "CP_Conf_PrepareDB");
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        CP_Log(1, "CP_Conf_PrepareDB: can't find DB file %s, trying to recreate it", path.c_str());
        FILE* f = fopen(path.c_str(), "w");
        if (!f) {
            CP_Log(0, "CP_Conf_PrepareDB: can't create new DB file %s.", path.c_str());
            return CP_NOT_FOUND;
        }
        fclose(f);
        // Limits the new file to reading and writing by its owner.
        chmod(path.c_str(), 0600);
    } else {
        std::string bak = withExtension(path, ".bak", nullptr);
        if (copyFile(path, bak) != CP_OK) {
            CP_Log(0, "CP_Conf_PrepareDB: can't copy DB file %s to backup file %s.", path.c_str(), bak.c_str());
            return CP_INTERNAL_ERROR;
        }
    }
    CP_Log(3, "CP_Conf_PrepareDB: OK. (%s)", path.c_str());
    return CP_OK;
}

// Adds one algorithm's section to the plug-in's list. Flags that name neither level give
// CP_BAD_FLAGS, which makes writeDb leave out the whole plug-in.
int writeAlg(const ALGCFG& a, const std::string& section, cpini::List& list) {
    char flags[64];
    if (CP_Conf_ExpandFlags(a.info.Flags, flags, sizeof flags) != CP_OK) {
        CP_Log(0, "CP_WriteDB_Alg_Description: can't expand Flags (%s)", a.info.Name);
        return CP_BAD_FLAGS;
    }
    // algWords hands out writable pointers, so it needs a copy of the const record.
    CP_ALG_INFO info = a.info;
    for (int i = 0; i < 13; i++) {
        uint32_t v = *algWords(info, i);
        // Zero fields are left out, and getAlgDescription turns a missing key back into 0. Name
        // and Flags are written regardless, so the section exists even when all thirteen numbers
        // are 0.
        if (v == 0) continue;
        char num[16];
        snprintf(num, sizeof num, "%lu", (unsigned long)v);
        if (!CP_WritePrivateProfileStringMem(section.c_str(), kAlgKeys[i], num, &list)) {
            CP_Log(0, "CP_Conf_WriteDB_Alg_Description: can't write key %s to DB", kAlgKeys[i]);
            return CP_INTERNAL_ERROR;
        }
    }
    if (!CP_WritePrivateProfileStringMem(section.c_str(), "Name", a.info.Name, &list) ||
        !CP_WritePrivateProfileStringMem(section.c_str(), "Flags", flags, &list)) {
        CP_Log(0, "CP_Conf_WriteDB_Alg_Description: can't write key %s to DB", "Name");
        return CP_INTERNAL_ERROR;
    }
    return CP_OK;
}

// idx picks the plug-in in memory, while number names its section in the file; the two drift apart
// once writeDb has skipped a plug-in. All sections go into the caller's list, which can be thrown
// away whole after an error.
int writePlugin(const Registry& reg, size_t idx, uint32_t number, cpini::List& list) {
    const PLGCFG& p = reg.plugins[idx];
    char flags[64];
    if (CP_Conf_ExpandFlags(p.desc.Flags, flags, sizeof flags) != CP_OK) return CP_BAD_FLAGS;
    std::string sec = "plg" + std::to_string(number);
    char version[32], date[16], algs[16], active[16];
    snprintf(version, sizeof version, "%d.%d", (int)p.desc.VersionMajor, (int)p.desc.VersionMinor);
    const char* d = p.desc.Date;
    // Date holds yyyymmdd without a terminator, so it is printed by character: "20240131" becomes
    // "31.01.2024", the form getPluginSection reads.
    snprintf(date, sizeof date, "%c%c.%c%c.%c%c%c%c", d[6], d[7], d[4], d[5], d[0], d[1], d[2], d[3]);
    snprintf(algs, sizeof algs, "%d", (int)p.desc.Algs);
    snprintf(active, sizeof active, "%d", (int)p.ActiveAlgs);
    const char* kv[9][2] = {{"Name", p.desc.Name}, {"CompanyName", p.desc.CompanyName},
                            {"Version", version},  {"Date", date},
                            {"Algs", algs},        {"ActiveAlgs", active},
                            {"Flags", flags},      {"Service", p.Service},
                            {"Path", p.Path}};
    for (auto& e : kv)
        if (!CP_WritePrivateProfileStringMem(sec.c_str(), e[0], e[1], &list)) return CP_INTERNAL_ERROR;
    // Section numbers start at 1 and indexes at 0: the first algorithm of plug-in 2 goes to
    // "plg2_alg1" and comes from position FirstAlg.
    for (uint32_t m = 0; m < p.desc.Algs; m++) {
        const ALGCFG& a = reg.algs[p.FirstAlg + m];
        int rc = writeAlg(a, sec + "_alg" + std::to_string(m + 1), list);
        if (rc != CP_OK) {
            CP_Log(0, "CP_Conf_WriteDB: can't write alg %s description (from plugin %s). Status=%d", a.info.Name,
                   p.desc.Name, rc);
            return rc;
        }
    }
    CP_Log(4, "CP_Conf_WriteDB_Plg_Description: OK [%s]", p.desc.Name);
    return CP_OK;
}

}  // namespace

// Reads the eight counters, all of them required, and tests them against each other. The plug-in
// sections aren't looked at here; getAllSize does that.
int getHeader(Header& h, const char* path) {
    uint32_t* fields[8] = {&h.plg_all, &h.plg_enable, &h.plg_kernel, &h.plg_user,
                           &h.alg_all, &h.alg_enable, &h.alg_kernel, &h.alg_user};
    for (int i = 0; i < 8; i++) {
        int rc = getNumber("crypto_plugins", kHeaderKeys[i], *fields[i], path);
        if (rc != CP_OK) {
            CP_Log(0, "CP_Conf_GetDB_Header: can't get %d element from DB file %s.", i, path);
            return rc;
        }
    }
    // The totals must be the sums of their two levels: plg_all 3 fits 2 user and 1 kernel plug-in.
    if (h.plg_all != h.plg_user + h.plg_kernel || h.alg_all != h.alg_user + h.alg_kernel) {
        CP_Log(0,
               "CP_Conf_GetDB_Header: inconsistence header plg_all=%d plg_user=%d plg_kernel=%d alg_all=%d "
               "alg_user=%d alg_kernel=%d",
               (int)h.plg_all, (int)h.plg_user, (int)h.plg_kernel, (int)h.alg_all, (int)h.alg_user, (int)h.alg_kernel);
        return CP_FAILURE;
    }
    // writeDb later writes to this path, so changes go back to the file they were read from.
    h.path = path;
    CP_Log(4, "CP_Conf_GetDB_Header: OK");
    return CP_OK;
}

int getPluginDescription(PLGCFG& rec, uint32_t n, const char* path) {
    return getPluginSection(rec, "plg" + std::to_string(n), path);
}

// Reads one plug-in section, numbered in the registry file or plain "plg" in a description file.
// The nine keys are all required, and the first one missing or malformed ends the read with rec
// partly filled. FirstAlg isn't stored in the file; readToMemory or addPlugin sets it.
int getPluginSection(PLGCFG& rec, const std::string& sec, const char* path) {
    RereadConf(path);
    rec = emptyPlugin();
    std::string v;
    auto fail = [&](const char* key, int rc) {
        CP_Log(0, "CP_Conf_GetDB_Plg_Description: can't get \"%s\". Status=%d", key, rc);
        return rc;
    };
    int rc;
    if ((rc = getKey(sec, "Name", v, path)) != CP_OK) return fail("Name", rc);
    copyField(rec.desc.Name, 256, v);
    if ((rc = getKey(sec, "CompanyName", v, path)) != CP_OK) return fail("CompanyName", rc);
    copyField(rec.desc.CompanyName, 256, v);
    if ((rc = getKey(sec, "Version", v, path)) != CP_OK) return fail("Version", rc);
    {
        size_t dot = v.find('.');
        uint32_t a, b;
        // Accepts two groups of digits around one dot. ".5" fails on the position of the dot, "5."
        // on the empty second part, and "1.2.3" because the second group contains a dot. The digit
        // tests also keep out the signs and "0x" prefixes that strtoul would take.
        if (dot == std::string::npos || !digits(v, 0, dot) || dot == 0 || dot + 1 >= v.size() ||
            !digits(v, dot + 1, v.size() - dot - 1) || toNumber(v.substr(0, dot), a) != CP_OK ||
            toNumber(v.substr(dot + 1), b) != CP_OK) {
            CP_Log(0, "CP_Conf_GetDB_Plg_Description: can't transform Version. Status=%d", CP_FAILURE);
            return CP_FAILURE;
        }
        rec.desc.VersionMajor = a;
        rec.desc.VersionMinor = b;
    }
    if ((rc = getKey(sec, "Date", v, path)) != CP_OK) return fail("Date", rc);
    // Tests the shape dd.mm.yyyy, not the calendar: "99.99.2024" passes.
    if (v.size() != 10 || !digits(v, 0, 2) || v[2] != '.' || !digits(v, 3, 2) || v[5] != '.' || !digits(v, 6, 4)) {
        CP_Log(0, "CP_Conf_GetDB_Plg_Description: can't transform Date. Status=%d", CP_FAILURE);
        return CP_FAILURE;
    }
    // Turns the text round to year, month, day: "31.01.2024" is stored as "20240131", filling the
    // 8 bytes with no terminator.
    memcpy(rec.desc.Date, v.data() + 6, 4);
    memcpy(rec.desc.Date + 4, v.data() + 3, 2);
    memcpy(rec.desc.Date + 6, v.data(), 2);
    if ((rc = getNumber(sec, "Algs", rec.desc.Algs, path)) != CP_OK) return fail("Algs", rc);
    if ((rc = getNumber(sec, "ActiveAlgs", rec.ActiveAlgs, path)) != CP_OK) return fail("ActiveAlgs", rc);
    if ((rc = getKey(sec, "Flags", v, path)) != CP_OK) return fail("Flags", rc);
    if ((rc = CP_Conf_ParseFlags(v.c_str(), &rec.desc.Flags)) != CP_OK) {
        CP_Log(0, "CP_Conf_GetDB_Plg_Description: can't parse Flags (%s). Status=%d", v.c_str(), rc);
        return rc;
    }
    if ((rc = getKey(sec, "Service", v, path)) != CP_OK) return fail("Service", rc);
    copyField(rec.Service, 64, v);
    if ((rc = getKey(sec, "Path", v, path)) != CP_OK) return fail("Path", rc);
    copyField(rec.Path, 516, v);
    CP_Log(3, "CP_Conf_GetDB_Plg_Description: OK");
    return CP_OK;
}

// Both numbers start at 1 and the algorithm's comes first: m = 1, n = 2 reads "plg2_alg1".
int getAlgDescription(ALGCFG& rec, uint32_t m, uint32_t n, const char* path) {
    memset(&rec, 0, sizeof rec);
    std::string sec = "plg" + std::to_string(n) + "_alg" + std::to_string(m), v;
    for (int i = 0; i < 13; i++) {
        int rc = getNumber(sec, kAlgKeys[i], *algWords(rec.info, i), path);
        // Index 12 is Noncelen; a file may give this value under the key "Maxinlen" instead.
        if (rc == CP_ERROR_NAME && i == 12) rc = getNumber(sec, "Maxinlen", rec.info.Noncelen, path);
        // A missing number means 0, as writeAlg leaves zeros out. A missing section or text that
        // isn't a number still fails.
        if (rc == CP_ERROR_NAME) {
            *algWords(rec.info, i) = 0;
            continue;
        }
        if (rc != CP_OK) {
            CP_Log(0, "CP_Conf_GetDB_Alg_Description: can't get key %s. Status=%d", kAlgKeys[i], rc);
            return rc;
        }
    }
    int rc = getKey(sec, "Name", v, path);
    if (rc != CP_OK) {
        CP_Log(0, "CP_Conf_GetDB_Alg_Description: can't get key %s. Status=%d", "Name", rc);
        return rc;
    }
    copyField(rec.info.Name, 64, v);
    if ((rc = getKey(sec, "Flags", v, path)) != CP_OK) {
        CP_Log(0, "CP_Conf_GetDB_Alg_Description: can't get key %s. Status=%d", "Flags", rc);
        return rc;
    }
    // The text carries the level and the enabled state and nothing else, so CP_FLAG_AVAILABLE is
    // clear in a record that comes from the file.
    if ((rc = CP_Conf_ParseFlags(v.c_str(), &rec.info.Flags)) != CP_OK) {
        CP_Log(0, "CP_Conf_GetDB_Alg_Description: can't parse Flags (%s). Status=%d", v.c_str(), rc);
        return rc;
    }
    return CP_OK;
}

// Checks the whole file before reporting a size: header, plug-in sections, duplicate names,
// algorithm sections, and each count against what is really there. The size is written to the
// caller on success alone.
int getAllSize(uint32_t* size, const char* path) {
    if (!size || !path) {
        CP_Log(0, "CP_Conf_GetAllSize: bad input params.");
        return CP_BAD_PARAMS;
    }
    Header h;
    int rc = getHeader(h, path);
    if (rc != CP_OK) {
        CP_Log(0, "CP_Conf_ChkDB: can't get header. Status=%d", rc);
        return rc;
    }
    std::vector<PLGCFG> plugins(h.plg_all);
    // alg_enable as the writer counts it (enabled plug-ins only), or over every
    // plug-in as files written otherwise may count it.
    uint32_t algs = 0, active = 0, activeEnabled = 0, enabled = 0, kernel = 0, user = 0;
    for (uint32_t n = 0; n < h.plg_all; n++) {
        if ((rc = getPluginDescription(plugins[n], n + 1, path)) != CP_OK) {
            CP_Log(0, "CP_Conf_ChkDB: can't get plg %s description. Status=%d", std::to_string(n + 1).c_str(), rc);
            return rc;
        }
        const PLGCFG& p = plugins[n];
        algs += p.desc.Algs;
        active += p.ActiveAlgs;
        if (p.desc.Flags & CP_FLAG_ENABLED) {
            enabled++;
            activeEnabled += p.ActiveAlgs;
        }
        if (p.desc.Flags & CP_FLAG_KERNEL)
            kernel++;
        else
            user++;
    }
    // Either way of counting alg_enable will do. With 3 active algorithms in an enabled plug-in
    // and 2 in a disabled one, a header value of 3 or 5 passes. The other counters must match
    // exactly.
    if (algs != h.alg_all || (active != h.alg_enable && activeEnabled != h.alg_enable) || enabled != h.plg_enable ||
        kernel != h.plg_kernel || user != h.plg_user) {
        CP_Log(0, "CP_Conf_ChkDB: inconsistence plugin description.");
        return CP_FAILURE;
    }
    // Names are compared without regard to case, as the install does, and a duplicate makes the
    // file invalid.
    for (uint32_t a = 0; a < h.plg_all; a++)
        for (uint32_t b = a + 1; b < h.plg_all; b++)
            if (strcasecmp(plugins[a].desc.Name, plugins[b].desc.Name) == 0) {
                CP_Log(0, "CP_Conf_ChkDB: exist plugin twins: %s and %s.", plugins[a].desc.Name, plugins[b].desc.Name);
                return CP_FAILURE;
            }
    std::vector<ALGCFG> all;
    for (uint32_t n = 0; n < h.plg_all; n++) {
        const PLGCFG& p = plugins[n];
        uint32_t on = 0;
        for (uint32_t m = 0; m < p.desc.Algs; m++) {
            ALGCFG a;
            if ((rc = getAlgDescription(a, m + 1, n + 1, path)) != CP_OK) {
                CP_Log(0, "CP_Conf_ChkDB: can't get alg %d description from plugin %d. Status=%d", (int)m + 1,
                       (int)n + 1, rc);
                return rc;
            }
            // Tested one way: a kernel plug-in must hold kernel-level algorithms, while a user
            // plug-in with a kernel-level one is accepted.
            if ((p.desc.Flags & CP_FLAG_KERNEL) && !(a.info.Flags & CP_FLAG_KERNEL)) {
                CP_Log(0, "CP_Conf_ChkDB: inconsistence level plugin %s (kernel) & alg %s (not kernel).", p.desc.Name,
                       a.info.Name);
                return CP_FAILURE;
            }
            if (a.info.Flags & CP_FLAG_ENABLED) on++;
            all.push_back(a);
        }
        // ActiveAlgs must equal the enabled flags found, even for a disabled plug-in.
        if (on != p.ActiveAlgs) {
            CP_Log(0, "CP_Conf_ChkDB: plugin %s has %d algs (must be %d) and %d enabled algs (must be %d)", p.desc.Name,
                   (int)p.desc.Algs, (int)p.desc.Algs, (int)p.ActiveAlgs, (int)on);
            return CP_FAILURE;
        }
    }
    // Twins among enabled algorithms give a warning and the file stays valid, unlike duplicate
    // plug-in names.
    for (size_t a = 0; a < all.size(); a++)
        for (size_t b = a + 1; b < all.size(); b++)
            if ((all[a].info.Flags & CP_FLAG_ENABLED) && (all[b].info.Flags & CP_FLAG_ENABLED) &&
                CP_Conf_AlgInfoCmp(&all[a].info, &all[b].info) == CP_OK)
                CP_Log(2, "CP_Conf_ChkDB: exist active algs twins: %s.", all[a].info.Name);
    CP_Log(3, "CP_Conf_ChkDB: OK");
    if ((rc = getHeader(h, path)) != CP_OK) return rc;
    *size = blockSize(h.plg_all, h.alg_all);
    CP_Log(3, "CP_Conf_GetAllSize: OK");
    return CP_OK;
}

// Fills reg in file order. A failure can leave it partly filled, so the caller must not go on
// using it then.
int readToMemory(Registry& reg, const char* path) {
    int rc = getHeader(reg.hdr, path);
    if (rc != CP_OK) return rc;
    reg.plugins.clear();
    reg.algs.clear();
    for (uint32_t n = 0; n < reg.hdr.plg_all; n++) {
        PLGCFG p;
        if ((rc = getPluginDescription(p, n + 1, path)) != CP_OK) {
            CP_Log(0, "CP_Conf_ReadDB_ToSharedMemory: can't get plg %d description. Status=%d", (int)n + 1, rc);
            return rc;
        }
        // The algorithms of all plug-ins lie in one vector, and each plug-in's block starts where
        // the vector ends at this moment. This has to be set before the loop below appends.
        p.FirstAlg = (uint32_t)reg.algs.size();
        for (uint32_t m = 0; m < p.desc.Algs; m++) {
            ALGCFG a;
            if ((rc = getAlgDescription(a, m + 1, n + 1, path)) != CP_OK) {
                CP_Log(0, "CP_Conf_ReadDB_ToSharedMemory: can't get alg %d description from plugin %d. Status=%d",
                       (int)m + 1, (int)n + 1, rc);
                return rc;
            }
            reg.algs.push_back(a);
        }
        reg.plugins.push_back(p);
    }
    // Replaces the counters from the file with ones counted from the records; alg_enable then
    // covers enabled plug-ins only, whichever way the file counted it.
    if ((rc = recalculate(reg)) != CP_OK) {
        CP_Log(0, "CP_Conf_ReadDB_ToSharedMemory: bad recalculate cnt. Status=%d", rc);
        return rc;
    }
    CP_Log(3, "CP_Conf_ReadDB_ToSharedMemory: OK");
    return CP_OK;
}

// Rebuilds the header's counters from the records and is needed after each change to plug-ins,
// algorithms or flags. It fails when a plug-in's block reaches beyond the algorithm vector, and
// the counters are then half done.
int recalculate(Registry& reg) {
    Header& h = reg.hdr;
    h.plg_all = (uint32_t)reg.plugins.size();
    h.plg_enable = h.plg_kernel = h.plg_user = 0;
    h.alg_all = h.alg_enable = h.alg_kernel = h.alg_user = 0;
    for (const PLGCFG& p : reg.plugins) {
        bool kernel = p.desc.Flags & CP_FLAG_KERNEL;
        if (kernel)
            h.plg_kernel++;
        else
            h.plg_user++;
        h.alg_all += p.desc.Algs;
        if (p.FirstAlg + p.desc.Algs > reg.algs.size()) return CP_INTERNAL_ERROR;
        for (uint32_t m = 0; m < p.desc.Algs; m++) {
            uint32_t f = reg.algs[p.FirstAlg + m].info.Flags;
            // All algorithms of a kernel plug-in count as kernel-level, whatever their own flags
            // say; in a user plug-in the flags decide.
            if (kernel) {
                h.alg_kernel++;
                continue;
            }
            if (f & CP_FLAG_KERNEL) h.alg_kernel++;
            if (f & CP_FLAG_USER) h.alg_user++;
        }
        // A disabled plug-in still adds to the totals but not to the enabled counts. ActiveAlgs is
        // taken as it stands, so whoever flips an algorithm's flag must adjust it first.
        if (p.desc.Flags & CP_FLAG_ENABLED) {
            h.plg_enable++;
            h.alg_enable += p.ActiveAlgs;
        }
    }
    h.changes++;
    h.size = blockSize(h.plg_all, h.alg_all);
    return CP_OK;
}

// Secures the old file, builds each plug-in's sections in a list of its own, writes the header
// counters, joins the lists and writes the file in one go. The write list is shared with mapSave,
// so it is emptied before and after. The header holds counts of what is written here, not those in
// reg.hdr.
int writeDb(Registry& reg) {
    CP_Log(3, "CP_Conf_WriteDB");
    const std::string& path = reg.hdr.path;
    int rc = prepareDb(path);
    if (rc != CP_OK) {
        CP_Log(0, "CP_Conf_WriteDB: can't prepare DB files. Status=%d", rc);
        return rc;
    }
    (void)CP_WritePrivateProfileString(nullptr, nullptr, nullptr);  // emptying the write list cannot fail
    std::vector<cpini::List> written;
    uint32_t kernel = 0, user = 0, enabled = 0, algs = 0, active = 0, akernel = 0, auser = 0;
    for (size_t i = 0; i < reg.plugins.size(); i++) {
        cpini::List list;
        // The next free number is used, not the index, because readers expect plg1 to plg_all
        // without gaps. If the second of three plug-ins fails, the third becomes "plg2", plg_all
        // is 2 and the result is CP_NOT_EQUAL.
        rc = writePlugin(reg, i, (uint32_t)written.size() + 1, list);
        if (rc != CP_OK) {
            CP_Log(0, "CP_Conf_WriteDB: can't write plugin %s description. Status=%d", reg.plugins[i].desc.Name, rc);
            continue;
        }
        const PLGCFG& p = reg.plugins[i];
        bool k = p.desc.Flags & CP_FLAG_KERNEL;
        (k ? kernel : user)++;
        algs += p.desc.Algs;
        for (uint32_t m = 0; m < p.desc.Algs; m++) {
            uint32_t f = reg.algs[p.FirstAlg + m].info.Flags;
            if (k || (f & CP_FLAG_KERNEL)) akernel++;
            if (!k && (f & CP_FLAG_USER)) auser++;
        }
        if (p.desc.Flags & CP_FLAG_ENABLED) {
            enabled++;
            active += p.ActiveAlgs;
        }
        written.push_back(std::move(list));
    }
    CP_Log(4, "CP_Conf_WriteDB_Header");
    // Same order as kHeaderKeys.
    const uint32_t values[8] = {kernel + user, enabled, kernel, user, algs, active, akernel, auser};
    for (int i = 0; i < 8; i++) {
        char num[16];
        snprintf(num, sizeof num, "%u", values[i]);
        if (!CP_WritePrivateProfileString("crypto_plugins", kHeaderKeys[i], num)) {
            CP_Log(0, "CP_Conf_WriteDB_Header: can't write %d element to DB file %s.", i, path.c_str());
            CP_Log(0, "CP_Conf_WriteDB: can't write DB header. Status=%d", CP_INTERNAL_ERROR);
            return CP_INTERNAL_ERROR;
        }
    }
    CP_Log(4, "CP_Conf_WriteDB_Header: OK");
    // The header section is already in the write list, so the plug-in sections follow it.
    for (auto& l : written) CP_AddConf(&l);
    rc = WriteConf(path.c_str());
    (void)CP_WritePrivateProfileString(nullptr, nullptr, nullptr);  // emptying the write list cannot fail
    if (rc != CP_OK) {
        CP_Log(0, "CP_Conf_WriteDB: WriteConf. Status=%d", rc);
        return CP_BAD_PARAMS;
    }
    CP_Log(3, "CP_Conf_WriteDB: OK");
    // CP_NOT_EQUAL means the file was written, but with at least one plug-in left out.
    return written.size() < reg.plugins.size() ? CP_NOT_EQUAL : CP_OK;
}

std::string mapPath(const std::string& cfg) { return withExtension(cfg, ".map", "CP_Conf_DMapGetTable"); }

// Appends a section's entries to g_map without looking for duplicates. A missing section gives
// CP_INTERNAL_ERROR and adds nothing. With a prefix, the entries are filed under "prefix_section"
// instead of the section's own name.
int mapParseSection(const std::string& section, const char* prefix, const std::string& path) {
    char keys[4096];
    // A null key asks for the names of all keys in the section, each ended by a zero byte, with an
    // empty name closing the list. The loop below steps from name to name by length plus one.
    CP_GetPrivateProfileString(section.c_str(), nullptr, "ERROR_KEY", keys, sizeof keys, path.c_str());
    if (strcmp(keys, "ERROR_KEY") == 0) return CP_INTERNAL_ERROR;
    std::string owner = prefix ? std::string(prefix) + "_" + section : section;
    for (const char* k = keys; *k; k += strlen(k) + 1) {
        std::string v;
        if (getKey(section, k, v, path.c_str()) != CP_OK) break;
        MapEntry e;
        e.section = owner;
        e.name = std::string(k).substr(0, 63);
        // Base 0 reads the "0x" form that mapSave writes as well as decimal. Text that isn't a
        // number becomes 0, which a lookup can't tell from a missing name.
        e.id = (uint32_t)strtoul(v.c_str(), nullptr, 0);
        g_map.push_back(e);
    }
    return CP_OK;
}

// Rewrites the map file from g_map as a whole, so entries no longer in memory vanish from it. It
// needs the registry for the path: the map lies beside the registry file.
int mapSave() {
    if (!g_reg) return CP_INVALID_HANDLE;
    std::string path = withExtension(g_reg->hdr.path, ".map", "CP_Conf_DMapSaveTable");
    (void)CP_WritePrivateProfileString(nullptr, nullptr, nullptr);  // emptying the write list cannot fail
    for (const MapEntry& e : g_map) {
        if (e.section.empty()) continue;
        char id[16];
        // Written in hexadecimal: 255 becomes "0xff".
        snprintf(id, sizeof id, "0x%x", e.id);
        if (!CP_WritePrivateProfileString(e.section.c_str(), e.name.c_str(), id)) {
            (void)CP_WritePrivateProfileString(nullptr, nullptr, nullptr);  // a map short of an entry is not written
            return CP_NO_MEMORY;
        }
    }
    int rc = WriteConf(path.c_str());
    (void)CP_WritePrivateProfileString(nullptr, nullptr, nullptr);  // emptying the write list cannot fail
    return rc;
}

// Drops a plug-in's entries, comparing the section name with case. When none match, the file isn't
// written and the answer is CP_OK.
int mapRemoveSection(const char* plugin) {
    if (!plugin) return CP_BAD_PARAMS;
    std::string sec = std::string(plugin) + "_alg_map";
    size_t before = g_map.size();
    std::vector<MapEntry> kept;
    for (auto& e : g_map)
        if (e.section != sec) kept.push_back(e);
    g_map.swap(kept);
    if (g_map.size() == before) return CP_OK;
    return mapSave();
}

// Replaces the table with the entries of the registered plug-ins, in registry order. Of two
// plug-ins that map the same name, the earlier one therefore answers the lookup.
void mapLoadForPlugins(const Registry& reg) {
    g_map.clear();
    std::string path = mapPath(reg.hdr.path);
    (void)ReadConf(path.c_str());  // a map file that cannot be read gives no entries
    // A plug-in without a map section has no entries.
    for (const PLGCFG& p : reg.plugins) (void)mapParseSection(std::string(p.desc.Name) + "_alg_map", nullptr, path);
}

}  // namespace cpreg

using namespace cpreg;

extern "C" {

// Id, Type and Mode differ only when both sides are non-zero and unequal, so 0 stands for any
// value. Lengths and names aren't compared.
int CP_Conf_AlgInfoCmp(const CP_ALG_INFO* a, const CP_ALG_INFO* b) {
    if ((a->Id && b->Id && a->Id != b->Id) || (a->Type && b->Type && a->Type != b->Type) ||
        (a->Mode && b->Mode && a->Mode != b->Mode))
        return CP_NOT_EQUAL;
    // The two low flag bits hold the level, and b may not have a bit that a lacks. With a = 3 and
    // b = 1 the records match; with a = 1 and b = 3, 3 & ~1 leaves 2 and they don't. Swapping the
    // arguments can therefore change the answer.
    uint32_t la = a->Flags & 3u, lb = b->Flags & 3u;
    if (la && lb && (lb & ~la)) return CP_NOT_EQUAL;
    return CP_OK;
}

// Looks for words anywhere in the upper-cased text, so order, case and separators don't matter:
// "Enable, user" equals "user,enable". A level and a state are both required. When both levels
// appear, the kernel level wins. flags is written on success alone.
int CP_Conf_ParseFlags(const char* text, uint32_t* flags) {
    if (!text || !flags) return CP_BAD_PARAMS;
    std::string t;
    for (const char* p = text; *p; p++) {
        char c = *p;
        if (c == '\n' || c == '\r') continue;
        if (c == ' ' || c == '\t') {
            if (t.empty() || t.back() != ' ') t += ' ';
            continue;
        }
        t += (char)toupper((unsigned char)c);
    }
    uint32_t f = 0;
    if (t.find("KERNEL") != std::string::npos)
        f |= CP_FLAG_KERNEL;
    else if (t.find("USER") != std::string::npos)
        f |= CP_FLAG_USER;
    else
        return CP_BAD_PARAMS;
    if (t.find("ENABLE") != std::string::npos)  // "DISABLE" does not contain it
        f |= CP_FLAG_ENABLED;
    else if (t.find("DISABLE") == std::string::npos)
        return CP_BAD_PARAMS;
    *flags = f;
    return CP_OK;
}

// The reverse of CP_Conf_ParseFlags for the level and the enabled bit; other bits are dropped. The
// longest result, "kernel,disable", needs 15 bytes with its terminator.
int CP_Conf_ExpandFlags(uint32_t flags, char* buf, size_t size) {
    const char* level = (flags & CP_FLAG_KERNEL) ? "kernel" : (flags & CP_FLAG_USER) ? "user" : nullptr;
    if (!level) return CP_BAD_FLAGS;
    snprintf(buf, size, "%s,%s", level, (flags & CP_FLAG_ENABLED) ? "enable" : "disable");
    return CP_OK;
}

// The text lives in a static string that each call rebuilds, so copy it before calling again.
const char* CP_Conf_CPCFG(void) {
    static std::string path;
    path = std::string(systemEtcDir()) + "cpm.cfg";
    return path.c_str();
}

// Takes the lock itself, so it can be called with or without it held. Besides real write errors it
// passes on CP_NOT_EQUAL, where the file exists but lacks a plug-in.
int CP_Conf_FlushCfg(void) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    if (!g_reg) return CP_BAD_PARAMS;
    int rc = writeDb(*g_reg);
    if (rc == CP_OK)
        CP_Log(3, "CP_Conf_FlushCfg: OK");
    else
        CP_Log(0, "CP_Conf_FlushCfg: can't write cfg to DB file, error: %s (%u)", cp_status_text((uint32_t)rc),
               (unsigned)rc);
    return rc;
}

// Returns the id of the first entry with exactly this name, case included. 0 means no entry, so an
// entry whose id is 0 reads as absent.
uint32_t CP_Conf_DMapLookTable(const char* name) {
    if (!name) return 0;
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    for (const MapEntry& e : g_map)
        if (e.name == name) return e.id;
    return 0;
}

}  // extern "C"
