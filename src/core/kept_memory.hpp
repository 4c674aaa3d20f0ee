#pragma once
// Memory that is kept on purpose for the rest of the process (never freed while something may
// still use it): marked so that LeakSanitizer does not report it in the sanitizer build.
#if defined(__SANITIZE_ADDRESS__)
#define HM_LEAK_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HM_LEAK_SANITIZER 1
#endif
#endif

#ifdef HM_LEAK_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

namespace hm {

inline void keep_for_process_life(const void* object) {
#ifdef HM_LEAK_SANITIZER
  __lsan_ignore_object(object);
#else
  (void)object;
#endif
}

}  // namespace hm
