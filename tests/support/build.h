// What the tests know of the build they run in.
#pragma once

namespace testing_support {

// Is AddressSanitizer in? It reserves more address space than a test's
// memory limit allows.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kUnderAsan = true;
#else
inline constexpr bool kUnderAsan = false;
#endif
#else
inline constexpr bool kUnderAsan = false;
#endif

// Do the programs enter their sandbox (Landlock, system-call filter)? Not in
// sanitizer builds, nor when the build turns it off (CGI_SANDBOX).
#if defined(CGI_TEST_SANDBOX) && CGI_TEST_SANDBOX
inline constexpr bool kSandboxed = !kUnderAsan;
#else
inline constexpr bool kSandboxed = false;
#endif

}  // namespace testing_support
