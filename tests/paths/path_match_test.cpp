/*
 * Tests the path helpers that watch rules use, all working on Windows-style text. folder_key trims
 * Unicode white space at both ends, turns slashes into backslashes, lowers ASCII letters and drops
 * trailing backslashes. volume_relative_path cuts a drive or device volume, and path_in_folder and
 * watch_entry_matches compare what is left. matches_any_pattern tests exact or trailing-star
 * patterns. WindowsStyleTree stands in for the file system and records each directory question,
 * which shows when rule_names_folder has to ask.
 */
#include "config/path_match.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows_style_tree.hpp"

namespace hm {
namespace {

TEST(FolderKey, TrimsTurnsSlashesLowersAndDropsTrailingBackslashes) {
  // One input and its expected key; the input is printed on failure.
  struct Case {
    std::string path;
    std::string key;
  } cases[] = {
      {" C:/Tools/Bin// ", R"(c:\tools\bin)"},
      {R"(C:\)", "c:"},
      {R"(\\\)", ""},
      {" \t\n", ""},
      {"", ""},
      {"\u00A0\u3000D:\\Spiel Ordner\u2003", R"(d:\spiel ordner)"},  // Unicode blanks at the ends
      {"C:\\\u00C4PPS\\", "c:\\\u00C4pps"},                          // only ASCII letters fold
      {"C:\\a\u00A0b\\", "c:\\a\u00A0b"},                            // inner white space stays
  };
  for (const auto& c : cases) EXPECT_EQ(folder_key(c.path), c.key) << c.path;
}

// Trimming stops at the first byte that does not decode as UTF-8 white space: the leading 0x80
// blocks trimming at the front, but the trailing blank still goes.
TEST(FolderKey, StopsTrimmingAtBytesThatAreNotUtf8) {
  // A lone continuation byte or a truncated sequence is not white space.
  EXPECT_EQ(folder_key("\x80 c:\\x "), "\x80 c:\\x");
  // The leading blank is trimmed; at the end the truncated sequence stops trimming, so the blank
  // before it stays.
  EXPECT_EQ(folder_key(" c:\\x \xE2\x80"), "c:\\x \xE2\x80");
  // An overlong encoding of a blank is not a blank.
  EXPECT_EQ(folder_key("\xC0\xA0" "c:"), "\xC0\xA0" "c:");
  // The length argument keeps the embedded NUL; built from a char pointer, the string would stop
  // at it.
  const std::string with_nul("c:\\a\0b ", 7);
  // The NUL is kept as an ordinary byte; only the trailing blank is trimmed.
  EXPECT_EQ(folder_key(with_nul), std::string("c:\\a\0b", 6));
}

// A drive letter with its colon, or the lower-case \device\harddiskvolumeN prefix followed by a
// backslash, is cut. UNC paths, a digit before a colon and the mixed-case device form come back
// whole.
TEST(VolumeRelativePath, CutsDriveOrDeviceVolume) {
  struct Case {
    std::string path;
    std::string relative;
  } cases[] = {
      {R"(c:\windows\notepad.exe)", R"(\windows\notepad.exe)"},
      {R"(\device\harddiskvolume3\windows\notepad.exe)", R"(\windows\notepad.exe)"},
      {R"(\device\harddiskvolume3)", R"(\device\harddiskvolume3)"},
      {R"(\device\harddiskvolume3\)", R"(\)"},
      {"c:", ""},
      {"Z:x", "x"},
      {R"(1:\x)", R"(1:\x)"},
      {"c", "c"},
      {"", ""},
      {R"(\Device\HarddiskVolume3\x)", R"(\Device\HarddiskVolume3\x)"},  // only the lower-case form
      {R"(\device\)", R"(\device\)"},
      {R"(\\server\share\a.exe)", R"(\\server\share\a.exe)"},
  };
  for (const auto& c : cases) EXPECT_EQ(volume_relative_path(c.path), c.relative) << c.path;
}

// The exe must lie strictly below the folder: the folder itself is outside, but the folder with a
// trailing backslash is inside. Volumes are ignored, so D:\Tools\a.exe is inside C:\Tools. A blank
// folder or exe never matches.
TEST(PathInFolder, MatchesByPrefixThenWithoutVolumes) {
  struct Case {
    std::string folder;
    std::string exe;
    bool inside;
  } cases[] = {
      {R"(C:\Tools)", "c:/tools/sub/a.EXE", true},
      {R"(C:\Tools)", R"(C:\Tools)", false},
      {R"(C:\Tools)", R"(C:\Tools\)", true},
      {R"(C:\Tools)", R"(C:\ToolsX\a.exe)", false},
      {R"(C:\Tools)", R"(\Device\HarddiskVolume3\Tools\a.exe)", true},
      {R"(C:\Tools)", R"(D:\Tools\a.exe)", true},
      {R"(C:\Tools\)", R"(c:\tools\a.exe)", true},
      {" C:/Tools/ ", " c:\\tools\\a.exe ", true},
      {R"(\Device\HarddiskVolume2\Tools)", R"(C:\Tools\a.exe)", true},
      {R"(C:\)", R"(C:\a.exe)", true},
      {R"(C:\)", R"(E:\deep\er\a.exe)", true},
      {R"(C:\)", R"(\Device\HarddiskVolume9\x\a.exe)", true},
      {R"(C:\)", "relative\\a.exe", false},
      {"", R"(C:\a.exe)", false},
      {" \t", R"(C:\a.exe)", false},
      {R"(C:\Tools)", "", false},
      {R"(C:\Tools)", "  ", false},
      {"/", R"(C:\a.exe)", true},  // a root folder is the root of every volume
      {R"(C:\Spiel)", "C:\\SPIEL\\\u00E4.exe", true},
      {"C:\\\u00C4", "C:\\\u00E4\\a.exe", false},  // non-ASCII letters keep their case
  };
  for (const auto& c : cases) EXPECT_EQ(path_in_folder(c.folder, c.exe), c.inside) << c.folder << " | " << c.exe;
}

TEST(PathInFolder, CopesWithHostileBytes) {
  // A 100,000-byte name checks that long input is handled.
  const std::string long_name(100'000, 'a');
  EXPECT_TRUE(path_in_folder(R"(C:\x)", R"(C:\x\)" + long_name));
  EXPECT_FALSE(path_in_folder(long_name, R"(C:\x\a.exe)"));
  // Bytes that are not UTF-8 are compared as they are.
  EXPECT_TRUE(path_in_folder("C:\\\xFF\xFE", "c:\\\xFF\xFE\\a.exe"));
  // The five-byte folder ends in a NUL that is neither trimmed nor dropped, so it is not the
  // folder C:\a.
  EXPECT_FALSE(path_in_folder(std::string("C:\\a\0", 5), R"(C:\a\b.exe)"));
}

// Patterns and text are trimmed. Only a final star is a wildcard, matching any rest, and ASCII
// case is ignored. Empty or blank patterns match nothing, not even empty text.
TEST(MatchesAnyPattern, ExactOrTrailingStarIgnoringAsciiCase) {
  using Patterns = std::vector<std::string>;
  struct Case {
    Patterns patterns;
    std::string text;
    bool matches;
  } cases[] = {
      {{" Microsoft* "}, "microsoft windows", true},
      {{"Micro"}, "Microsoft Windows", false},
      {{"*"}, "", true},
      {{" * "}, "anything", true},
      {{}, "x", false},
      {{"", "  ", "\u3000"}, "", false},
      {{"", "  "}, "x", false},
      {{"ACME Corp"}, " acme corp ", true},
      {{"ACME Corp*"}, "ACME Cor", false},  // shorter than the prefix
      {{"ACME*"}, "ACME", true},
      {{"*soft"}, "Microsoft", false},       // a leading star is an ordinary character
      {{"*soft"}, "*SOFT", true},
      {{"Micro**"}, "Microsoft", false},     // only the last star is special
      {{"Micro**"}, "micro*soft", true},
      {{"Acme", "Contoso*"}, "contoso ltd", true},
      {{"\u00C4rger GmbH"}, "\u00E4rger gmbh", false},
      {{"\u00C4rger*"}, "\u00C4RGER GMBH", true},
  };
  for (const auto& c : cases) {
    // Brackets around each pattern make empty and blank patterns visible in the failure message.
    std::string shown;
    for (const auto& p : c.patterns) shown += "[" + p + "]";
    EXPECT_EQ(matches_any_pattern(c.patterns, c.text), c.matches) << shown << " vs " << c.text;
  }
}

TEST(WatchEntryMatches, ExeEntriesMatchTheSameFileFolderEntriesTheirTree) {
  WindowsStyleTree tree;
  // Registers C:\Games as an existing folder, so an Exe entry naming it is treated as a folder.
  tree.folders[R"(C:\Games)"] = {};
  const auto Exe = AppRuleKind::Exe;
  const auto Folder = AppRuleKind::Folder;
  // An Exe entry matches the same file after folding ASCII case and slashes and dropping the
  // volume; a trailing slash, or a path the tree holds as a folder, makes it match the folder's
  // tree instead.
  struct Case {
    std::string entry;
    AppRuleKind kind;
    std::string exe;
    bool matches;
  } cases[] = {
      {R"(C:\App\a.exe)", Exe, R"(c:\app\A.exe)", true},
      {R"(C:\App\a.exe)", Exe, R"(\device\harddiskvolume2\app\a.exe)", true},
      {R"(C:\App\a.exe)", Exe, R"(\Device\HarddiskVolume2\App\A.EXE)", true},
      {R"(C:\App\a.exe)", Exe, R"(D:\App\a.exe)", true},  // the same path on another volume
      {"C:/App/a.exe", Exe, R"(c:\app\a.exe)", true},
      {R"(C:\App\a.exe)", Exe, R"(C:\App\a.exe.bak)", false},
      {R"(C:\App\a.exe)", Exe, R"(C:\App\a.exe\b.exe)", false},
      {R"(C:\App\a.exe)", Exe, "", false},
      {R"(C:\App\a.exe )", Exe, R"(C:\App\a.exe)", false},  // only the folder tests trim
      {"c:", Exe, "D:", false},                             // nothing left after the volume
      {R"(C:\App\)", Exe, R"(C:\App\sub\x.exe)", true},     // a trailing slash makes it a folder
      {"C:/App/ ", Exe, R"(C:\App\x.exe)", true},
      {R"(C:\Games)", Exe, R"(c:\games\x.exe)", true},      // names an existing folder
      {R"(C:\Games)", Exe, R"(C:\Games)", false},
      {R"(C:\Tools)", Folder, R"(C:\Tools\x.exe)", true},
      {R"(C:\Tools)", Folder, R"(C:\Tools)", false},
      {R"(C:\Tools)", Folder, R"(C:\ToolsX\x.exe)", false},
      {"", Folder, R"(C:\x.exe)", false},
  };
  // watch_entry sets only the path and kind, so nothing else in the entry affects the match.
  for (const auto& c : cases)
    EXPECT_EQ(watch_entry_matches(watch_entry(c.entry, c.kind), c.exe, tree), c.matches) << c.entry << " | " << c.exe;
}

TEST(RuleNamesFolder, AsksTheFileSystemOnlyWhenTheTextCannotTell) {
  WindowsStyleTree tree;
  tree.folders[R"(C:\Games)"] = {};
  // The Folder kind, or a trailing backslash, decides from the text alone.
  EXPECT_TRUE(rule_names_folder(AppRuleKind::Folder, R"(C:\x.exe)", tree));
  EXPECT_TRUE(rule_names_folder(AppRuleKind::Exe, R"(C:\x\)", tree));
  // Neither of those calls asked the tree anything.
  EXPECT_TRUE(tree.directory_questions.empty());
  // The text is trimmed, no-break space included, before the tree is asked.
  EXPECT_TRUE(rule_names_folder(AppRuleKind::Exe, " C:\\Games\u00A0", tree));
  EXPECT_FALSE(rule_names_folder(AppRuleKind::Exe, R"(C:\Gone)", tree));
  // Only the two undecided paths were asked about, trimmed, in call order.
  EXPECT_EQ(tree.directory_questions, (std::vector<std::string>{R"(C:\Games)", R"(C:\Gone)"}));
}

}  // namespace
}  // namespace hm
