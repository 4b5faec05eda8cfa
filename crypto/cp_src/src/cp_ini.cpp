// The registry's INI store (cp_ini.h).
#include "cp_ini.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cp/cp_log.h"
#include "prodinfo/replace_file.h"

using namespace cpini;

namespace {

struct CachedFile {
    std::string path;
    std::vector<Section> sections;
};

std::vector<CachedFile> g_cache;
List g_write;

std::string cut(std::string s) {
    if (s.size() > kMaxText) s.resize(kMaxText);
    return s;
}

Section* findSection(std::vector<Section>& v, const std::string& name) {
    for (auto& s : v)
        if (s.name == name) return &s;
    return nullptr;
}

void setKey(Section& s, const std::string& key, const std::string& value) {
    for (auto& k : s.keys)
        if (k.name == key) {
            k.value = value;
            return;
        }
    s.keys.push_back({key, value});
}

// One line (at most kMaxText characters) into the sections. Keys need a name
// and a section to go in.
void parseLine(const char* line, std::vector<Section>& sections, Section*& current) {
    const basekit::IniLine l = basekit::classifyIniLine(line, kLineRules);
    if (l.kind == basekit::IniLineKind::Section) {
        std::string name = cut(std::string(l.name));
        current = findSection(sections, name);
        if (!current) {
            sections.push_back({name, {}});
            current = &sections.back();
        }
    } else if (l.kind == basekit::IniLineKind::Entry && !l.name.empty() && current) {
        setKey(*current, cut(std::string(l.name)), cut(std::string(l.value)));
    }
}

CachedFile* cached(const std::string& path) {
    for (auto& f : g_cache)
        if (f.path == path) return &f;
    return nullptr;
}

std::string listText(const List& l) {
    std::string out;
    for (const auto& s : l.sections) {
        out += "[" + s.name + "]\n";
        for (const auto& k : s.keys) out += k.name + "=" + k.value + "\n";
    }
    return out;
}

}  // namespace

int ReadConf(const char* path) {
    if (!path) return 0;
    std::string p = cut(path);
    CachedFile* f = cached(p);
    if (!f) {
        if (g_cache.size() >= kMaxFiles) {
            CP_Log(0, "ReadConf: Too many configurations");
            return 0;
        }
        g_cache.push_back({p, {}});
        f = &g_cache.back();
    }
    f->sections.clear();
    FILE* in = fopen(path, "r");
    if (!in) return 1;  // a missing file gives nothing
    char line[kMaxText + 1];
    Section* current = nullptr;
    while (fgets(line, sizeof line, in)) parseLine(line, f->sections, current);
    if (ferror(in)) CP_Log(0, "ReadConf: Can't read from file %s, error %d", path, errno);
    fclose(in);
    return 1;
}

void RereadConf(const char* path) {
    if (!path || !cached(path)) return;
    CP_Log(4, "RereadConf: updating %s.", path);
    (void)ReadConf(path);  // cached, so it has its place: only a null path or a full cache refuse
}

static size_t copyText(char* buf, size_t size, size_t at, const std::string& s) {
    if (at >= size) return at;
    size_t n = std::min(s.size(), size - at - 1);
    memcpy(buf + at, s.data(), n);
    buf[at + n] = 0;
    return at + n + 1;
}

// Names, each ended by a zero byte, the list ended by an empty name.
static void nameList(char* buf, size_t size, const std::vector<std::string>& names) {
    size_t at = 0;
    for (const auto& n : names) {
        if (at + 1 >= size) break;
        at = copyText(buf, size - 1, at, n);
    }
    if (at < size) buf[at] = 0;
}

int CP_GetPrivateProfileString(const char* section, const char* key, const char* def, char* buf, size_t size,
                               const char* path) {
    if (!buf || size == 0) return 0;
    memset(buf, 0, size);
    if (!path) return 0;
    CachedFile* f = cached(path);
    if (!f || f->sections.empty()) {
        if (!ReadConf(path)) return 0;
        f = cached(path);
        if (!f) return 0;
    }
    std::string dflt = def ? def : "";
    if (!section) {
        if (key) return 0;
        if (size < 256) CP_Log(0, "GetPrivateProfileString: not enough buffer to hold all sections");
        std::vector<std::string> names;
        for (const auto& s : f->sections) names.push_back(s.name);
        nameList(buf, size, names);
        return 1;
    }
    Section* s = findSection(f->sections, section);
    if (!key) {
        if (!s) {
            copyText(buf, size, 0, dflt);
            return 1;
        }
        if (size < 256) CP_Log(3, "GetPrivateProfileString: not enough buffer to hold all sections");
        std::vector<std::string> names;
        for (const auto& k : s->keys) names.push_back(k.name);
        nameList(buf, size, names);
        return 1;
    }
    if (!s) {
        copyText(buf, size, 0, dflt);
        return 1;
    }
    for (const auto& k : s->keys)
        if (k.name == key) {
            copyText(buf, size, 0, k.value);
            return 1;
        }
    copyText(buf, size, 0, dflt + "0");
    return 1;
}

int CP_WritePrivateProfileStringMem(const char* section, const char* key, const char* value, List* list) {
    if (!list) return 0;
    if (!section && !key && !value) {
        list->sections.clear();
        return 1;
    }
    if (!section || !key) return 0;
    try {
        std::string name = cut(section);
        Section* s = findSection(list->sections, name);
        if (!s) {
            list->sections.push_back({name, {}});
            s = &list->sections.back();
        }
        setKey(*s, cut(key), cut(value ? value : ""));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

int CP_WritePrivateProfileString(const char* section, const char* key, const char* value) {
    return CP_WritePrivateProfileStringMem(section, key, value, &g_write);
}

void CP_AddConfMem(List* list, List* other) {
    if (list->sections.empty()) {
        list->sections.swap(other->sections);
        return;
    }
    for (auto& s : other->sections) list->sections.push_back(std::move(s));
    other->sections.clear();
}

void CP_AddConf(List* other) { CP_AddConfMem(&g_write, other); }

void CP_FreeConf(List* list) { list->sections.clear(); }

int WriteConf(const char* path) {
    if (!path || !*path) return CP_INTERNAL_ERROR;
    int err = prodinfo::replaceFile(path, listText(g_write), 0600);
    if (err != 0) {
        CP_Log(0, "WriteConf: can't write DB file %s, error %d", path, err);
        return CP_FAILURE;
    }
    // The cache answers with what is now on disk.
    if (cached(path)) (void)ReadConf(path);  // cached, so it has its place: only a null path or a full cache refuse
    return CP_OK;
}

void FreeAllConf() {
    g_cache.clear();
    g_write.sections.clear();
}

List& CP_WriteList() { return g_write; }
