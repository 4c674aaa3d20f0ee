#pragma once
// The signer worker: checks the files the GUI asks about, one at a time, off the GUI thread.
#include <filesystem>
#include <memory>

#include "core/channel.hpp"
#include "platform/signature_verifier.hpp"
#include "signer/signer_client.hpp"

namespace hm {

// The thread body: checks each request in arrival order and sends back the path with its
// result; a reply the GUI can no longer take is dropped. Ends when the request queue closes.
void run_signer_worker(Receiver<SignerRequest> requests, Sender<SignerReply> replies,
                       std::shared_ptr<const SignatureVerifier> verifier);

// Start-up: the cache from signers.json in `data_dir`, the two queues, and the detached worker
// thread checking with `verifier`. A thread that cannot be started is fatal.
SignerClient start_signer_worker(const std::filesystem::path& data_dir,
                                 std::shared_ptr<const SignatureVerifier> verifier);

}  // namespace hm
