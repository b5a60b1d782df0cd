// Clang thread-safety attributes; they compile to nothing elsewhere. Every
// layer names its locks with these, the platform's own included.
#pragma once

#if defined(__clang__)
#define PE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) PE_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRE(...) PE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define REQUIRES(...) PE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) PE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS PE_THREAD_ANNOTATION(no_thread_safety_analysis)
#define LOCK_RETURNED(x) PE_THREAD_ANNOTATION(lock_returned(x))
#define ASSERT_CAPABILITY(x) PE_THREAD_ANNOTATION(assert_capability(x))
