/*
 * Runs the signer checks on a detached thread: start_signer_worker loads the cache, builds both
 * queues, hands the worker its ends and returns the client for the GUI.
 */
#include "signer/signer_worker.hpp"

#include <utility>

#include "core/threads.hpp"
#include "signer/signature_check.hpp"

namespace hm {

void run_signer_worker(Receiver<SignerRequest> requests, Sender<SignerReply> replies,
                       std::shared_ptr<const SignatureVerifier> verifier) {
  // Each request is checked to completion before the next is taken, so replies come back in
  // request order.
  while (auto request = requests.recv()) {
    SignerInfo info = verify_signature(request->path, *verifier);
    replies.send(SignerReply{std::move(request->path), std::move(info)});
  }
}

SignerClient start_signer_worker(const std::filesystem::path& data_dir,
                                 std::shared_ptr<const SignatureVerifier> verifier) {
  auto cache = std::make_shared<SignerCache>(data_dir, load_signer_entries(data_dir));
  auto [client, worker_ends] = make_signer_queues(std::move(cache));
  start_detached_thread("signer worker", run_signer_worker, std::move(worker_ends.requests),
                        std::move(worker_ends.replies), std::move(verifier));
  return std::move(client);
}

}  // namespace hm
