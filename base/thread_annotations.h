// Clang's thread-safety annotations: with -Wthread-safety the compiler
// checks that a field marked GUARDED_BY(mu) is touched only while mu is
// held. Other compilers see nothing.
#ifndef BRINDLED_BASE_THREAD_ANNOTATIONS_H_
#define BRINDLED_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define BRINDLED_THREAD_ANNOTATION(x) __attribute__((x))
#else
// Expands to nothing, so annotated declarations compile unchanged and the arguments are never
// looked up or evaluated.
#define BRINDLED_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) BRINDLED_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY BRINDLED_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) BRINDLED_THREAD_ANNOTATION(guarded_by(x))
// Covers the data the pointer leads to, not the pointer itself; if the pointer also changes under
// the lock, it needs GUARDED_BY as well.
#define PT_GUARDED_BY(x) BRINDLED_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) \
  BRINDLED_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) \
  BRINDLED_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) \
  BRINDLED_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) \
  BRINDLED_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) \
  BRINDLED_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken, as in TRY_ACQUIRE(true).
#define TRY_ACQUIRE(...) \
  BRINDLED_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) BRINDLED_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) BRINDLED_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) BRINDLED_THREAD_ANNOTATION(lock_returned(x))
// Switches off the checks inside one function's body; callers are still held to its other
// annotations.
#define NO_THREAD_SAFETY_ANALYSIS \
  BRINDLED_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // BRINDLED_BASE_THREAD_ANNOTATIONS_H_
