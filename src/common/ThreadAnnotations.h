// Clang's thread-safety annotations. Clang checks them (-Wthread-safety); other compilers see
// empty macros.
#pragma once

#if defined(__clang__)
#define QRV_THREAD_ANNOTATION(x) __attribute__((x))
#else
// The argument is dropped, so an attribute name such as guarded_by never reaches a compiler that
// may not know it.
#define QRV_THREAD_ANNOTATION(x)
#endif

#define QRV_CAPABILITY(x) QRV_THREAD_ANNOTATION(capability(x))
#define QRV_SCOPED_CAPABILITY QRV_THREAD_ANNOTATION(scoped_lockable)
#define QRV_GUARDED_BY(x) QRV_THREAD_ANNOTATION(guarded_by(x))
#define QRV_ACQUIRED_AFTER(...) QRV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller must already hold the lock, whereas QRV_EXCLUDES demands that it does not, for
// functions that lock it themselves.
#define QRV_REQUIRES(...) QRV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QRV_ACQUIRE(...) QRV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QRV_RELEASE(...) QRV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QRV_EXCLUDES(...) QRV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QRV_NO_THREAD_SAFETY_ANALYSIS QRV_THREAD_ANNOTATION(no_thread_safety_analysis)
