#pragma once

namespace qirelo {

// Whether this build carries AddressSanitizer or ThreadSanitizer, whose
// runtimes read files named in their options and run programs and trace
// threads to report: what confines a process has to leave them that.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace qirelo
