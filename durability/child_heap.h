// The heap of a snapshot's forked child. The child is forked while other
// threads run; any lock one of them held at that instant stays held in the
// child for ever. glibc's malloc takes its locks around fork and is safe.
// The allocators of the sanitizer builds (AddressSanitizer's and
// ThreadSanitizer's, as GCC 12 ships them) do not: a child that allocated
// while another thread was refilling its cache of the same size blocked for
// good. In those builds SQLite's allocations and C++'s operator new are
// routed through here: in the parent to the sanitizer's allocator as
// before, in the child to a private arena, where the parent's blocks that
// the child frees are left alone. Other builds use the normal heap in both.
//
// Threading: EnterForkedChild only in the child, before it allocates; the
// child is single-threaded. Ownership: the arena is the child's and ends
// with it.
#ifndef BRINDLED_DURABILITY_CHILD_HEAP_H_
#define BRINDLED_DURABILITY_CHILD_HEAP_H_

namespace brindled {

// The calling process is the forked child from here on.
void EnterForkedChild();

}  // namespace brindled

#endif  // BRINDLED_DURABILITY_CHILD_HEAP_H_
