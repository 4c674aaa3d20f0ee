#pragma once
// The GUI's end of the signer worker: answers from the cache at once, or asks the worker and
// answers nothing for now; the worker's replies are taken in every frame.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/learned_state.hpp"
#include "core/channel.hpp"
#include "signer/signer_cache.hpp"

namespace hm {

// An executable path to check, exactly as the asker gave it.
struct SignerRequest {
  std::string path;
};

// The requested path, unchanged, and its result.
struct SignerReply {
  std::string path;
  SignerInfo info;
};

// The receiving end of the replies, behind its own mutex so that the client can be shared.
struct SignerReplyQueue {
  std::mutex mutex;
  Receiver<SignerReply> receiver;
};

struct SignerClient {
  Sender<SignerRequest> requests;  // dropping the last copy closes the queue and ends the worker
  std::shared_ptr<SignerReplyQueue> replies;
  std::shared_ptr<SignerCache> cache;
};

// What the worker thread keeps of the two queues.
struct SignerWorkerEnds {
  Receiver<SignerRequest> requests;
  Sender<SignerReply> replies;
};

// Makes the request and reply queues around `cache`.
std::pair<SignerClient, SignerWorkerEnds> make_signer_queues(std::shared_ptr<SignerCache> cache);

// The cached result when it was taken of the file as it is now. Otherwise none, and the path
// is sent to the worker unless a request for its key is already on its way (a stale entry
// stays until its reply replaces it). None at once, with nothing sent, for an empty path.
std::optional<SignerInfo> lookup_signer(SignerClient& client, std::string_view path);
// The same with the file's stamp as read by the caller a moment before (or (0, 0) when it
// could not be read), for callers that read many stamps off the window's thread.
std::optional<SignerInfo> lookup_signer(SignerClient& client, std::string_view path, FileStamp stamp);

// Stores every reply waiting now under its cache key, clears its pending mark, and writes
// signers.json once when anything was stored (a write error is ignored).
void drain_signer_replies(SignerClient& client);

}  // namespace hm
