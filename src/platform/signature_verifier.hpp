#pragma once
// Code-signing checks of one executable file, in the shape of the trust provider's calls: the
// trust verdict as a raw status, then, for a trusted file, the display name of the signing
// certificate or the step that failed. The portable code in signer/ decides what they mean.
// Both calls may run on several threads at once.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace hm {

// Raw trust verdicts; the values are the trust provider's documented ones.
namespace trust_code {
inline constexpr std::uint32_t ok = 0;                            // a signature that verifies
inline constexpr std::uint32_t no_signature = 0x800B0100;
inline constexpr std::uint32_t subject_form_unknown = 0x800B0003;
inline constexpr std::uint32_t invalid_message_type = 0x80091004;
}  // namespace trust_code

// The step of reading the publisher that failed.
enum class PublisherFailure {
  QueryObject,          // the file's embedded signature could not be opened
  SignerInfoSizeZero,   // the signer information has no size (or its size could not be read)
  SignerInfoRead,       // the signer information could not be read
  SignerInfoShort,      // the signer information is shorter than its record
  CertificateNotFound,  // the signer's certificate is not in the signature's store
};

class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;

  // The trust verdict for the file at `path` (UTF-8): without revocation checks, without network
  // retrieval beyond what is cached, never showing a window.
  virtual std::uint32_t verify_trust(std::string_view path) const = 0;

  // The simple display name of the certificate that signed the file, as UTF-16 units without a
  // terminating NUL (empty when it has none), or the step that failed.
  virtual std::expected<std::u16string, PublisherFailure> publisher_name(std::string_view path) const = 0;
};

}  // namespace hm
