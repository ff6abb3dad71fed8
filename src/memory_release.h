// Returning freed heap memory to the system. The allocator keeps the pages of
// freed blocks for reuse; after a flush releases a whole memtable, or a
// compaction its merge tables, that is tens of MB the process would keep
// resident for nothing.
//
// Thread-safety: any thread may call it.
#pragma once

namespace quillmere {

// Gives the free pages of every heap arena back to the system (a no-op where
// the allocator has no such call).
void release_free_memory();

}  // namespace quillmere
