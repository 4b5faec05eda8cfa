/* Paths of the build and source trees that a test or benchmark program is
 * given. The program's compile definitions name them (PKTCORE_BIN and the
 * like) as calls of kormine_path, answered by a small source the build
 * generates for the program, so that no other source of the program holds a
 * path and a clone of the tree elsewhere compiles them from the cache. */
#ifndef KORMINE_PATHS_H
#define KORMINE_PATHS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The path the build gave the program under this name; the program aborts
 * on a name it was not given (a misspelt definition fails at once). */
const char* kormine_path(const char* name);

#ifdef __cplusplus
}
#endif

#endif
