/*
 * One madvise call populates a byte range's pages when MADV_POPULATE_WRITE is defined; otherwise
 * the call does nothing.
 */
#include "resident/prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace resident {

void Prefault(void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // madvise needs a page-aligned start, so the mask rounds the start down; the end is left
  // unaligned.
  const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(data) + bytes;
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace resident
