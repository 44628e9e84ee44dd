/* Clang's thread-safety attributes: which mutex guards a field, which a function needs held,
 * takes or gives back. Clang checks them with -Wthread-safety; other compilers see nothing. */
#ifndef TARN_COMMON_THREAD_ANNOTATIONS_H
#define TARN_COMMON_THREAD_ANNOTATIONS_H

#if defined(__clang__)
#define TARN_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TARN_THREAD_ATTRIBUTE(x)
#endif

/* A type whose objects are locks. */
#define CAPABILITY(name) TARN_THREAD_ATTRIBUTE(capability(name))
/* An RAII type that holds a lock for its lifetime. */
#define SCOPED_CAPABILITY TARN_THREAD_ATTRIBUTE(scoped_lockable)
/* A field read or written only with the lock held. */
#define GUARDED_BY(lock) TARN_THREAD_ATTRIBUTE(guarded_by(lock))
/* A pointer field whose target is touched only with the lock held. */
#define PT_GUARDED_BY(lock) TARN_THREAD_ATTRIBUTE(pt_guarded_by(lock))
/* A function called with the locks held. */
#define REQUIRES(...) TARN_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
/* A function that takes or gives back the locks. */
#define ACQUIRE(...) TARN_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TARN_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
/* A function called without the locks (it takes them itself). */
#define EXCLUDES(...) TARN_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
/* A function the analysis does not check; say why beside it. */
#define NO_THREAD_SAFETY_ANALYSIS TARN_THREAD_ATTRIBUTE(no_thread_safety_analysis)

#endif /* TARN_COMMON_THREAD_ANNOTATIONS_H */
