/*
 * Keeps the signer entries in signers.json in the data folder and checks whether a stored entry
 * still matches a file's stamp. Loading gives an empty map whenever the read or the parse yields
 * nothing, and saving writes every entry at once.
 */
#include "signer/signer_cache.hpp"

#include "platform/files.hpp"

namespace hm {

namespace {

constexpr std::string_view SIGNERS_FILE_NAME = "signers.json";
// The largest signers.json that is read, far above a real one (one entry per checked file).
constexpr std::size_t kSignersFileMaxBytes = std::size_t{64} << 20;

}  // namespace

std::optional<SignerInfo> SignerCacheState::current(const std::string& key, FileStamp stamp) const {
  const auto it = entries.find(key);
  // An unknown key and a stale stamp both give none; the stale entry itself stays in the map.
  if (it == entries.end() || !has_stamp(it->second, stamp)) return std::nullopt;
  return it->second;
}

std::map<std::string, SignerInfo> load_signer_entries(const std::filesystem::path& data_dir) {
  const auto bytes = read_file(data_dir / SIGNERS_FILE_NAME, kSignersFileMaxBytes);
  if (!bytes) return {};
  auto file = parse_signers_file(*bytes);
  if (!file) return {};
  return std::move(file->entries);
}

std::expected<void, std::string> save_signers(const std::filesystem::path& data_dir,
                                              const std::map<std::string, SignerInfo>& entries) {
  return write_file_atomic(data_dir / SIGNERS_FILE_NAME, signers_file_to_json(SignersFile{entries}));
}

}  // namespace hm
