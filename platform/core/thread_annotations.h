/*
 * Names for Clang's thread-safety attributes, to be written on mutexes, the data they guard and
 * the functions that lock them; they all expand through ACESSO_TSA, so a single switch turns them
 * on or off.
 */
#pragma once

// Clang's thread-safety analysis; the macros vanish on other compilers.
#if defined(__clang__)
#define ACESSO_TSA(x) __attribute__((x))
#else
// Drops its argument, so other compilers never meet an attribute name they do not know.
#define ACESSO_TSA(x)
#endif

#define CAPABILITY(x) ACESSO_TSA(capability(x))
#define SCOPED_CAPABILITY ACESSO_TSA(scoped_lockable)
#define GUARDED_BY(x) ACESSO_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) ACESSO_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ACESSO_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ACESSO_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ACESSO_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ACESSO_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ACESSO_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ACESSO_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ACESSO_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ACESSO_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) ACESSO_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ACESSO_TSA(no_thread_safety_analysis)
