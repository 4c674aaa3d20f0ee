#pragma once
// Authenticode checks through the trust provider (wintrust) and CryptoAPI (crypt32). The raw
// calls go through a table, so tests can read the exact arguments and play the answers.
#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>

#include "platform/signature_verifier.hpp"

namespace hm {

struct TrustApi {
  decltype(&::WinVerifyTrust) win_verify_trust;
  decltype(&::CryptQueryObject) crypt_query_object;
  decltype(&::CryptMsgGetParam) crypt_msg_get_param;
  decltype(&::CertFindCertificateInStore) cert_find_certificate_in_store;
  decltype(&::CertGetNameStringW) cert_get_name_string;
  decltype(&::CertFreeCertificateContext) cert_free_certificate_context;
  decltype(&::CryptMsgClose) crypt_msg_close;
  decltype(&::CertCloseStore) cert_close_store;
};

// The system's own functions.
TrustApi system_trust_api();

// The trust data of the current SDKs: the older record this toolchain declares, followed by
// the signature-settings pointer, so the provider is told the size it expects (88 bytes).
struct TrustData {
  WINTRUST_DATA data;
  void* signature_settings;
};

class AuthenticodeVerifier final : public SignatureVerifier {
 public:
  explicit AuthenticodeVerifier(TrustApi api = system_trust_api());

  std::uint32_t verify_trust(std::string_view path) const override;
  std::expected<std::u16string, PublisherFailure> publisher_name(std::string_view path) const override;

 private:
  TrustApi api_;
};

}  // namespace hm
