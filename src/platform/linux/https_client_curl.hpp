#pragma once
// HTTPS client on libcurl with OpenSSL. Without `trusted_roots_pem` it trusts only the root
// certificates built into the program, never the machine's own store.
#include <memory>

#include "platform/https_client.hpp"

namespace hm {

std::unique_ptr<HttpsClient> make_curl_https_client(HttpsClientOptions options = {});

}  // namespace hm
