/*
 * Checks that log_folder_rule_match appends one line after what the log already holds. The line is
 * stamped with the clock's UTC time cut to the second, so the 999 ms fraction is dropped, tagged
 * kind:"rules", and names the rule and program paths verbatim, non-ASCII included. A log in a
 * missing folder loses the line, and the folder is not created.
 */
#include "config/folder_match_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/files.hpp"

namespace hm {
namespace {

namespace fs = std::filesystem;

TEST(LogFolderRuleMatch, AppendsOneLineWithTheUtcSecond) {
  const fs::path dir = fs::temp_directory_path() / ("hm-diag-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const UtcTime at{civil_to_unix(2024, 5, 1, 12, 0, 0), 999'000'000};
  const FolderMatchLog log{dir / "wfp-diag.log", [at] { return at; }};
  ASSERT_TRUE(append_line(log.path, "[wfp] worker start, mode=Dynamic"));
  log_folder_rule_match(log, R"(C:\Tools)", R"(C:\Tools\x.exe)");
  log_folder_rule_match(log, "C:/Spiele", "C:/Spiele/\u00FC.exe");
  EXPECT_EQ(read_file(log.path).value(),
            "[wfp] worker start, mode=Dynamic\n"
            "2024-05-01T12:00:00Z kind:\"rules\" folder rule C:\\Tools matched new exe C:\\Tools\\x.exe\n"
            "2024-05-01T12:00:00Z kind:\"rules\" folder rule C:/Spiele matched new exe C:/Spiele/\u00FC.exe\n");

  // A log that cannot be opened loses the line and nothing else happens.
  log_folder_rule_match({dir / "missing" / "wfp-diag.log", log.clock}, "a", "b");
  EXPECT_FALSE(fs::exists(dir / "missing"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace hm
