/* The plug-in registry libplugreg: the installed crypto plug-ins and their
 * algorithms (cpm.cfg in the system configuration directory), the algorithm
 * name map (cpm.map), loading the plug-ins, finding an algorithm for a
 * request, and administration. Every function returns a crypto status
 * (CP_OK = 1) unless said otherwise; failures are logged through CP_Log. */
#ifndef CP_CP_CONF_H
#define CP_CP_CONF_H

#include <stddef.h>

#include "cp/cp_log.h"
#include "cp/cp_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- start, lookup, information ---- */

/* Starts the registry once per process (a second call answers CP_OK):
 * level_mask bit 0 kernel plug-ins, bit 1 user plug-ins; open_device opens
 * the packet module's device first (CP_CANT_OPEN_DRIVER when it cannot);
 * key (or null) is handed to every user plug-in that loads. A plug-in that
 * fails to load does not fail the start; a registry file that fails its
 * checks does. */
KORMINE_NODISCARD CP_API int CP_Conf_Init(uint32_t level_mask, int open_device, const void* key, uint32_t key_len);
/* Unloads the plug-ins (one with instances still open stays in memory),
 * frees the registry, closes the device, stops the log. CP_OK. */
CP_API int CP_Conf_Finit(void);
/* Finds the algorithm for a request: the built-in NULL, LZS and DEFLATE
 * first, then the enabled algorithms of the loaded, enabled plug-ins in
 * order (Id, Type and Mode equal; Keylen, when asked, within the limits;
 * a level bit in common). With out: a new instance (free it with
 * CP_Conf_ReturnAlg and free()), counted against its plug-in. Without out:
 * the request is overwritten with the descriptor and info (when given)
 * receives the plug-in's version, date, company and flags.
 * CP_OK, CP_NO_MEMORY or CP_NOT_FOUND. */
KORMINE_NODISCARD CP_API int CP_Conf_GetAlg(CP_ALG_INFO* request, CP_PLUGIN_INFO* info, CP_ALG_INSTANCE** out);
/* Gives an instance's count back to its plug-in (the instance itself stays the caller's). */
CP_API void CP_Conf_ReturnAlg(CP_ALG_INSTANCE* inst);
/* The packet module's device descriptor, -1 when not open. */
CP_API void CP_Conf_GetCPMDevHandle(int* fd);
/* Copies of the n-th plug-in record and of its m-th algorithm record:
 * CP_OK, CP_INVALID_HANDLE (no registry) or CP_NOT_FOUND. */
KORMINE_NODISCARD CP_API int CP_Conf_GetPluginInfo(uint32_t n, PLGCFG* out);
KORMINE_NODISCARD CP_API int CP_Conf_GetAlgInfo(uint32_t n, uint32_t m, ALGCFG* out);
/* Hands the plug-in crypt key to every loaded, enabled plug-in: CP_OK or the last failure. */
KORMINE_NODISCARD CP_API int CP_Conf_SetPluginsKey(const void* key, uint32_t len);
/* Seeds one user plug-in's random generator: its result, CP_NOT_FOUND, CP_NOT_SUPPORTED. */
KORMINE_NODISCARD CP_API int CP_Conf_InitPluginRNG(const char* name, const void* seed, uint32_t len,
                                                   const char* source);
/* Text of a status; an unknown code gives "error code %u" written into buf
 * (when given, at least 32 bytes) and returned, else "Unknown error". */
CP_API const char* CP_Conf_StatusToStr(uint32_t code, char* buf);
/* The id the name map gives an algorithm name (exact comparison), or 0. */
CP_API uint32_t CP_Conf_DMapLookTable(const char* name);

/* ---- administration (each change is written to cpm.cfg at once, the old file kept as cpm.bak) ---- */

/* Installs a plug-in from its description file, or from its library (a
 * source ending in ".so"). CP_OK or CP_TWIN_ALGORITHMS (an algorithm that an
 * enabled one of another plug-in offers stays disabled); CP_ALREADY_EXISTS. */
KORMINE_NODISCARD CP_API int CP_Conf_InstallPlugin(const char* source, const char* library,
                                                   void (*callback)(const PLGCFG*));
/* CP_IN_USE with *use_count while instances are open; CP_NOT_FOUND. */
KORMINE_NODISCARD CP_API int CP_Conf_UninstallPlugin(const char* name, uint32_t* use_count);
KORMINE_NODISCARD CP_API int CP_Conf_EnablePlugin(const char* name);
KORMINE_NODISCARD CP_API int CP_Conf_DisablePlugin(const char* name);
KORMINE_NODISCARD CP_API int CP_Conf_EnableAlg(const char* name, const CP_ALG_INFO* alg);
KORMINE_NODISCARD CP_API int CP_Conf_DisableAlg(const char* name, const CP_ALG_INFO* alg);

/* ---- records and files ---- */

/* 1 when a and b match: Id, Type and Mode equal where both are set, and b's
 * level bits among a's where both have some; else CP_NOT_EQUAL. */
CP_API int CP_Conf_AlgInfoCmp(const CP_ALG_INFO* a, const CP_ALG_INFO* b);
/* Flags text ("kernel,enable", "user,disable") to the flags word and back. */
KORMINE_NODISCARD CP_API int CP_Conf_ParseFlags(const char* text, uint32_t* flags);
KORMINE_NODISCARD CP_API int CP_Conf_ExpandFlags(uint32_t flags, char* buf, size_t size);
/* The registry file's path (system configuration directory, cpm.cfg). */
CP_API const char* CP_Conf_CPCFG(void);
KORMINE_NODISCARD CP_API int CP_Conf_FlushCfg(void);

/* ---- devices and kernel plug-ins (also for plug-ins driving their own kernel part) ---- */

/* Loads kernel module <module>[-<suffix>] into the packet module host (its
 * device then appears). CP_OK or CP_START_DRIVER_ERROR. Names are plain
 * names, never paths and never given to a shell. */
KORMINE_NODISCARD CP_API int LoadKernelDriver(const char* module, const char* suffix, const char* device);
/* Unloads every module whose name begins with name. Always CP_OK. */
CP_API int UnLoadKernelDriver(const char* name);
/* Opens a device read-write and close-on-exec, three attempts a second
 * apart: CP_OK or CP_CANT_OPEN_DRIVER. */
KORMINE_NODISCARD CP_API int _CP_OpenKernelDriver(int* fd, const char* name);
CP_API void _CP_CloseKernelDriver(int fd);
/* One request on a device: CP_OK, or CP_IOCTL_ERROR. */
KORMINE_NODISCARD CP_API int CP_AppAskKernel(int fd, unsigned long code, void* block);
/* Requests of one code sent together (as many as the device takes at once,
 * then the next such group) and answered in order: rcs[i] as
 * CP_AppAskKernel's for blocks[i]. */
CP_API void CP_AppAskKernelMany(int fd, unsigned long code, void* const* blocks, int* rcs, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
