// Sanitizer settings of every test program, compiled in so that they hold
// however the test is started (ctest, by hand, under a debugger).
// gcc says ThreadSanitizer through __SANITIZE_THREAD__, clang through __has_feature.
#if defined(__SANITIZE_THREAD__)
#define QUILLON_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUILLON_UNDER_TSAN 1
#endif
#endif

extern "C" {
const char* __asan_default_options() { return "detect_leaks=1:detect_stack_use_after_return=0"; }
const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
// Allocations that system libraries make once and keep until the process ends.
const char* __lsan_default_suppressions() {
    return "leak:libfontconfig\nleak:libQt6Gui\nleak:libQt6Core\nleak:libQt6Widgets\nleak:libdbus\nleak:libglib\n";
}
#if defined(QUILLON_UNDER_TSAN) && defined(QUILLON_TSAN_SUPPRESSIONS)
// Both stacks of every report; a report fails the test through the exit code.
const char* __tsan_default_options() { return "second_deadlock_stack=1:history_size=4"; }
// The text of tests/tsan.supp (see the top-level CMakeLists.txt).
const char* __tsan_default_suppressions() {
    return
#include QUILLON_TSAN_SUPPRESSIONS
        ;
}
#endif
}
