#include "platform/linux/signature_verifier.hpp"

namespace hm {

std::uint32_t LinuxSignatureVerifier::verify_trust(std::string_view) const { return trust_code::no_signature; }

// Only asked for a trusted file, which this machine never reports.
std::expected<std::u16string, PublisherFailure> LinuxSignatureVerifier::publisher_name(std::string_view) const {
  return std::unexpected(PublisherFailure::QueryObject);
}

}  // namespace hm
