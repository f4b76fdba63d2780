// Lock rules the compiler checks: under clang with -Wthread-safety, a field
// marked ZERIK_GUARDED_BY(mutex_) may only be touched while mutex_ is held,
// and a function marked ZERIK_REQUIRES(mutex_) only called so. Other
// compilers see nothing.
#pragma once

#if defined(__clang__)
#define ZERIK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZERIK_THREAD_ANNOTATION(x)
#endif

#define ZERIK_CAPABILITY(name) ZERIK_THREAD_ANNOTATION(capability(name))
#define ZERIK_SCOPED_CAPABILITY ZERIK_THREAD_ANNOTATION(scoped_lockable)
#define ZERIK_GUARDED_BY(x) ZERIK_THREAD_ANNOTATION(guarded_by(x))
#define ZERIK_PT_GUARDED_BY(x) ZERIK_THREAD_ANNOTATION(pt_guarded_by(x))
#define ZERIK_REQUIRES(...) ZERIK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZERIK_EXCLUDES(...) ZERIK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZERIK_ACQUIRE(...) ZERIK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZERIK_RELEASE(...) ZERIK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZERIK_TRY_ACQUIRE(...) ZERIK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ZERIK_RETURN_CAPABILITY(x) ZERIK_THREAD_ANNOTATION(lock_returned(x))
#define ZERIK_NO_THREAD_SAFETY_ANALYSIS ZERIK_THREAD_ANNOTATION(no_thread_safety_analysis)
