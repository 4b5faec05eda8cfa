/* Test builds with KORMINE_KEYFILE only: the key bytes each packet-module
 * instance was opened with, kept from its open to its close, so that the SA
 * database can write a captured test's ESP key file. Other builds have none
 * of this. */
#ifndef CP_KEYNOTE_H
#define CP_KEYNOTE_H

#ifdef KORMINE_KEYFILE

#include <stdint.h>

#include <string>

#include "cp/cp_plugin.h"

CP_API void cp_keynote_add(const void* instance, const void* key, uint32_t length);
CP_API void cp_keynote_drop(const void* instance);
/* The bytes noted for an instance; false when none were. */
[[nodiscard]] CP_API bool cp_keynote_get(const void* instance, std::string& key);

#endif
#endif
