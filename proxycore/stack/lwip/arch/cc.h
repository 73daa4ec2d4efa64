/* lwIP's compiler and platform glue: standard C types, little endian is found
 * by lwIP itself from the compiler; assertions abort through our hook. */
#ifndef VANTIK_LWIP_ARCH_CC_H
#define VANTIK_LWIP_ARCH_CC_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif
uint32_t vantikLwipRand(void);
/* lwIP's heap (heap.cc). */
void* vantikLwipMalloc(size_t size);
void* vantikLwipCalloc(size_t count, size_t size);
void vantikLwipFree(void* p);
void vantikLwipAssert(const char* message, const char* file, int line);
#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x) vantikLwipAssert((x), __FILE__, __LINE__)
#define LWIP_NO_UNISTD_H 1

#endif /* VANTIK_LWIP_ARCH_CC_H */
