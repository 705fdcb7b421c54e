// Clang's thread-safety annotations: which lock guards which data, what a function
// needs held, and the order locks are taken in. `-Wthread-safety` checks them at
// compile time; other compilers see nothing.
#pragma once

#if defined(__clang__)
#define CORVIX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CORVIX_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a capability named `x` in diagnostics).
#define CAPABILITY(x) CORVIX_THREAD_ANNOTATION(capability(x))
// A type that holds a lock for its lifetime.
#define SCOPED_CAPABILITY CORVIX_THREAD_ANNOTATION(scoped_lockable)

// Data read and written only with `x` held; for pointers, the data pointed to.
#define GUARDED_BY(x) CORVIX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) CORVIX_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this lock is taken after (before) the ones named.
#define ACQUIRED_AFTER(...) CORVIX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) CORVIX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// The caller holds (must not hold) the locks named.
#define REQUIRES(...) CORVIX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) CORVIX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) CORVIX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes or gives up the locks named (the object itself when none are).
#define ACQUIRE(...) CORVIX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) CORVIX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) CORVIX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) CORVIX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CORVIX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// Tells the analysis the lock is held here, where it cannot see why.
#define ASSERT_CAPABILITY(x) CORVIX_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the lock named.
#define RETURN_CAPABILITY(x) CORVIX_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS CORVIX_THREAD_ANNOTATION(no_thread_safety_analysis)
