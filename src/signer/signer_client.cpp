/*
 * Connects the GUI to the signer worker through two channels and the shared cache. A lookup first
 * takes in any waiting replies, then answers from the cache when the entry matches the stamp, and
 * otherwise marks the key pending and sends one request. Replies are moved out under the queue's
 * mutex, then stored under the cache's mutex, so the two locks are never held at once.
 */
#include "signer/signer_client.hpp"

#include <utility>
#include <vector>

#include "core/fatal.hpp"

namespace hm {

namespace {

std::vector<SignerReply> take_waiting_replies(SignerReplyQueue& queue) {
  std::vector<SignerReply> taken;
  std::lock_guard lock(queue.mutex);
  try {
    while (auto reply = queue.receiver.try_recv()) taken.push_back(std::move(*reply));
  } catch (...) {
    fatal("signer reply queue lock poisoned");
  }
  return taken;
}

}  // namespace

std::pair<SignerClient, SignerWorkerEnds> make_signer_queues(std::shared_ptr<SignerCache> cache) {
  auto [request_sender, request_receiver] = make_channel<SignerRequest>();
  auto [reply_sender, reply_receiver] = make_channel<SignerReply>();
  auto replies = std::make_shared<SignerReplyQueue>();
  replies->receiver = std::move(reply_receiver);
  return {SignerClient{std::move(request_sender), std::move(replies), std::move(cache)},
          SignerWorkerEnds{std::move(request_receiver), std::move(reply_sender)}};
}

std::optional<SignerInfo> lookup_signer(SignerClient& client, std::string_view path) {
  if (path.empty()) return std::nullopt;
  return lookup_signer(client, path, file_stamp(path).value_or(FileStamp{}));
}

std::optional<SignerInfo> lookup_signer(SignerClient& client, std::string_view path, FileStamp stamp) {
  if (path.empty()) return std::nullopt;
  // Draining first lets a reply that has just arrived answer this lookup instead of a second
  // request being sent.
  drain_signer_replies(client);
  std::string key = signer_cache_key(path);
  return client.cache->with_state([&](SignerCacheState& state) -> std::optional<SignerInfo> {
    if (auto cached = state.current(key, stamp)) return cached;
    // A failed send leaves the key pending: the path is not asked for again in this run.
    if (state.pending.insert(std::move(key)).second) client.requests.send(SignerRequest{std::string(path)});
    return std::nullopt;
  });
}

void drain_signer_replies(SignerClient& client) {
  // The reply lock is released before the cache lock is taken: the two are never held together.
  std::vector<SignerReply> replies = take_waiting_replies(*client.replies);
  // With nothing waiting, the cache is not locked and signers.json is not written.
  if (replies.empty()) return;
  client.cache->with_state([&](SignerCacheState& state) {
    for (SignerReply& reply : replies) {
      // The reply carries the path as it was asked, so this key equals the one marked pending at
      // lookup.
      std::string key = signer_cache_key(reply.path);
      state.pending.erase(key);
      state.entries.insert_or_assign(std::move(key), std::move(reply.info));
    }
    (void)save_signers(state.data_dir, state.entries);
  });
}

}  // namespace hm
