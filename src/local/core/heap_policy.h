#pragma once

namespace local {

// Sets how the process's heap gives memory back to the system, once at start, before any thread.
//
// glibc starts by mapping every block of 128 KiB or more on its own and by trimming the heap's top
// past 128 KiB free, and raises both only as mapped blocks are freed. A search's key vectors grow
// by doubling through sizes it has not seen, so each run of a summary faulted in again, page by
// page, the memory the run before had just given back: three times the work for some summaries on
// a virtual machine. Fixed from the start (blocks of 32 MiB or more mapped on their own, as glibc's
// own ceiling has it, and up to 32 MiB kept free at the top of each heap, half its ceiling), the
// blocks of one search are reused by the next, and what is kept stays bounded. After a large
// request body the front still gives everything free back at once.
//
// glibc also gives threads up to eight heaps per core. Blocks kept free in one heap then serve no
// other, and eight costly summaries at once held a third more memory than their shared budget.
// Two heaps per core keep them near it (418 to 454 MiB against 494 to 531 on ten million records);
// one heap per core held less still (367 to 379 MiB), but its syslog readers waited on each
// other's heap and took TCP messages 6 to 12% slower.
//
// A MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_ or MALLOC_ARENA_MAX set in the environment is
// left as it is.
void keepFreedMemoryForReuse();

}  // namespace local
