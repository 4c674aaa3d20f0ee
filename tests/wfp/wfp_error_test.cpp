/*
 * Checks the text each WfpError kind renders to, the FilterMode names, and the one-line
 * diagnostics built from them. It also checks that appending diagnostics writes the log file line
 * by line, and that a line aimed at a missing folder is dropped.
 */
#include "wfp/wfp_error.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/files.hpp"
#include "wfp/wfp_diag.hpp"
#include "wfp_fixture.hpp"

namespace hm {
namespace {

// Each failing call's text names its WFP function and prints the status as eight upper-case hex
// digits, so 0xabc shows as 0x00000ABC. The Unsupported text carries no status.
TEST(WfpError, DisplayTexts) {
  struct Case {
    WfpError error;
    const char* text;
  };
  const Case cases[] = {
      {{WfpErrorKind::Unsupported, 0}, "WFP not supported on this platform"},
      {{WfpErrorKind::EngineOpen, 5}, "FwpmEngineOpen0 failed: 0x00000005"},
      {{WfpErrorKind::ProviderAdd, 0x80320016}, "FwpmProviderAdd0 failed: 0x80320016"},
      {{WfpErrorKind::SubLayerAdd, 0x80320005}, "FwpmSubLayerAdd0 failed: 0x80320005"},
      {{WfpErrorKind::TransactionBegin, 0x8032000E}, "FwpmTransactionBegin0 failed: 0x8032000E"},
      {{WfpErrorKind::FilterAdd, 2}, "FwpmFilterAdd0 failed: 0x00000002"},
      {{WfpErrorKind::TransactionCommit, 0xFFFFFFFF}, "FwpmTransactionCommit0 failed: 0xFFFFFFFF"},
      {{WfpErrorKind::FilterEnum, 0x8032001D}, "FwpmFilterEnum0 failed: 0x8032001D"},
      {{WfpErrorKind::NetEventSubscribe, 0xabc}, "FwpmNetEventSubscribe0 failed: 0x00000ABC"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

TEST(WfpError, FilterModeNames) {
  EXPECT_EQ(to_string(filter_mode(false)), "Dynamic");
  EXPECT_EQ(to_string(filter_mode(true)), "Persistent");
}

TEST(WfpDiag, WorkerLines) {
  EXPECT_EQ(diag_worker_start(FilterMode::Persistent), "[wfp] worker start, mode=Persistent");
  EXPECT_EQ(diag_apply_start(1234, 2, 3, 4), "[wfp] apply start, rules=1234, blocklist countries=2, asns=3, watch=4");
  EXPECT_EQ(diag_apply_ok(10, 7, 0), "[wfp] apply ok, added=10 removed=7 elapsed_ms=0");
  WfpError error{WfpErrorKind::FilterAdd, 0x80320005};
  EXPECT_EQ(diag_apply_err(error), "[wfp] apply err: FwpmFilterAdd0 failed: 0x80320005");
  EXPECT_EQ(diag_clear_err(error), "[wfp] clear err: FwpmFilterAdd0 failed: 0x80320005");
  // A default-constructed WfpError renders as the Unsupported text, so its kind defaults to
  // Unsupported.
  EXPECT_EQ(diag_pause_err(WfpError{}), "[wfp] pause err: WFP not supported on this platform");
}

TEST(WfpDiag, AppendCreatesTheFileAndSwallowsErrors) {
  testing::TempDir dir;
  auto log = dir.path() / "wfp-diag.log";
  append_wfp_diag(log, "[wfp] worker start, mode=Dynamic");
  append_wfp_diag(log, "second");
  // Each append adds one line ending in a line feed, so two appends read back as both lines in
  // order.
  EXPECT_EQ(*read_file(log), "[wfp] worker start, mode=Dynamic\nsecond\n");
  // A folder that does not exist loses the line without a word.
  append_wfp_diag(dir.path() / "missing" / "wfp-diag.log", "lost");
  // The append neither creates the missing folder nor throws.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace hm
