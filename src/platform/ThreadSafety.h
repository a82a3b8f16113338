// Locking rules stated in declarations, checked by clang's thread-safety analysis
// (-Wthread-safety) and ignored by other compilers. A mutex type is a CAPABILITY, a lock object
// a SCOPED_CAPABILITY; a field that only changes under a mutex is GUARDED_BY it, and a function
// that expects its caller to hold one REQUIRES it.
#ifndef OVTRACE_PLATFORM_THREADSAFETY_H
#define OVTRACE_PLATFORM_THREADSAFETY_H

#if defined(__clang__)
#define OVTRACE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OVTRACE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) OVTRACE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY OVTRACE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) OVTRACE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) OVTRACE_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) OVTRACE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) OVTRACE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) OVTRACE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) OVTRACE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// For the few functions whose locking the analysis cannot follow; each says why.
#define NO_THREAD_SAFETY_ANALYSIS OVTRACE_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif
