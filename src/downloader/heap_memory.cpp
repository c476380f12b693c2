/*
 * Adjusts glibc's process-wide heap and discards both calls' results.
 */
#include "downloader/heap_memory.h"

#include <malloc.h>

namespace quilvo {

void limit_heap_arenas() noexcept { ::mallopt(M_ARENA_MAX, kHeapArenas); }

// The 0 asks for no extra top padding.
void release_free_memory() noexcept { ::malloc_trim(0); }

}  // namespace quilvo
