/*
 * Fills exe_signers for a fixed list of executables at start-up, checking a file on the calling
 * thread only when the cache holds no entry matching its current stamp.
 */
#include "signer/signer_warmup.hpp"

#include <optional>

#include "signer/signature_check.hpp"

namespace hm {

void warm_signer_cache(SignerCache& cache, const SignatureVerifier& verifier,
                       std::unordered_map<std::string, SignerInfo>& exe_signers,
                       std::span<const std::string_view> paths) {
  for (const std::string_view path : paths) {
    // Paths that name no regular file are skipped before any stamp is read, so they leave no entry
    // anywhere.
    if (!names_regular_file(path)) continue;
    const std::string key = signer_cache_key(path);
    const FileStamp stamp = file_stamp(path).value_or(FileStamp{});
    std::optional<SignerInfo> info =
        cache.with_state([&](const SignerCacheState& state) { return state.current(key, stamp); });
    if (!info) {
      // The check may take long: it runs with the cache unlocked.
      info = verify_signature(path, verifier);
      cache.with_state([&](SignerCacheState& state) {
        state.entries.insert_or_assign(key, *info);
        (void)save_signers(state.data_dir, state.entries);
      });
    }
    // Here the result is keyed by the path as listed, not by its cache key.
    exe_signers.insert_or_assign(std::string(path), std::move(*info));
  }
}

}  // namespace hm
