/*
 * Checks a file's Authenticode signature and reads the signer's name, making every system call
 * through a TrustApi table so tests can replace it. verify_trust fills the trust provider's record
 * for one file and returns the provider's result unchanged. publisher_name walks a chain of steps:
 * open the embedded PKCS #7 signature, read the signer record, find the signer's certificate in
 * the signature's own store, then read its display name. SignatureHandles owns what those steps
 * hand out, so each early return releases all of it.
 */
#include "platform/windows/authenticode_verifier.hpp"

#include <softpub.h>

#include <memory>
#include <string>

#include "platform/windows/wide_text.hpp"

namespace hm {

namespace {

// The provider reads the record's size from cbStruct, so the combined record must have the size it
// expects.
static_assert(sizeof(TrustData) == 88, "the trust provider's record of the current SDKs");

// Releases what CryptQueryObject handed out, in the reverse order of taking.
class SignatureHandles {
 public:
  explicit SignatureHandles(const TrustApi& api) : api_(api) {}
  SignatureHandles(const SignatureHandles&) = delete;
  SignatureHandles& operator=(const SignatureHandles&) = delete;
  ~SignatureHandles() {
    if (certificate) api_.cert_free_certificate_context(certificate);
    if (message) api_.crypt_msg_close(message);
    if (store) api_.cert_close_store(store, 0);
  }

  // Filled by the calls in publisher_name; a member still null at destruction was never taken and
  // is not released.
  HCERTSTORE store = nullptr;
  HCRYPTMSG message = nullptr;
  PCCERT_CONTEXT certificate = nullptr;

 private:
  const TrustApi& api_;
};

// Calls once with no buffer to learn the length, then again to fill it. For a name "Abc" the
// length is 4, and three characters are returned.
std::u16string simple_display_name(const TrustApi& api, PCCERT_CONTEXT certificate) {
  // Lengths count the terminating NUL, so below 2 there is no text.
  const DWORD length = api.cert_get_name_string(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
  if (length < 2) return {};
  std::wstring buffer(length, L'\0');
  const DWORD written =
      api.cert_get_name_string(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buffer.data(), length);
  if (written < 2) return {};
  // Drops the terminating NUL, and never reads past the buffer even if the second call reports
  // more than the first.
  return std::u16string(buffer.begin(), buffer.begin() + (std::min(written, length) - 1));
}

}  // namespace

// The order must match the fields of TrustApi, since the braces fill them by position.
TrustApi system_trust_api() {
  return {&::WinVerifyTrust,   &::CryptQueryObject,           &::CryptMsgGetParam, &::CertFindCertificateInStore,
          &::CertGetNameStringW, &::CertFreeCertificateContext, &::CryptMsgClose,    &::CertCloseStore};
}

AuthenticodeVerifier::AuthenticodeVerifier(TrustApi api) : api_(api) {}

// Returns WinVerifyTrust's result as an unsigned code; the caller interprets it.
std::uint32_t AuthenticodeVerifier::verify_trust(std::string_view path) const {
  std::wstring file = to_wide(path);
  WINTRUST_FILE_INFO file_info{};
  file_info.cbStruct = sizeof file_info;
  file_info.pcwszFilePath = file.c_str();

  TrustData trust{};
  trust.data.cbStruct = sizeof trust;
  // No dialog is shown, and revocation is not checked.
  trust.data.dwUIChoice = WTD_UI_NONE;
  trust.data.fdwRevocationChecks = WTD_REVOKE_NONE;
  trust.data.dwUnionChoice = WTD_CHOICE_FILE;
  trust.data.pFile = &file_info;
  // No state is kept between calls, so there is nothing to close afterwards.
  trust.data.dwStateAction = WTD_STATEACTION_IGNORE;
  // URL retrieval is limited to the cache.
  trust.data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;

  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  return static_cast<std::uint32_t>(
      api_.win_verify_trust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust));
}

std::expected<std::u16string, PublisherFailure> AuthenticodeVerifier::publisher_name(std::string_view path) const {
  std::wstring file = to_wide(path);
  // Declared before the query, so the store, message and certificate it receives are released on
  // every return below.
  SignatureHandles handles(api_);
  DWORD encoding = 0;
  if (!api_.crypt_query_object(CERT_QUERY_OBJECT_FILE, file.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                               CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, nullptr, nullptr, &handles.store,
                               &handles.message, nullptr))
    return std::unexpected(PublisherFailure::QueryObject);

  DWORD size = 0;
  // The first call passes no buffer and only learns the size.
  if (!api_.crypt_msg_get_param(handles.message, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) || size == 0)
    return std::unexpected(PublisherFailure::SignerInfoSizeZero);
  // The record holds pointers into the rest of the buffer, so it is aligned like one.
  auto buffer = std::make_unique_for_overwrite<std::max_align_t[]>((size + sizeof(std::max_align_t) - 1) /
                                                                   sizeof(std::max_align_t));
  if (!api_.crypt_msg_get_param(handles.message, CMSG_SIGNER_INFO_PARAM, 0, buffer.get(), &size))
    return std::unexpected(PublisherFailure::SignerInfoRead);
  // Checked before the cast, so a short answer is never read as a full record.
  if (size < sizeof(CMSG_SIGNER_INFO)) return std::unexpected(PublisherFailure::SignerInfoShort);
  const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.get());

  // Finds the certificate whose issuer and serial number match the signer's.
  CERT_INFO wanted{};
  wanted.Issuer = signer->Issuer;
  wanted.SerialNumber = signer->SerialNumber;
  handles.certificate = api_.cert_find_certificate_in_store(handles.store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                            0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
  if (!handles.certificate) return std::unexpected(PublisherFailure::CertificateNotFound);
  return simple_display_name(api_, handles.certificate);
}

}  // namespace hm
