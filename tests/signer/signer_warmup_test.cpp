/*
 * Tests warm_signer_cache, which walks a list of paths and checks each regular file whose stamp
 * has no matching cache entry. It stores and saves each result before moving on, and fills a map
 * from each regular file's path to its SignerInfo. The fixture creates three small files, one of
 * them with a trusted publisher, and its list also holds a missing path and a folder.
 */
#include "signer/signer_warmup.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "../support/temp_dir.hpp"
#include "platform/files.hpp"
#include "fake_verifier.hpp"

namespace hm {
namespace {

namespace fs = std::filesystem;
using ExeSigners = std::unordered_map<std::string, SignerInfo>;

class SignerWarmup : public ::testing::Test {
 protected:
  SignerWarmup() {
    for (const char* name : {"One.exe", "two.exe", "three.exe"}) {
      exes_.push_back((dir_.path() / name).string());
      EXPECT_TRUE(write_file_atomic(exes_.back(), name));
    }
    // Only the first file gets an answer; the other two fall back to the fake's unsigned default.
    verifier_.answer(exes_[0], {trust_code::ok, u"One Corp"});
  }

  std::vector<std::string_view> warmup_list() const {
    // A missing file and a folder among them are passed over.
    return {exes_[0], missing_, exes_[1], folder_, exes_[2]};
  }

  // How many entries signers.json holds now; -1 when there is none.
  int entries_on_disk() const {
    const auto bytes = read_file(signers_json_);
    // A signers.json that exists but fails to parse makes value() throw here, instead of counting
    // as missing.
    return bytes ? static_cast<int>(parse_signers_file(*bytes).value().entries.size()) : -1;
  }

  test::TempDir dir_;
  fs::path signers_json_ = dir_.path() / "signers.json";
  std::string missing_ = (dir_.path() / "missing.exe").string();
  std::string folder_ = dir_.path().string();
  std::vector<std::string> exes_;
  test::FakeSignatureVerifier verifier_;
};

TEST_F(SignerWarmup, EachCheckedFileIsStoredAndSavedBeforeTheNext) {
  std::vector<int> on_disk_at_each_check;
  // The hook records how many entries are on disk at each trust check. The counts show that each
  // file's save comes before the next file's check: none before the first check, then one, then
  // two.
  verifier_.on_verify = [&](std::string_view) { on_disk_at_each_check.push_back(entries_on_disk()); };
  SignerCache cache(dir_.path(), {});
  ExeSigners exe_signers;
  warm_signer_cache(cache, verifier_, exe_signers, warmup_list());

  EXPECT_EQ(verifier_.trust_calls(), exes_);
  EXPECT_EQ(on_disk_at_each_check, (std::vector<int>{-1, 1, 2}));
  EXPECT_EQ(entries_on_disk(), 3);
  ASSERT_EQ(exe_signers.size(), 3u);
  EXPECT_EQ(exe_signers.at(exes_[0]).status, SignerStatus::signed_by("One Corp"));
  // The second file was written with its own name, which is seven bytes, and it gets the fake's
  // default unsigned answer.
  EXPECT_EQ(exe_signers.at(exes_[1]), (SignerInfo{SignerStatus::unsigned_file(), file_stamp(exes_[1])->mtime, 7}));
  cache.with_state([&](const SignerCacheState& state) {
    EXPECT_EQ(state.entries.at(signer_cache_key(exes_[0])), exe_signers.at(exes_[0]));
    EXPECT_TRUE(state.pending.empty());
  });
}

TEST_F(SignerWarmup, FilesCachedWithTheirStampAreNeitherCheckedNorSaved) {
  {
    SignerCache first_run(dir_.path(), {});
    ExeSigners ignored;
    warm_signer_cache(first_run, verifier_, ignored, warmup_list());
  }
  // A second cache loads what the first run saved, and overwriting the file afterwards shows
  // whether this run saves anything at all.
  SignerCache cache(dir_.path(), load_signer_entries(dir_.path()));
  ASSERT_TRUE(write_file_atomic(signers_json_, "untouched"));
  // This is a fresh fake with no answers, so any check at all would show up in its calls.
  test::FakeSignatureVerifier second_run;
  ExeSigners exe_signers;
  warm_signer_cache(cache, second_run, exe_signers, warmup_list());

  EXPECT_TRUE(second_run.trust_calls().empty());
  EXPECT_EQ(read_file(signers_json_).value(), "untouched");
  EXPECT_EQ(exe_signers.at(exes_[0]).status, SignerStatus::signed_by("One Corp"));
  EXPECT_EQ(exe_signers.size(), 3u);
}

TEST_F(SignerWarmup, OnlyAChangedFileIsCheckedAgain) {
  SignerCache cache(dir_.path(), {});
  ExeSigners exe_signers;
  warm_signer_cache(cache, verifier_, exe_signers, warmup_list());
  // The new length changes the second file's stamp, while the other files keep theirs and are
  // answered from the cache.
  ASSERT_TRUE(write_file_atomic(exes_[1], "longer than before"));
  ASSERT_TRUE(write_file_atomic(signers_json_, "untouched"));
  verifier_.answer(exes_[1], {0x800B0101, u""});
  warm_signer_cache(cache, verifier_, exe_signers, warmup_list());

  EXPECT_EQ(verifier_.trust_calls().size(), 4u);
  EXPECT_EQ(verifier_.trust_calls().back(), exes_[1]);
  EXPECT_EQ(exe_signers.at(exes_[1]).status, SignerStatus::invalid());
  // There are still three entries: the changed file's entry was replaced under the same key, and
  // the file was written again over the placeholder text.
  EXPECT_EQ(entries_on_disk(), 3);
}

TEST(SignerWarmupList, TheSystemExecutablesAreMissingHereSoNothingIsCheckedOrWritten) {
#ifdef _WIN32
  GTEST_SKIP() << "the system's own executables are there on Windows";
#endif
  test::TempDir dir;
  SignerCache cache(dir.path(), {});
  test::FakeSignatureVerifier verifier;
  ExeSigners exe_signers;
  warm_signer_cache(cache, verifier, exe_signers);
  EXPECT_TRUE(verifier.trust_calls().empty());
  EXPECT_TRUE(exe_signers.empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(SIGNER_WARMUP_PATHS.front(), R"(C:\Windows\System32\curl.exe)");
  EXPECT_EQ(SIGNER_WARMUP_PATHS.back(), R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)");
}

}  // namespace
}  // namespace hm
