#pragma once
// HTTPS downloads: one GET at a time per call, the whole body kept in memory.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hm {

struct HttpHeader {
  std::string name;
  std::string value;
};

// The final response after any redirects: its status, its headers in the order received and
// its body (decoded when it came gzip-compressed).
struct HttpResponse {
  unsigned status = 0;
  std::vector<HttpHeader> headers;
  std::string body;
};

// The value of the first header called `name`, compared ASCII case-insensitively.
std::optional<std::string> find_header(const HttpResponse& response, std::string_view name);

// How every request of one client behaves. The defaults are the program's; tests shorten them.
struct HttpsClientOptions {
  std::chrono::milliseconds connect_timeout{30'000};
  // A download that receives nothing for this long is abandoned. There is no overall limit,
  // so a slow but steady download of a large list still completes.
  std::chrono::milliseconds stall_limit{60'000};
  // The real threat lists are well under 1 MiB; anything far larger is not one of them.
  std::uint64_t max_body_bytes = 64ull << 20;
  unsigned max_redirects = 5;
  // PEM root certificates to trust instead of the built-in set.
  std::optional<std::string> trusted_roots_pem;
};

class HttpsClient {
 public:
  virtual ~HttpsClient() = default;

  // GET of an "https://" URL with `headers` added to the request. Redirects are followed only
  // to "https://" URLs; proxies from the environment are not used. Any response that arrives
  // is returned, whatever its status; the error is a display text for a transport failure.
  // Safe to call from several threads at once.
  virtual std::expected<HttpResponse, std::string> get(const std::string& url,
                                                       const std::vector<HttpHeader>& headers) const = 0;
};

}  // namespace hm
