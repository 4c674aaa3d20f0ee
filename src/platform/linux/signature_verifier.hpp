#pragma once
#include "platform/signature_verifier.hpp"

namespace hm {

// This machine has no code-signing trust provider: every file counts as carrying no signature,
// so a regular file checks as unsigned.
class LinuxSignatureVerifier final : public SignatureVerifier {
 public:
  std::uint32_t verify_trust(std::string_view path) const override;
  std::expected<std::u16string, PublisherFailure> publisher_name(std::string_view path) const override;
};

}  // namespace hm
