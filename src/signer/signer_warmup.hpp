#pragma once
// The start-up check of a few system executables, so that their publishers are known before
// the first connection is seen.
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/learned_state.hpp"
#include "platform/signature_verifier.hpp"
#include "signer/signer_cache.hpp"

namespace hm {

inline constexpr std::array<std::string_view, 7> SIGNER_WARMUP_PATHS = {
    R"(C:\Windows\System32\curl.exe)",
    R"(C:\Windows\System32\svchost.exe)",
    R"(C:\Windows\System32\lsass.exe)",
    R"(C:\Windows\System32\services.exe)",
    R"(C:\Windows\System32\wininit.exe)",
    R"(C:\Windows\explorer.exe)",
    R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)",
};

// For each of `paths`, in order, that names an existing regular file: the cached result when
// it still matches the file, else a check on this thread (the cache unlocked meanwhile) whose
// result is stored and written to signers.json at once. Either way the result goes into
// `exe_signers` under the path as listed. The worker and the pending set take no part.
void warm_signer_cache(SignerCache& cache, const SignatureVerifier& verifier,
                       std::unordered_map<std::string, SignerInfo>& exe_signers,
                       std::span<const std::string_view> paths = SIGNER_WARMUP_PATHS);

}  // namespace hm
