/* Whether AddressSanitizer builds this code (KORMINE_ASAN), and the poisoning
 * of memory that a cache of our own keeps for reuse: kept memory stays
 * poisoned until it is handed out again, so the sanitizer still sees a use
 * after release and an overrun into kept memory. Without the sanitizer both
 * marks are nothing. */
#ifndef BASEKIT_ASAN_H
#define BASEKIT_ASAN_H

#if defined(__SANITIZE_ADDRESS__)
#define KORMINE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORMINE_ASAN 1
#endif
#endif

#ifdef KORMINE_ASAN
#include <sanitizer/asan_interface.h>
#define KORMINE_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KORMINE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KORMINE_POISON(p, n) ((void)(p), (void)(n))
#define KORMINE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#endif
