/*
 * Fetches https URLs over WinHTTP and checks each server against a fixed set of root certificates.
 * The client opens one session with no proxy at construction and sets its timeouts there. get()
 * makes one request per hop through get_once() and follows each redirect itself, only once the
 * target is https. Each request is sent with WinHTTP's unknown-root check off; RootPinnedChains
 * then chains the server's certificate to the configured or embedded roots before the status,
 * headers and body (capped at max_body_bytes) are read.
 */
#include "platform/windows/winhttp_https_client.hpp"

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <optional>
#include <span>

#include "core/embedded.hpp"
#include "platform/http_message.hpp"
#include "platform/windows/system_error_text.hpp"
#include "platform/windows/wide_text.hpp"

// Debian's ca-certificates bundle, embedded at build time (cmake/data/ca_bundle.cmake).
HM_EMBEDDED_BLOB(hm_ca_bundle)

namespace hm {

namespace {

constexpr std::string_view PEM_BEGIN = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view PEM_END = "-----END CERTIFICATE-----";

// Whole seconds print as seconds, anything else in milliseconds: 30000 gives "30 s", 1500 gives
// "1500 ms", and 0 gives "0 s".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// The value later goes to WinHTTP as an int, so it is kept within 1..INT_MAX: 0 or a negative
// limit becomes 1 ms, and 5000000000 ms becomes 2147483647.
DWORD clamp_ms(std::chrono::milliseconds d) {
  return static_cast<DWORD>(std::clamp<long long>(d.count(), 1, INT_MAX));
}

std::string winhttp_error_text(DWORD code) { return system_error_text(code, GetModuleHandleW(L"winhttp.dll")); }

// Owns one HINTERNET and closes it on destruction; with copy deleted and no move, each handle is
// set once in place and closed once.
struct InternetHandle {
  HINTERNET handle = nullptr;
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET h) : handle(h) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (handle) WinHttpCloseHandle(handle);
  }
};

struct StoreCloser {
  void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
struct EngineCloser {
  void operator()(HCERTCHAINENGINE engine) const { CertFreeCertificateChainEngine(engine); }
};
struct CertificateFreer {
  void operator()(PCCERT_CONTEXT certificate) const { CertFreeCertificateContext(certificate); }
};
struct ChainFreer {
  void operator()(PCCERT_CHAIN_CONTEXT chain) const { CertFreeCertificateChain(chain); }
};
using StoreHandle = std::unique_ptr<void, StoreCloser>;
using EngineHandle = std::unique_ptr<void, EngineCloser>;
using CertificateHandle = std::unique_ptr<const CERT_CONTEXT, CertificateFreer>;
using ChainHandle = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

// A memory store holding every certificate of a PEM text; the count of those it took.
std::pair<StoreHandle, unsigned> store_of_pem(std::string_view pem) {
  // A store that cannot be opened yields a null handle and a count of 0, which RootPinnedChains
  // treats as having no roots.
  StoreHandle store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  unsigned added = 0;
  if (!store) return {nullptr, 0};
  // Each block runs from a BEGIN marker to the next END marker; a BEGIN without a later END ends
  // the scan, and text outside the markers is ignored.
  for (std::size_t at = pem.find(PEM_BEGIN); at != std::string_view::npos; at = pem.find(PEM_BEGIN, at)) {
    std::size_t end = pem.find(PEM_END, at);
    if (end == std::string_view::npos) break;
    std::string_view block = pem.substr(at, end + PEM_END.size() - at);
    // The search position moves past this block before it is decoded, so a block that fails to
    // decode (the continue below) is skipped instead of being found again forever.
    at = end + PEM_END.size();
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr))
      continue;
    std::string der(size, '\0');
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                              reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr))
      continue;
    // With CERT_STORE_ADD_USE_EXISTING a certificate already in the store still succeeds, so a
    // repeated block is counted again.
    if (CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), size,
                                         CERT_STORE_ADD_USE_EXISTING, nullptr))
      ++added;
  }
  return {std::move(store), added};
}

// Chains built only up to the given roots; nothing fetched from the network while building.
class RootPinnedChains {
 public:
  // No certificates, or an engine that cannot be made, leaves engine_ empty, and refusal() then
  // turns every server down.
  explicit RootPinnedChains(std::string_view pem) {
    auto [roots, count] = store_of_pem(pem);
    if (count == 0) return;
    CERT_CHAIN_ENGINE_CONFIG config{};
    // The record as far as the exclusive stores (the exclusive flags are not used): every
    // system that knows exclusive roots takes this size.
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
    config.dwFlags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
    config.hExclusiveRoot = roots.get();
    HCERTCHAINENGINE engine = nullptr;
    if (!CertCreateCertificateChainEngine(&config, &engine)) return;
    // The store moves into roots_ only once the engine exists; on failure it is closed when the
    // constructor returns.
    roots_ = std::move(roots);
    engine_.reset(engine);
  }

  // Nothing when `certificate` (with the intermediates the server sent in its store) chains
  // to one of the roots and is valid for `host`; else why not.
  std::optional<std::string> refusal(PCCERT_CONTEXT certificate, const std::wstring& host) const {
    if (!engine_) return "no root certificates to check the server against";
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT raw_chain = nullptr;
    // The certificate's own store holds what the server sent, so intermediates come from there
    // while the root must be a pinned one.
    if (!CertGetCertificateChain(static_cast<HCERTCHAINENGINE>(engine_.get()), certificate, nullptr,
                                 certificate->hCertStore, &para, 0, nullptr, &raw_chain))
      return "cannot build its chain: " + system_error_text(GetLastError());
    ChainHandle chain(raw_chain);

    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    // A FALSE return means the check itself could not run; a chain that was checked and failed,
    // such as one issued for another host name, shows up in status.dwError instead.
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status))
      return "cannot check its chain: " + system_error_text(GetLastError());
    if (status.dwError != 0) return system_error_text(status.dwError);
    // No revocation is asked for, so any flag left on the chain is a fault of its own.
    if (chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR)
      return system_error_text(static_cast<DWORD>((chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_UNTRUSTED_ROOT)
                                                      ? CERT_E_UNTRUSTEDROOT
                                                      : CERT_E_CHAINING));
    return std::nullopt;
  }

 private:
  // Declared before engine_, so the engine is freed first and the store it was built on outlives
  // it.
  StoreHandle roots_;
  EngineHandle engine_;
};

// The parts of an https URL that WinHTTP asks for separately.
struct UrlParts {
  std::wstring host;
  INTERNET_PORT port = INTERNET_DEFAULT_HTTPS_PORT;
  std::wstring path_and_query;
};

// A length of -1 asks WinHTTP to report each part as a pointer into wide, so every part is copied
// out; any scheme but https, or an empty host, gives nothing.
std::optional<UrlParts> crack_https_url(const std::string& url) {
  std::wstring wide = to_wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return std::nullopt;
  if (parts.nScheme != INTERNET_SCHEME_HTTPS || parts.dwHostNameLength == 0) return std::nullopt;
  UrlParts out;
  out.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  out.port = parts.nPort;
  out.path_and_query.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  std::wstring extra(parts.lpszExtraInfo ? parts.lpszExtraInfo : L"", parts.dwExtraInfoLength);
  out.path_and_query += extra.substr(0, extra.find(L'#'));  // the fragment is never sent
  if (out.path_and_query.empty() || out.path_and_query.front() != L'/') out.path_and_query.insert(0, L"/");
  return out;
}

// The first call only learns the size in bytes; any other error, such as a missing header, yields
// nothing. The extra wide character for the terminator is dropped by the final resize.
std::optional<std::wstring> query_header_text(HINTERNET request, DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  text.resize(size / sizeof(wchar_t));
  return text;
}

class WinHttpHttpsClient final : public HttpsClient {
 public:
  // chains_ is built from roots_pem(), which reads options_; that works only because options_ is
  // declared before chains_ and so is already set.
  explicit WinHttpHttpsClient(HttpsClientOptions options) : options_(std::move(options)), chains_(roots_pem()) {
    // No proxy: neither the machine's settings nor the environment are consulted.
    session_.handle = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    // A failed open does not throw: the error code is kept and every later get() reports it.
    if (!session_.handle) {
      open_error_ = GetLastError();
      return;
    }
    const DWORD connect = clamp_ms(options_.connect_timeout);
    // Sending and receiving wait at most this long for each piece, never for the whole download.
    const DWORD stall = clamp_ms(options_.stall_limit);
    // The arguments are resolve, connect, send and receive, so name lookup and connecting share
    // the connect limit while sending and receiving each piece share the stall limit.
    WinHttpSetTimeouts(session_.handle, static_cast<int>(connect), static_cast<int>(connect), static_cast<int>(stall),
                       static_cast<int>(stall));
    DWORD response_wait = stall;
    WinHttpSetOption(session_.handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_wait, sizeof response_wait);
  }

  std::expected<HttpResponse, std::string> get(const std::string& url,
                                               const std::vector<HttpHeader>& headers) const override {
    if (!is_https_url(url)) return std::unexpected("only https URLs are fetched: " + url);
    if (!session_.handle) return std::unexpected("cannot start a download: " + winhttp_error_text(open_error_));
    std::string current = url;
    // redirects counts hops already followed: with max_redirects 2, a third redirect response ends
    // in "more than 2 redirects".
    for (unsigned redirects = 0;; ++redirects) {
      std::optional<std::string> location;
      auto response = get_once(current, headers, location);
      // Failures and final responses return here; a 3xx without a Location header also returns as
      // it came, since location stays unset.
      if (!response || !location) return response;
      if (redirects == options_.max_redirects)
        return std::unexpected("more than " + std::to_string(options_.max_redirects) + " redirects");
      std::string target = resolve_reference(current, *location);
      if (!is_https_url(target)) return std::unexpected("redirect to a non-https URL refused: " + target);
      current = std::move(target);
    }
  }

 private:
  std::string_view roots_pem() const {
    if (options_.trusted_roots_pem) return *options_.trusted_roots_pem;
    std::span<const std::uint8_t> builtin = hm_ca_bundle_bytes();
    return {reinterpret_cast<const char*>(builtin.data()), builtin.size()};
  }

  // Any time-out is reported as a stall with the configured limit, e.g. "download stalled: nothing
  // received for 30 s"; other codes keep the step's name.
  std::string failure(std::string_view step, DWORD code) const {
    // Some WinHTTP versions pass the socket's own time-out through unchanged.
    if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) return "download stalled: nothing received for " + duration_text(options_.stall_limit);
    return std::string(step) + ": " + winhttp_error_text(code);
  }

  // One request. A redirect leaves its Location in `location` and its response as the result.
  std::expected<HttpResponse, std::string> get_once(const std::string& url, const std::vector<HttpHeader>& headers,
                                                    std::optional<std::string>& location) const {
    std::optional<UrlParts> parts = crack_https_url(url);
    if (!parts) return std::unexpected("not a usable https URL: " + url);

    // Each request opens its own connection; request is declared after connection, so it is closed
    // first when both go out of scope.
    InternetHandle connection(WinHttpConnect(session_.handle, parts->host.c_str(), parts->port, 0));
    if (!connection.handle) return std::unexpected(failure("cannot reach " + from_wide(parts->host), GetLastError()));
    InternetHandle request(WinHttpOpenRequest(connection.handle, L"GET", parts->path_and_query.c_str(), nullptr,
                                              WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!request.handle) return std::unexpected(failure("cannot start a download", GetLastError()));

    // Redirects are followed by get(), one at a time, so each target can be checked first.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request.handle, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    // The root is checked against the program's own roots below, after the handshake; every
    // other check of the server's certificate stays WinHTTP's.
    DWORD security = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    WinHttpSetOption(request.handle, WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof security);
    DWORD gzip = WINHTTP_DECOMPRESSION_FLAG_GZIP;
    const bool decodes_gzip = WinHttpSetOption(request.handle, WINHTTP_OPTION_DECOMPRESSION, &gzip, sizeof gzip);

    std::wstring extra_headers;
    // Each header becomes "name: value" ended by CRLF, all in one block; ADD with REPLACE sets a
    // header whether or not WinHTTP already has one by that name.
    for (const HttpHeader& header : headers) extra_headers += to_wide(header.name + ": " + header.value + "\r\n");
    // Where WinHTTP cannot decode gzip (older systems refuse the option), the server is asked
    // for the plain body instead.
    if (!decodes_gzip) extra_headers += L"Accept-Encoding: identity\r\n";
    if (!extra_headers.empty() &&
        !WinHttpAddRequestHeaders(request.handle, extra_headers.c_str(), static_cast<DWORD>(extra_headers.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
      return std::unexpected(failure("cannot add the request headers", GetLastError()));

    // The TLS handshake happens during the send, so its certificate and time-out errors are sorted
    // by send_failure().
    if (!WinHttpSendRequest(request.handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
      return std::unexpected(send_failure(*parts, GetLastError()));
    // Checked after the send and before the response is received, so no status, header or body of
    // a server that fails the pinned roots is read.
    if (auto refused = check_server_certificate(request.handle, parts->host)) return std::unexpected(*refused);
    if (!WinHttpReceiveResponse(request.handle, nullptr))
      return std::unexpected(failure("no response from " + from_wide(parts->host), GetLastError()));

    HttpResponse response;
    DWORD status = 0;
    DWORD status_size = sizeof status;
    if (!WinHttpQueryHeaders(request.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX))
      return std::unexpected(failure("no status in the response", GetLastError()));
    response.status = status;
    if (auto raw = query_header_text(request.handle, WINHTTP_QUERY_RAW_HEADERS_CRLF))
      response.headers = parse_header_block(from_wide(*raw));
    // A 3xx with a Location returns with its body unread; a 3xx without one has its body read like
    // any other response.
    if (status >= 300 && status <= 399) {
      if (auto target = query_header_text(request.handle, WINHTTP_QUERY_LOCATION)) {
        location = from_wide(*target);
        return response;
      }
    }
    if (auto read = read_body(request.handle, response.body); !read) return std::unexpected(read.error());
    return response;
  }

  // A time-out here came before any body, so it is named as a failed connection rather than a
  // stall.
  std::string send_failure(const UrlParts& parts, DWORD code) const {
    switch (code) {
      case ERROR_WINHTTP_SECURE_FAILURE:
      case ERROR_WINHTTP_SECURE_INVALID_CA:
      case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      case ERROR_WINHTTP_SECURE_INVALID_CERT:
      case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        return "server certificate of " + from_wide(parts.host) + " refused: " + winhttp_error_text(code);
      case ERROR_WINHTTP_TIMEOUT:
      case WSAETIMEDOUT:
        // Nothing was downloaded yet: the connection or its handshake took too long.
        return "cannot reach " + from_wide(parts.host) + ": the connection or its handshake timed out";
      default:
        return failure("cannot reach " + from_wide(parts.host), code);
    }
  }

  std::optional<std::string> check_server_certificate(HINTERNET request, const std::wstring& host) const {
    PCCERT_CONTEXT raw = nullptr;
    DWORD size = sizeof raw;
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) || !raw)
      return "server certificate of " + from_wide(host) + " unavailable: " + winhttp_error_text(GetLastError());
    CertificateHandle certificate(raw);
    if (auto refusal = chains_.refusal(certificate.get(), host))
      return "server certificate of " + from_wide(host) + " refused: " + *refusal;
    return std::nullopt;
  }

  std::expected<void, std::string> read_body(HINTERNET request, std::string& body) const {
    for (;;) {
      DWORD available = 0;
      // Waits for the next piece (at most the stall limit), so each read takes only what came.
      if (!WinHttpQueryDataAvailable(request, &available))
        return std::unexpected(failure("download interrupted", GetLastError()));
      // Zero available means the body is complete. The limit is checked before the buffer grows:
      // with a limit of 1000, 900 bytes held and 200 available, the download fails without reading
      // them.
      if (available == 0) return {};
      // Counted after decoding, so a small compressed body cannot expand without limit.
      if (body.size() + available > options_.max_body_bytes)
        return std::unexpected("response body exceeds the limit of " + std::to_string(options_.max_body_bytes) +
                               " bytes");
      const std::size_t start = body.size();
      body.resize(start + available);
      DWORD read = 0;
      if (!WinHttpReadData(request, body.data() + start, available, &read))
        return std::unexpected(failure("download interrupted", GetLastError()));
      body.resize(start + read);
      if (read == 0) return {};
    }
  }

  HttpsClientOptions options_;
  RootPinnedChains chains_;
  InternetHandle session_;
  DWORD open_error_ = 0;
};

}  // namespace

std::unique_ptr<HttpsClient> make_winhttp_https_client(HttpsClientOptions options) {
  return std::make_unique<WinHttpHttpsClient>(std::move(options));
}

}  // namespace hm
