/*
 * Loads libcurl at run time, fills a static CurlLibrary with the functions the client calls, and
 * runs the library's global initialisation. `curl_library` does this once per process, and each
 * caller gets the same table pointer or the same error text.
 */
#include "platform/linux/curl_library.hpp"

#include <dlfcn.h>

#include <mutex>

namespace hm {

namespace {

// The name of Debian's libcurl4 runtime (the library the build's headers describe).
constexpr const char* CURL_SONAME = "libcurl.so.4";

// Stores the symbol cast to the field's pointer type and reports whether it was found.
template <typename Function>
bool find(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  return function != nullptr;
}

std::expected<const CurlLibrary*, std::string> open_curl() {
  // Static, so the returned pointer stays valid for the life of the process.
  static CurlLibrary curl;
  // Never closed: the library's global state lives as long as the process.
  void* library = ::dlopen(CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!library) return std::unexpected(std::string("cannot load ") + CURL_SONAME + ": " + ::dlerror());
  CURLcode (*global_init)(long) = nullptr;
  // The chain stops at the first name not found, so dlerror describes that one; fields filled
  // before it are left set, but no pointer is returned.
  if (!find(library, "curl_global_init", global_init) || !find(library, "curl_easy_init", curl.easy_init) ||
      !find(library, "curl_easy_cleanup", curl.easy_cleanup) || !find(library, "curl_easy_setopt", curl.easy_setopt) ||
      !find(library, "curl_easy_perform", curl.easy_perform) || !find(library, "curl_easy_getinfo", curl.easy_getinfo) ||
      !find(library, "curl_easy_strerror", curl.easy_strerror) ||
      !find(library, "curl_slist_append", curl.slist_append) ||
      !find(library, "curl_slist_free_all", curl.slist_free_all))
    return std::unexpected(std::string(CURL_SONAME) + " lacks a function: " + ::dlerror());
  // easy_strerror is already found by this point, so the failure text can come from it.
  if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return std::unexpected("cannot start libcurl: " + std::string(curl.easy_strerror(code)));
  return &curl;
}

}  // namespace

std::expected<const CurlLibrary*, std::string> curl_library() {
  static std::once_flag once;
  // This placeholder is overwritten inside call_once before any caller reads it.
  static std::expected<const CurlLibrary*, std::string> result = std::unexpected(std::string());
  std::call_once(once, [] { result = open_curl(); });
  // A failure is kept like a success: later calls get the same error, with no new attempt.
  return result;
}

}  // namespace hm
