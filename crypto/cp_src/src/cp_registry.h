// The registry's state and the operations its sources share.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cp/cp_conf.h"

namespace cpreg {

struct Header {
    uint32_t plg_all = 0, plg_enable = 0, plg_kernel = 0, plg_user = 0;
    uint32_t alg_all = 0, alg_enable = 0, alg_kernel = 0, alg_user = 0;
    std::string path;
    uint32_t changes = 0;
    uint32_t size = 0;
};

// The in-memory registry: a plug-in's algorithms are consecutive from its FirstAlg.
struct Registry {
    Header hdr;
    std::vector<PLGCFG> plugins;
    std::vector<ALGCFG> algs;
};

struct MapEntry {
    std::string section;  // the plug-in's name followed by "_alg_map"
    std::string name;
    uint32_t id = 0;
};

extern std::recursive_mutex g_lock;
extern std::unique_ptr<Registry> g_reg;
extern std::vector<MapEntry> g_map;
extern int g_cpm_fd;

uint32_t blockSize(uint32_t plugins, uint32_t algs);
PLGCFG emptyPlugin();

// Records and files.
[[nodiscard]] int getHeader(Header& h, const char* path);
[[nodiscard]] int getPluginDescription(PLGCFG& rec, uint32_t n, const char* path);
// A plug-in section of any name (the [plg] section of a description file).
[[nodiscard]] int getPluginSection(PLGCFG& rec, const std::string& section, const char* path);
[[nodiscard]] int getAlgDescription(ALGCFG& rec, uint32_t m, uint32_t n, const char* path);
int getAllSize(uint32_t* size, const char* path);
[[nodiscard]] int readToMemory(Registry& reg, const char* path);
[[nodiscard]] int recalculate(Registry& reg);
[[nodiscard]] int writeDb(Registry& reg);
std::string mapPath(const std::string& cfg);
[[nodiscard]] int mapParseSection(const std::string& section, const char* prefix, const std::string& path);
[[nodiscard]] int mapSave();
[[nodiscard]] int mapRemoveSection(const char* plugin);
void mapLoadForPlugins(const Registry& reg);

// Loading.
// algs: room records to fill (the plug-in must offer exactly that many), or null.
[[nodiscard]] int loadKernelPlugin(PLGCFG& rec, ALGCFG* algs, uint32_t room, const char* name);
[[nodiscard]] int kernelGetPluginConf(PLGCFG& rec, ALGCFG* algs, uint32_t room);
[[nodiscard]] int kernelFinit(int fd, uint32_t* use_count);
[[nodiscard]] int loadUserPlugin(PLGCFG& rec, uint32_t level_mask, ALGCFG* algs, uint32_t room, bool compare);
[[nodiscard]] int finitUserPlugin(PLGCFG& rec, uint32_t* remaining);
[[nodiscard]] int uninstallUserPlugin(PLGCFG& rec);
void unloadUserLibrary(PLGCFG& rec);
// Loads one registered plug-in (kernel or user) with its algorithm records.
[[nodiscard]] int loadPlugin(Registry& reg, size_t index, uint32_t level_mask);
// Finalises one loaded plug-in; *remaining its open instances.
[[nodiscard]] int finitPlugin(PLGCFG& rec, uint32_t* remaining);

}  // namespace cpreg

// Status texts (also exported as CP_Conf_StatusToStr).
const char* cp_status_text(uint32_t code);
