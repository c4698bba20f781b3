#pragma once
// Clang's thread-safety attributes: which lock guards a member, which a
// function needs, takes, gives back or must not hold. -Wthread-safety checks
// them under clang; with other compilers they expand to nothing.
#if defined(__clang__)
#define S7_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define S7_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) S7_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY S7_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) S7_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) S7_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) S7_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) S7_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) S7_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) S7_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) S7_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) S7_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS S7_THREAD_ANNOTATION(no_thread_safety_analysis)
