#ifndef RESIDENT_PREFAULT_H_
#define RESIDENT_PREFAULT_H_

#include <cstddef>

namespace resident {

// Faults in the pages under [data, data + bytes) with one call. Touching
// fresh pages one by one costs a fault each, which in a virtual machine can
// take longer than reading the page from the pipe. Best effort: kernels
// before 5.14 do not know the advice and fault the pages in as they are
// touched.
void Prefault(void* data, std::size_t bytes);

}  // namespace resident

#endif  // RESIDENT_PREFAULT_H_
