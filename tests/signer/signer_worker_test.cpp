/*
 * Tests the worker side of the signer pipeline. run_signer_worker takes requests until the request
 * queue closes, checks each path with a shared verifier and sends back replies.
 * start_signer_worker loads signers.json, starts that worker detached and returns a client.
 * Replies enter the cache only when the client drains them, through drain_signer_replies or during
 * a lookup.
 */
#include "signer/signer_worker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "../support/temp_dir.hpp"
#include "platform/files.hpp"
#include "fake_verifier.hpp"

namespace hm {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<SignerCache> empty_cache(const fs::path& dir) {
  // An empty cache whose folder is the test's own, so any save lands there.
  return std::make_shared<SignerCache>(dir, std::map<std::string, SignerInfo>{});
}

TEST(SignerWorker, ChecksRequestsInOrderAndEndsWhenTheRequestQueueCloses) {
  test::TempDir dir;
  const fs::path exe = dir.path() / "app.exe";
  ASSERT_TRUE(write_file_atomic(exe, "MZ"));
  auto verifier = std::make_shared<test::FakeSignatureVerifier>();
  verifier->answer(exe.string(), {trust_code::ok, u"Contoso"});

  auto [client, ends] = make_signer_queues(empty_cache(dir.path()));
  // The worker owns both of its queue ends and shares the verifier, so the test can still read the
  // verifier's calls after join.
  std::thread worker(run_signer_worker, std::move(ends.requests), std::move(ends.replies), verifier);
  EXPECT_EQ(lookup_signer(client, exe.string()), std::nullopt);
  EXPECT_EQ(lookup_signer(client, "System"), std::nullopt);
  client.requests = Sender<SignerRequest>();  // the GUI lets go: the worker finishes and ends
  worker.join();

  EXPECT_EQ(verifier->trust_calls(), std::vector<std::string>{exe.string()});  // "System" is no file
  // Replies wait in the queue until drained. After draining, both paths have entries, and the path
  // that is not a file has its error.
  drain_signer_replies(client);
  EXPECT_EQ(lookup_signer(client, exe.string())->status, SignerStatus::signed_by("Contoso"));
  EXPECT_EQ(lookup_signer(client, "System"), (SignerInfo{SignerStatus::error("not a file"), 0, 0}));
}

TEST(SignerWorker, GoesOnWhenItsRepliesCannotBeTaken) {
  test::TempDir dir;
  auto verifier = std::make_shared<test::FakeSignatureVerifier>();
  std::vector<std::string> paths;
  for (const char* name : {"a.exe", "b.exe"}) {
    paths.push_back((dir.path() / name).string());
    ASSERT_TRUE(write_file_atomic(paths.back(), "MZ"));
  }
  auto [client, ends] = make_signer_queues(empty_cache(dir.path()));
  // Dropping the client's reply receiver leaves the worker nowhere to deliver its replies, yet it
  // still checks every request in order and ends when the request queue closes.
  client.replies.reset();
  std::thread worker(run_signer_worker, std::move(ends.requests), std::move(ends.replies), verifier);
  for (const std::string& path : paths) client.requests.send(SignerRequest{path});
  client.requests = Sender<SignerRequest>();
  worker.join();
  EXPECT_EQ(verifier->trust_calls(), paths);
}

TEST(StartSignerWorker, AnswersFromSignersJsonAndFromTheDetachedWorker) {
  test::TempDir dir;
  const fs::path cached = dir.path() / "cached.exe";
  const fs::path fresh = dir.path() / "fresh.exe";
  ASSERT_TRUE(write_file_atomic(cached, "cached"));
  ASSERT_TRUE(write_file_atomic(fresh, "fresh"));
  const FileStamp stamp = file_stamp(cached.string()).value();
  SignersFile file;
  file.entries[signer_cache_key(cached.string())] =
      SignerInfo{SignerStatus::signed_by("From File"), stamp.mtime, stamp.size};
  ASSERT_TRUE(write_file_atomic(dir.path() / "signers.json", signers_file_to_json(file)));

  auto verifier = std::make_shared<test::FakeSignatureVerifier>();
  verifier->answer(fresh.string(), {trust_code::ok, u"Worker"});
  // The saved entry's stamp matches the cached file, so that file is answered at once without
  // asking the worker.
  SignerClient client = start_signer_worker(dir.path(), verifier);
  EXPECT_EQ(lookup_signer(client, cached.string())->status, SignerStatus::signed_by("From File"));

  std::optional<SignerInfo> answer;
  while (!(answer = lookup_signer(client, fresh.string()))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(answer->status, SignerStatus::signed_by("Worker"));
  EXPECT_EQ(verifier->trust_calls(), std::vector<std::string>{fresh.string()});
  EXPECT_EQ(parse_signers_file(read_file(dir.path() / "signers.json").value())->entries.size(), 2u);
}

TEST(StartSignerWorker, DamagedSignersJsonGivesAnEmptyCacheAndStaysUntilTheNextSave) {
  // None of these loads as a whole, so the cache starts empty, and draining with nothing received
  // leaves the damaged bytes on disk unchanged.
  const std::string_view damaged[] = {
      "{\"entries\": {\"c:\\\\a.exe\": {\"status\": \"Unsigned\", \"mtime\": 0}}}",  // missing size
      "{\"entries\": {}} trailing",
      "\xff\xfe{",
      "",
  };
  for (const std::string_view bytes : damaged) {
    test::TempDir dir;
    const fs::path signers_json = dir.path() / "signers.json";
    ASSERT_TRUE(write_file_atomic(signers_json, bytes));
    SignerClient client = start_signer_worker(dir.path(), std::make_shared<test::FakeSignatureVerifier>());
    EXPECT_TRUE(client.cache->with_state([](const SignerCacheState& state) { return state.entries.empty(); }));
    drain_signer_replies(client);
    EXPECT_EQ(read_file(signers_json).value(), bytes);
  }
}

TEST(StartSignerWorker, UnreadableSignersJsonGivesAnEmptyCache) {
  test::TempDir dir;
  // A folder in place of the file cannot be read; it is handled like a missing file and left where
  // it is.
  fs::create_directory(dir.path() / "signers.json");
  SignerClient client = start_signer_worker(dir.path(), std::make_shared<test::FakeSignatureVerifier>());
  EXPECT_TRUE(client.cache->with_state([](const SignerCacheState& state) { return state.entries.empty(); }));
  EXPECT_TRUE(fs::is_directory(dir.path() / "signers.json"));
}

}  // namespace
}  // namespace hm
