/*
 * Tests the client half of the signer pipeline. lookup_signer answers from the shared SignerCache
 * or queues one request per normalised path, and draining stores the worker's replies and saves
 * signers.json. The fixture keeps the worker's queue ends, so each test plays the worker itself by
 * reading requests and sending replies, and it inspects the cache through with_state. The last
 * test follows a reply through track_seen_exe into folder rule state.
 */
#include "signer/signer_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "../support/temp_dir.hpp"
#include "config/folder_rules.hpp"
#include "platform/files.hpp"
#include "fake_verifier.hpp"
#include "platform/linux/file_system.hpp"

namespace hm {
namespace {

namespace fs = std::filesystem;

// The client with the worker's ends in the test's hands: the test answers requests itself.
class SignerClientTest : public ::testing::Test {
 protected:
  SignerClientTest() {
    // The cache starts empty in the temporary folder, so any save lands there as signers.json.
    auto [client, worker] =
        make_signer_queues(std::make_shared<SignerCache>(dir_.path(), std::map<std::string, SignerInfo>{}));
    client_ = std::move(client);
    worker_ = std::move(worker);
  }

  std::vector<std::string> requests_sent() {
    std::vector<std::string> paths;
    while (auto request = worker_.requests.try_recv()) paths.push_back(std::move(request->path));
    return paths;
  }

  // What the worker would do for every request waiting now.
  void answer_requests() {
    // Checks each path with the fixture's fake verifier, as the real worker would, and replies
    // under the path exactly as it was requested.
    for (const std::string& path : requests_sent())
      worker_.replies.send(SignerReply{path, verify_signature(path, verifier_)});
  }

  SignerCacheState cache_state() {
    // Copies the whole state out under the cache's own lock, so the test can examine it afterwards
    // without holding that lock.
    return client_.cache->with_state([](const SignerCacheState& state) { return state; });
  }

  void write_exe(std::string_view bytes, std::int64_t mtime) {
    ASSERT_TRUE(write_file_atomic(exe_, bytes));
    fs::last_write_time(exe_, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(mtime))));
  }

  fs::path signers_json() const { return dir_.path() / "signers.json"; }

  test::TempDir dir_;
  fs::path exe_ = dir_.path() / "App.exe";
  test::FakeSignatureVerifier verifier_;
  SignerClient client_;
  SignerWorkerEnds worker_;
};

TEST_F(SignerClientTest, SpellingsOfOnePathShareOneRequestAndOneEntry) {
  EXPECT_EQ(lookup_signer(client_, "C:/Tools/App.exe"), std::nullopt);
  // The second spelling normalises to the key that is already pending, so it sends nothing and
  // gets no answer yet.
  EXPECT_EQ(lookup_signer(client_, R"(c:\tools\app.exe)"), std::nullopt);
  EXPECT_EQ(requests_sent(), std::vector<std::string>{"C:/Tools/App.exe"});  // as the asker gave it
  EXPECT_EQ(cache_state().pending, (std::unordered_set<std::string>{R"(c:\tools\app.exe)"}));

  worker_.replies.send(SignerReply{"C:/Tools/App.exe", SignerInfo{SignerStatus::error("not a file"), 0, 0}});
  const SignerInfo not_a_file{SignerStatus::error("not a file"), 0, 0};
  // drain_signer_replies is not called here, so lookup_signer itself takes the waiting reply
  // before answering.
  EXPECT_EQ(lookup_signer(client_, R"(C:\TOOLS\APP.EXE)"), not_a_file);
  EXPECT_EQ(lookup_signer(client_, "c:/tools/app.exe"), not_a_file);
  EXPECT_TRUE(requests_sent().empty());
  EXPECT_TRUE(cache_state().pending.empty());
  EXPECT_EQ(cache_state().entries.size(), 1u);
}

TEST_F(SignerClientTest, ANewStampAsksAgainAndTheStaleEntryIsNotAnswered) {
  write_exe("old", 1'700'000'000);
  verifier_.answer(exe_.string(), {trust_code::ok, u"Old Publisher"});
  EXPECT_EQ(lookup_signer(client_, exe_.string()), std::nullopt);
  answer_requests();
  EXPECT_EQ(lookup_signer(client_, exe_.string()),
            (SignerInfo{SignerStatus::signed_by("Old Publisher"), 1'700'000'000, 3}));

  // Rewritten with the same length: the time alone tells.
  write_exe("new", 1'700'000'100);
  verifier_.answer(exe_.string(), {trust_code::ok, u"New Publisher"});
  // While the file's stamp differs from the stored entry, the lookup answers nothing. The stale
  // entry stays stored until the new reply replaces it.
  EXPECT_EQ(lookup_signer(client_, exe_.string()), std::nullopt);
  EXPECT_EQ(lookup_signer(client_, exe_.string()), std::nullopt);
  EXPECT_EQ(cache_state().entries.at(signer_cache_key(exe_.string())).status, SignerStatus::signed_by("Old Publisher"));
  answer_requests();
  EXPECT_EQ(lookup_signer(client_, exe_.string()),
            (SignerInfo{SignerStatus::signed_by("New Publisher"), 1'700'000'100, 3}));

  // The same time with another length.
  write_exe("newer", 1'700'000'100);
  EXPECT_EQ(lookup_signer(client_, exe_.string()), std::nullopt);
  answer_requests();
  EXPECT_EQ(lookup_signer(client_, exe_.string())->size, 5u);
  // There were three checks in all, one per distinct stamp, so the repeated lookup above did not
  // send a second request.
  EXPECT_EQ(verifier_.trust_calls().size(), 3u);
}

TEST_F(SignerClientTest, AnEmptyPathAnswersNothingAndAsksNothing) {
  EXPECT_EQ(lookup_signer(client_, ""), std::nullopt);
  EXPECT_TRUE(requests_sent().empty());
  EXPECT_TRUE(cache_state().pending.empty());
}

TEST_F(SignerClientTest, APathAskedWhileTheWorkerIsGoneIsNotAskedAgain) {
  // Replacing the receiver leaves the request queue with no reader, yet the path still stays
  // pending, and the second lookup does not try again.
  worker_.requests = Receiver<SignerRequest>();
  EXPECT_EQ(lookup_signer(client_, "System"), std::nullopt);
  EXPECT_EQ(lookup_signer(client_, "System"), std::nullopt);
  EXPECT_EQ(cache_state().pending, (std::unordered_set<std::string>{"system"}));
}

TEST_F(SignerClientTest, DrainStoresRepliesInArrivalOrderAndWritesTheFileOnlyWhenSomethingCame) {
  // With nothing received, draining writes nothing, so no signers.json appears.
  drain_signer_replies(client_);
  EXPECT_FALSE(fs::exists(signers_json()));

  lookup_signer(client_, "C:/A.exe");
  requests_sent();
  worker_.replies.send(SignerReply{"C:/A.exe", SignerInfo{SignerStatus::invalid(), 1, 2}});
  // Both spellings of A arrive and the later reply wins under the shared key; B's reply is stored
  // too, although B was never asked about.
  worker_.replies.send(SignerReply{R"(c:\a.exe)", SignerInfo{SignerStatus::unsigned_file(), 3, 4}});
  worker_.replies.send(SignerReply{"C:/B.exe", SignerInfo{SignerStatus::signed_by("B"), 5, 6}});
  drain_signer_replies(client_);

  const SignerCacheState state = cache_state();
  EXPECT_TRUE(state.pending.empty());
  EXPECT_EQ(state.entries, (std::map<std::string, SignerInfo>{
                               {R"(c:\a.exe)", SignerInfo{SignerStatus::unsigned_file(), 3, 4}},
                               {R"(c:\b.exe)", SignerInfo{SignerStatus::signed_by("B"), 5, 6}},
                           }));
  EXPECT_EQ(parse_signers_file(read_file(signers_json()).value())->entries, state.entries);

  // Nothing new: the file is not written again.
  ASSERT_TRUE(write_file_atomic(signers_json(), "untouched"));
  drain_signer_replies(client_);
  // A lookup answered from the cache writes nothing either.
  lookup_signer(client_, "C:/B.exe");
  EXPECT_EQ(read_file(signers_json()).value(), "untouched");
}

TEST_F(SignerClientTest, AFailedWriteKeepsTheCacheAndTheNextSaveWritesItAll) {
  fs::create_directory(signers_json());  // the rename over it fails
  worker_.replies.send(SignerReply{"C:/A.exe", SignerInfo{SignerStatus::invalid(), 1, 2}});
  drain_signer_replies(client_);
  // The reply is kept in memory even though the save failed.
  EXPECT_EQ(cache_state().entries.size(), 1u);

  fs::remove(signers_json());
  worker_.replies.send(SignerReply{"C:/B.exe", SignerInfo{SignerStatus::invalid(), 3, 4}});
  drain_signer_replies(client_);
  // Once the folder is removed, the next save writes both entries, including the one whose earlier
  // save failed.
  EXPECT_EQ(parse_signers_file(read_file(signers_json()).value())->entries, cache_state().entries);
  EXPECT_EQ(cache_state().entries.size(), 2u);
}

TEST_F(SignerClientTest, SeenExecutablesLearnTheirSignerOnceItArrives) {
  write_exe("MZ", 1'700'000'000);
  verifier_.answer(exe_.string(), {trust_code::ok, u"Contoso"});
  FolderRuleState state;
  // Uses the real file system and a folder match log in the temporary folder, and hands
  // track_seen_exe the client wrapped as a SignerLookup.
  const LinuxFileSystem fs;
  const FolderMatchLog log{dir_.path() / "wfp-diag.log", system_utc_clock()};
  const SignerLookup lookup = [&](std::string_view exe) { return lookup_signer(client_, exe); };
  auto track = [&] { return track_seen_exe(state, Blocklist{}, exe_.string(), fs, log, lookup); };

  // The first sighting has no signer yet and returns false. Once the reply is in, the next call
  // records the signer and returns true, and a third call with nothing new returns false.
  EXPECT_FALSE(track());
  answer_requests();
  EXPECT_TRUE(track());
  EXPECT_EQ(state.exe_signers.at(exe_.string()).status, SignerStatus::signed_by("Contoso"));
  EXPECT_FALSE(track());
}

}  // namespace
}  // namespace hm
