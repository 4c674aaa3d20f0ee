/*
 * Fetches HTTPS resources with libcurl, loaded through curl_library, and holds each response in
 * memory. get sets up one easy handle and then performs requests in a loop, following redirects
 * itself: each target must be https, and max_redirects caps how many are followed. Three callbacks
 * share a Transfer. on_header keeps the last response's headers, on_body appends the body, and
 * on_progress aborts a transfer that has moved no bytes for stall_limit. Each callback sets a flag
 * that get turns into an error message. Trust comes from trusted_roots_pem or from the embedded CA
 * bundle.
 */
#include "platform/linux/https_client_curl.hpp"

#include "core/embedded.hpp"
#include "core/text.hpp"
#include "platform/linux/curl_library.hpp"

// Debian's ca-certificates bundle, embedded at build time (cmake/data/ca_bundle.cmake).
HM_EMBEDDED_BLOB(hm_ca_bundle)

namespace hm {

namespace {

using Clock = std::chrono::steady_clock;

bool is_https_url(std::string_view url) { return ascii_istarts_with(url, "https://"); }

// Whole seconds print as seconds, e.g. 30000 ms gives "30 s" and 1500 ms gives "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// What the callbacks of one request see and leave behind.
struct Transfer {
  const HttpsClientOptions* options = nullptr;
  HttpResponse response;
  std::uint64_t header_bytes = 0;
  // Bytes received so far (headers and raw body); any change counts as progress.
  std::uint64_t progress_mark = 0;
  Clock::time_point last_progress;
  bool body_too_large = false;
  bool headers_too_large = false;
  bool stalled = false;

  // Called before each hop of the redirect loop, so the size limits and stall timing restart per
  // hop. The failure flags are not reset here, because any set flag has already ended get.
  void start() {
    response = HttpResponse{};
    header_bytes = 0;
    progress_mark = 0;
    last_progress = Clock::now();
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  transfer->header_bytes += length;
  // Headers are held in memory like the body, so an endless stream of them is refused too.
  if (transfer->header_bytes > transfer->options->max_body_bytes) {
    transfer->headers_too_large = true;
    return 0;
  }
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new response begins (a redirect or an interim status): only the last one's headers count.
    transfer->response.headers.clear();
    return length;
  }
  std::vector<HttpHeader>& headers = transfer->response.headers;
  if ((line.starts_with(' ') || line.starts_with('\t')) && !headers.empty()) {
    // Folded continuation of the previous header's value.
    std::string_view more = trim_ascii(line);
    if (!more.empty()) headers.back().value.append(" ").append(more);
    return length;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;  // the blank line that ends the headers
  // Only the first colon splits the line, so a value may itself hold colons, as a time does.
  headers.push_back({std::string(trim_ascii(line.substr(0, colon))), std::string(trim_ascii(line.substr(colon + 1)))});
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  // Counted after decoding, so a small compressed body cannot expand without limit.
  if (transfer->response.body.size() + length > transfer->options->max_body_bytes) {
    transfer->body_too_large = true;
    return 0;
  }
  transfer->response.body.append(data, length);
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* transfer = static_cast<Transfer*>(user);
  // Adding header bytes lets a slow stream of headers count as progress too.
  auto mark = transfer->header_bytes + static_cast<std::uint64_t>(downloaded) + static_cast<std::uint64_t>(uploaded);
  Clock::time_point now = Clock::now();
  if (mark != transfer->progress_mark) {
    transfer->progress_mark = mark;
    transfer->last_progress = now;
    return 0;
  }
  // Example: with stall_limit 30 s, the first callback 30 s or more after the mark last changed
  // aborts the transfer.
  if (now - transfer->last_progress >= transfer->options->stall_limit) {
    transfer->stalled = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

// The deleters keep the CurlLibrary pointer because the cleanup functions come from the loaded
// library.
struct EasyDeleter {
  const CurlLibrary* curl;
  void operator()(CURL* easy) const { curl->easy_cleanup(easy); }
};
struct HeaderListDeleter {
  const CurlLibrary* curl;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};

class CurlHttpsClient final : public HttpsClient {
 public:
  explicit CurlHttpsClient(HttpsClientOptions options) : options_(std::move(options)) {}

  std::expected<HttpResponse, std::string> get(const std::string& url,
                                               const std::vector<HttpHeader>& headers) const override {
    if (!is_https_url(url)) return std::unexpected("only https URLs are fetched: " + url);

    const std::expected<const CurlLibrary*, std::string> library = curl_library();
    if (!library) return std::unexpected(library.error());
    const CurlLibrary& curl = **library;

    std::unique_ptr<CURL, EasyDeleter> easy(curl.easy_init(), EasyDeleter{&curl});
    if (!easy) return std::unexpected(std::string("cannot start a download"));
    CURL* e = easy.get();

    std::unique_ptr<curl_slist, HeaderListDeleter> header_list(nullptr, HeaderListDeleter{&curl});
    for (const HttpHeader& header : headers) {
      std::string line = header.name + ": " + header.value;
      curl_slist* extended = curl.slist_append(header_list.get(), line.c_str());
      if (!extended) return std::unexpected(std::string("out of memory"));
      // slist_append returns the list head, which after the first append is the pointer already
      // held. Releasing before reset stops that same list from being freed. On failure, the old
      // list stays owned and is freed.
      header_list.release();
      header_list.reset(extended);
    }

    Transfer transfer;
    transfer.options = &options_;
    // libcurl writes into this buffer during every easy_perform. It is cleared before each hop, so
    // an empty buffer means libcurl gave no detail.
    char error_text[CURL_ERROR_SIZE] = {};

    std::span<const std::uint8_t> builtin = hm_ca_bundle_bytes();
    std::string_view roots = options_.trusted_roots_pem
                                 ? std::string_view(*options_.trusted_roots_pem)
                                 : std::string_view(reinterpret_cast<const char*>(builtin.data()), builtin.size());
    // With CURL_BLOB_NOCOPY, libcurl reads the PEM text in place, so the text must outlive the
    // easy handle.
    curl_blob roots_blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};

    curl.easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
    curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects are followed below, one at a time, so each target can be checked first.
    curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl.easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    // An empty proxy name switches off the proxy variables of the environment.
    curl.easy_setopt(e, CURLOPT_PROXY, "");
    curl.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl.easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots_blob);
    // No certificate folder of the machine either: only the roots above are trusted.
    curl.easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl.easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
    curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl.easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
    curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl.easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    curl.easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl.easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl.easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);

    std::string current = url;
    // redirects counts the hops already followed. With max_redirects 3, the fourth redirect
    // response fails with "more than 3 redirects".
    for (unsigned redirects = 0;; ++redirects) {
      curl.easy_setopt(e, CURLOPT_URL, current.c_str());
      transfer.start();
      error_text[0] = '\0';
      CURLcode code = curl.easy_perform(e);
      // The flags are checked before the curl code because each abort also makes easy_perform fail
      // with a generic error.
      if (transfer.stalled)
        return std::unexpected("download stalled: nothing received for " + duration_text(options_.stall_limit));
      if (transfer.body_too_large)
        return std::unexpected("response body exceeds the limit of " + std::to_string(options_.max_body_bytes) +
                               " bytes");
      if (transfer.headers_too_large)
        return std::unexpected("response headers exceed the limit of " + std::to_string(options_.max_body_bytes) +
                               " bytes");
      if (code != CURLE_OK)
        return std::unexpected(error_text[0] != '\0' ? std::string(error_text) : std::string(curl.easy_strerror(code)));

      long status = 0;
      curl.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      transfer.response.status = static_cast<unsigned>(status);
      char* location = nullptr;
      curl.easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
      // A status outside 3xx, or a 3xx without a target libcurl could resolve, is the final answer
      // whatever its status, e.g. 404.
      if (status < 300 || status > 399 || location == nullptr) return std::move(transfer.response);

      if (redirects == options_.max_redirects)
        return std::unexpected("more than " + std::to_string(options_.max_redirects) + " redirects");
      // location is the absolute URL libcurl resolved from the Location header, so a relative
      // target is checked with the current scheme.
      if (!is_https_url(location)) return std::unexpected(std::string("redirect to a non-https URL refused: ") + location);
      // Copied because location points into memory owned by the handle.
      current = location;
    }
  }

 private:
  HttpsClientOptions options_;
};

}  // namespace

std::unique_ptr<HttpsClient> make_curl_https_client(HttpsClientOptions options) {
  return std::make_unique<CurlHttpsClient>(std::move(options));
}

}  // namespace hm
