#pragma once

namespace core {

// Keeps blocks of 1 MiB and more out of the heap for the whole run, and the
// heap's free top at most 2 MiB. By default the allocator raises both bounds
// each time a large block is freed; from then on the megabyte blocks of a
// configuration of thousands of tags live in the heap, and each restart
// leaves them as holes spread over the arenas of many threads: the resident
// size climbed with every restart. The free top is kept up to 2 MiB so that
// the blocks a poll's publication frees are reused by the next poll instead
// of being handed back and faulted in again. Call once at start-up; an
// operator's own MALLOC_MMAP_THRESHOLD_ or GLIBC_TUNABLES setting wins.
void KeepLargeBlocksOutOfTheHeap();

// Hands the pages of freed heap memory back to the system. A new
// configuration frees the old one's plans, tables and buffers at once; the
// allocator keeps those pages resident unless asked. Costs a walk over the
// free lists: call it after such events, not per poll.
void ReleaseFreedMemory();

}  // namespace core
