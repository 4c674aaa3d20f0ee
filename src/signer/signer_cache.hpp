#pragma once
// The signer results of every file checked so far, kept in signers.json in the data folder.
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "config/learned_state.hpp"
#include "core/fatal.hpp"
#include "signer/signature_check.hpp"

namespace hm {

struct SignerCacheState {
  std::filesystem::path data_dir;  // signers.json is written here
  // signer_cache_key of a path -> its last result; never pruned.
  std::map<std::string, SignerInfo> entries;
  // Keys with a request sent to the worker and no reply stored yet.
  std::unordered_set<std::string> pending;

  // The entry of `key` when it was taken of the file as it is at `stamp`.
  std::optional<SignerInfo> current(const std::string& key, FileStamp stamp) const;
};

// One per process, shared between the GUI thread's users; the worker never touches it.
class SignerCache {
 public:
  SignerCache(std::filesystem::path data_dir, std::map<std::string, SignerInfo> entries)
      : state_{std::move(data_dir), std::move(entries), {}} {}

  // Runs `use` on the state under the cache's mutex. Take no other lock inside. An exception
  // would leave the state half changed, so it ends the program instead.
  template <class Use>
  decltype(auto) with_state(Use&& use) {
    std::lock_guard lock(mutex_);
    try {
      return std::forward<Use>(use)(state_);
    } catch (...) {
      fatal("signer cache lock poisoned");
    }
  }

 private:
  std::mutex mutex_;
  SignerCacheState state_;
};

// The entries of signers.json in `data_dir`; empty when the file is missing, unreadable or not
// a valid record (the file is then left as it is until the next save replaces it). Keys are
// taken as written.
std::map<std::string, SignerInfo> load_signer_entries(const std::filesystem::path& data_dir);

// Replaces signers.json in `data_dir` whole with `entries`.
std::expected<void, std::string> save_signers(const std::filesystem::path& data_dir,
                                              const std::map<std::string, SignerInfo>& entries);

}  // namespace hm
