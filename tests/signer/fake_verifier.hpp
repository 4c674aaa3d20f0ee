/*
 * Stands in for the platform signature verifier. Tests register an Answer for each exact path
 * string, and both queries return that answer, or a default one for any path not registered.
 * verify_trust logs every path it is asked about, and publisher_name counts its calls. One mutex
 * guards the answers and both records, so a worker thread and the test can use the object at the
 * same time.
 */
#pragma once
// A verifier whose answers the test chooses per path, and which records what it was asked.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/signature_verifier.hpp"

namespace hm::test {

class FakeSignatureVerifier final : public SignatureVerifier {
 public:
  // A path with no registered answer gets these defaults: a no-signature trust code and an empty
  // publisher name.
  struct Answer {
    std::uint32_t trust = trust_code::no_signature;
    std::expected<std::u16string, PublisherFailure> publisher = u"";
  };

  void answer(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }

  // Runs at every trust check, before it answers.
  std::function<void(std::string_view path)> on_verify;

  std::uint32_t verify_trust(std::string_view path) const override {
    // The hook runs before the mutex is taken, so it may read this object's records without
    // deadlocking on the non-recursive mutex.
    if (on_verify) on_verify(path);
    std::lock_guard lock(mutex_);
    trust_calls_.emplace_back(path);
    return answer_locked(path).trust;
  }

  std::expected<std::u16string, PublisherFailure> publisher_name(std::string_view path) const override {
    std::lock_guard lock(mutex_);
    ++publisher_calls_;
    return answer_locked(path).publisher;
  }

  std::vector<std::string> trust_calls() const {
    std::lock_guard lock(mutex_);
    return trust_calls_;
  }
  int publisher_calls() const {
    std::lock_guard lock(mutex_);
    return publisher_calls_;
  }

 private:
  Answer answer_locked(std::string_view path) const {
    // The lookup uses the exact string, with no case folding or slash conversion, so a test must
    // register the same spelling that the code under test passes.
    auto it = answers_.find(std::string(path));
    return it == answers_.end() ? Answer{} : it->second;
  }

  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  mutable std::vector<std::string> trust_calls_;
  mutable int publisher_calls_ = 0;
};

}  // namespace hm::test
