#pragma once
// How much of the heap stays with the program once downloads end. glibc's allocator gives a thread
// that allocates while the arena it would use is busy an arena of its own, up to eight per core, and
// what a thread frees stays in its arena for that arena's later allocations. Every download runs on
// threads of its own (its run, its segments, its sampler, its hasher), so a burst of downloads spread
// its memory over dozens of arenas, and that memory stayed resident once they had ended. The rule
// and what was measured: docs/ARCHITECTURE.md, "Memory".

namespace quilvo {

// The allocation arenas a program keeps at most. Measured with 200 downloads of 256 KiB at once:
// peak resident memory 60 MiB with glibc's default (64 here), 33 with 8, 26 with 4, 24 with 1, and
// less CPU time with fewer (2.2 s against 2.9 s); a 1 GiB download was as fast with 4 as with 64.
inline constexpr int kHeapArenas = 4;

// Caps the heap at kHeapArenas arenas (mallopt M_ARENA_MAX). Called first thing in a program's
// main(), before any thread starts: arenas made before it stay. A refusal keeps glibc's default.
void limit_heap_arenas() noexcept;

// Hands the heap's free memory back to the system (malloc_trim), from every arena and from inside
// them, not only at their tops. Blocks for the walk over the heap (milliseconds for hundreds of
// MiB; each arena is locked in turn, so another thread's allocation waits that long at most); takes
// no lock of the program. The engine calls it whenever its last running job has ended.
void release_free_memory() noexcept;

}  // namespace quilvo
