#pragma once
// HTTPS client on WinHTTP. Without `trusted_roots_pem` it trusts only the root certificates
// built into the program, never the machine's own store: WinHTTP is told to let an unknown
// root pass, and the server's chain is then built against those roots alone before the
// response is read.
#include <memory>

#include "platform/https_client.hpp"

namespace hm {

std::unique_ptr<HttpsClient> make_winhttp_https_client(HttpsClientOptions options = {});

}  // namespace hm
