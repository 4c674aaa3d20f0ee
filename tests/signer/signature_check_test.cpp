/*
 * Tests how verify_signature turns a file's stamp and a verifier's answers into a SignerInfo. It
 * also tests the two helpers it relies on: signer_cache_key, which normalises how a path is
 * spelled, and file_stamp, which reads a modification time in whole seconds and a length. Most
 * cases drive a FakeSignatureVerifier through the VerifySignature fixture, and the last one uses
 * the Linux verifier directly.
 */
#include "signer/signature_check.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "../support/temp_dir.hpp"
#include "platform/files.hpp"
#include "fake_verifier.hpp"
#include "platform/linux/signature_verifier.hpp"

namespace hm {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_seconds;

// Sets a file's modification time from Unix seconds by converting a system_clock time point into
// the file clock.
void set_mtime(const fs::path& path, std::int64_t unix_seconds) {
  fs::last_write_time(path, std::chrono::file_clock::from_sys(sys_seconds(std::chrono::seconds(unix_seconds))));
}

TEST(SignerCacheKey, SlashesBecomeBackslashesAndAsciiLettersLowerCase) {
  // The fourth case shows that only ASCII letters are lower-cased, while the bytes of other
  // letters pass through unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"C:/Tools/App.exe", R"(c:\tools\app.exe)"},
      {R"(c:\tools\app.exe)", R"(c:\tools\app.exe)"},
      {" C:/A/../B.EXE ", R"( c:\a\..\b.exe )"},  // no trimming, no resolution
      {"C:/Ünïcode/É.exe", R"(c:\Ünïcode\É.exe)"},
      {"System", "system"},
      {"", ""},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(signer_cache_key(path), key) << path;
}

TEST(FileStamp, WholeSecondsAndLengthOfAFile) {
  test::TempDir dir;
  const fs::path file = dir.path() / "app.exe";
  ASSERT_TRUE(write_file_atomic(file, "12345"));
  set_mtime(file, 1'714'564'800);
  EXPECT_EQ(file_stamp(file.string()), (FileStamp{1'714'564'800, 5}));

  set_mtime(file, -86'400);  // before 1970
  // A time before the epoch is clamped to 0 rather than reported as negative.
  EXPECT_EQ(file_stamp(file.string()), (FileStamp{0, 5}));
}

TEST(FileStamp, AFolderHasItsOwnTimeAndNoLengthAndNothingHasNoStamp) {
  test::TempDir dir;
  set_mtime(dir.path(), 1'600'000'000);
  EXPECT_EQ(file_stamp(dir.path().string()), (FileStamp{1'600'000'000, 0}));
  // A missing path and an empty one give nullopt, not a zero stamp.
  EXPECT_EQ(file_stamp((dir.path() / "missing.exe").string()), std::nullopt);
  EXPECT_EQ(file_stamp(""), std::nullopt);
  // A NUL would cut the path short and name the folder itself.
  EXPECT_EQ(file_stamp(dir.path().string() + std::string("\0x", 2)), std::nullopt);
}

class VerifySignature : public ::testing::Test {
 protected:
  // Every test in the fixture starts with a two-byte file at a fixed time, so each expected
  // SignerInfo carries mtime 1'700'000'000 and size 2.
  VerifySignature() {
    EXPECT_TRUE(write_file_atomic(file_, "MZ"));
    set_mtime(file_, 1'700'000'000);
  }
  // Registers the answer under the file's exact path string, then checks that same path against
  // the fake.
  SignerInfo verify(test::FakeSignatureVerifier::Answer answer) {
    verifier_.answer(file_.string(), std::move(answer));
    return verify_signature(file_.string(), verifier_);
  }

  test::TempDir dir_;
  fs::path file_ = dir_.path() / "tool.exe";
  test::FakeSignatureVerifier verifier_;
};

TEST_F(VerifySignature, TrustedFileIsSignedByItsCertificateName) {
  // When trust is ok, the publisher lookup decides the status. A UTF-16 name is converted to
  // UTF-8, an unpaired surrogate is replaced rather than rejected, and an empty name becomes a
  // fixed placeholder. Each PublisherFailure maps to its own error text, and the stamp is still
  // reported in every case.
  const std::pair<std::expected<std::u16string, PublisherFailure>, SignerStatus> cases[] = {
      {u"Contoso Ltd", SignerStatus::signed_by("Contoso Ltd")},
      {u"Z\u00fcrich AG", SignerStatus::signed_by("Z\xc3\xbcrich AG")},
      {std::u16string(u"A") + char16_t(0xD800) + u"B", SignerStatus::signed_by("A\xef\xbf\xbd" "B")},
      {u"", SignerStatus::signed_by("Unknown Publisher")},
      {std::unexpected(PublisherFailure::QueryObject), SignerStatus::error("CryptQueryObject failed")},
      {std::unexpected(PublisherFailure::SignerInfoSizeZero), SignerStatus::error("CryptMsgGetParam size 0")},
      {std::unexpected(PublisherFailure::SignerInfoRead), SignerStatus::error("CryptMsgGetParam failed")},
      {std::unexpected(PublisherFailure::SignerInfoShort), SignerStatus::error("short signer info")},
      {std::unexpected(PublisherFailure::CertificateNotFound),
       SignerStatus::error("certificate not found in store")},
  };
  for (const auto& [publisher, status] : cases) {
    const SignerInfo info = verify({trust_code::ok, publisher});
    EXPECT_EQ(info, (SignerInfo{status, 1'700'000'000, 2})) << status.text;
  }
}

TEST_F(VerifySignature, UntrustedFilesAskForNoPublisher) {
  // Three trust codes mean the file carries no signature and give unsigned, while any other code
  // that is not ok, even 1, gives invalid.
  const std::pair<std::uint32_t, SignerStatus> cases[] = {
      {trust_code::no_signature, SignerStatus::unsigned_file()},
      {trust_code::subject_form_unknown, SignerStatus::unsigned_file()},
      {trust_code::invalid_message_type, SignerStatus::unsigned_file()},
      {0x800B0101, SignerStatus::invalid()},  // expired certificate
      {0x80096010, SignerStatus::invalid()},  // bad digest
      {1, SignerStatus::invalid()},
  };
  for (const auto& [trust, status] : cases)
    EXPECT_EQ(verify({trust, u"Should not be read"}), (SignerInfo{status, 1'700'000'000, 2})) << trust;
  // The publisher is read only after an ok trust result, so none of these cases may have queried
  // it.
  EXPECT_EQ(verifier_.publisher_calls(), 0);
}

TEST_F(VerifySignature, AnythingButARegularFileIsNotAFileWithoutAskingTheVerifier) {
  // The folder's time is set so that the third expectation can show a folder still reports its
  // time, with size 0, even though its status is the not-a-file error.
  set_mtime(dir_.path(), 1'600'000'000);
  EXPECT_EQ(verify_signature("System", verifier_), (SignerInfo{SignerStatus::error("not a file"), 0, 0}));
  EXPECT_EQ(verify_signature("", verifier_), (SignerInfo{SignerStatus::error("not a file"), 0, 0}));
  EXPECT_EQ(verify_signature(dir_.path().string(), verifier_),
            (SignerInfo{SignerStatus::error("not a file"), 1'600'000'000, 0}));
  // The regular-file check comes before any call to the verifier.
  EXPECT_TRUE(verifier_.trust_calls().empty());
}

TEST_F(VerifySignature, ThisMachineReportsEveryRegularFileUnsigned) {
  // The Linux verifier finds no signatures, so an existing file is reported unsigned, and a
  // missing one still fails the file check first.
  LinuxSignatureVerifier verifier;
  EXPECT_EQ(verify_signature(file_.string(), verifier), (SignerInfo{SignerStatus::unsigned_file(), 1'700'000'000, 2}));
  EXPECT_EQ(verify_signature(dir_.path().string() + "/missing", verifier).status, SignerStatus::error("not a file"));
}

}  // namespace
}  // namespace hm
