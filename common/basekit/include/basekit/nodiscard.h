/* Marks a function whose status the caller must look at, in C++ and in C:
 * the one mark of the headers that C code includes too. GCC keeps warning in
 * C when the result is cast to void: a C caller handles it. */
#ifndef BASEKIT_NODISCARD_H
#define BASEKIT_NODISCARD_H

#if defined(__cplusplus)
#define KORMINE_NODISCARD [[nodiscard]]
#elif defined(__GNUC__)
#define KORMINE_NODISCARD __attribute__((warn_unused_result))
#else
#define KORMINE_NODISCARD
#endif

#endif
