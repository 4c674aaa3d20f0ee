#pragma once
// libcurl, opened on the first download instead of at exec: it brings some forty libraries
// (TLS, Kerberos, LDAP, SSH...) whose loading and relocation would otherwise come before the
// window, and which would also slow every later library load (the OpenGL driver's among
// them) by lengthening the global symbol scope. It is opened into a scope of its own.
#include <curl/curl.h>

#include <expected>
#include <string>

namespace hm {

// The libcurl functions the HTTPS client calls.
struct CurlLibrary {
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The library, opened and globally initialised once for the process; the error says why it
// could not be. Safe to call from several threads at once.
std::expected<const CurlLibrary*, std::string> curl_library();

}  // namespace hm
