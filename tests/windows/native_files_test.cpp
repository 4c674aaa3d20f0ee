// platform/files on the Windows file calls: the same texts and guarantees as on Linux.
#include "platform/native_files.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "core/path_text.hpp"
#include "../support/temp_dir.hpp"
#include "../support/under_wine.hpp"
#include "junction.hpp"

namespace hm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A file made without a save, so the save's temporary-file numbers stay where they were.
void plant(const fs::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary);
  file << bytes;
  ASSERT_TRUE(file.good()) << path_utf8(path);
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(path_utf8(entry.path().filename()));
  return names;
}

// A process that exists until it is ended: started suspended, so it runs nothing meanwhile.
class ChildProcess {
 public:
  ChildProcess() {
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(system) + L"\\cmd.exe\" /c exit";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &info_))
      ADD_FAILURE() << "cannot start cmd.exe: " << GetLastError();
    CloseHandle(info_.hThread);
  }
  ~ChildProcess() {
    end();
    release();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  std::uint64_t pid() const { return info_.dwProcessId; }
  void end() {
    if (info_.hProcess == nullptr) return;
    TerminateProcess(info_.hProcess, 3);
    WaitForSingleObject(info_.hProcess, INFINITE);
  }
  // Drops this process's last handle: the ended process and its id are gone for good.
  void release() {
    if (info_.hProcess != nullptr) CloseHandle(info_.hProcess);
    info_.hProcess = nullptr;
  }

 private:
  PROCESS_INFORMATION info_{};
};

TEST(WindowsFiles, AtomicWriteReplacesTheOldFileAndLeavesNoTemporary) {
  struct Case {
    const char* what;
    std::string before;  // empty: no file yet
    std::string after;
  };
  const std::vector<Case> cases = {
      {"a new file", "", "{}"},
      {"a longer file", "short", std::string(3 << 20, 'n')},
      {"a shorter file", std::string(100'000, 'o'), "x"},
      {"an empty file", "old", ""},
      {"bytes that are no text", "old", std::string("\0\r\n\x1a\xff", 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    if (!c.before.empty()) {
      ASSERT_TRUE(write_file_atomic(path, c.before));
    }
    auto written = write_file_atomic(path, c.after);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(read_file(path).value(), c.after);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"config.json"});
  }
}

TEST(WindowsFiles, AtomicWriteKeepsTheNamesOfItsFolderAndFile) {
  TempDir dir;
  const fs::path folder = dir.path() / path_from_utf8("Größe ü");
  fs::create_directory(folder);
  const fs::path path = folder / path_from_utf8("Ärger.json");
  ASSERT_TRUE(write_file_atomic(path, "1"));
  ASSERT_TRUE(write_file_atomic(path, "2"));
  EXPECT_EQ(read_file(path).value(), "2");
  EXPECT_EQ(names_in(folder), std::set<std::string>{"Ärger.json"});
  auto failed = write_file_atomic(dir.path() / "missing" / "x.json", "1");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("cannot create " + path_utf8(dir.path() / "missing" / "x.json.tmp-")))
      << failed.error();
}

TEST(WindowsFiles, StaleTemporariesOfEndedProcessesGoThoseOfLiveOnesStay) {
  TempDir dir;
  ChildProcess ended;
  ended.end();
  ended.release();
  ChildProcess ended_still_held;  // ended, but a handle keeps its record: its exit code tells
  ended_still_held.end();
  ChildProcess running;
  const std::string dead = std::to_string(ended.pid());
  const std::string held = std::to_string(ended_still_held.pid());
  const std::string live = std::to_string(running.pid());
  const std::string self = std::to_string(GetCurrentProcessId());
  const std::set<std::string> stale = {"config.json.tmp-" + dead + "-0", "config.json.tmp-" + held + "-4"};
  const std::set<std::string> kept = {
      "config.json.tmp-" + live + "-3",     // a save still under way in another process
      "config.json.tmp-" + self + "-900",   // this process's own
      "blocklist.json.tmp-" + dead + "-1",  // another file's
      "CONFIG.JSON.tmp-" + dead + "-1",     // names are compared as written
      "config.json.tmp-" + dead + "-",
      "config.json.tmp-0-1",
      "config.json.tmp-99999999999-1",  // no process id is that large
  };
  for (const auto& name : stale) ASSERT_TRUE(write_file_atomic(dir.path() / name, "partial"));
  for (const auto& name : kept) ASSERT_TRUE(write_file_atomic(dir.path() / name, "other"));
  // A folder of the temporary form is not a file a save left.
  fs::create_directory(dir.path() / ("config.json.tmp-" + dead + "-7"));

  ASSERT_TRUE(write_file_atomic(dir.path() / "config.json", "{}"));
  std::set<std::string> expected = kept;
  expected.insert("config.json");
  expected.insert("config.json.tmp-" + dead + "-7");
  EXPECT_EQ(names_in(dir.path()), expected);
}

TEST(WindowsFiles, ProcessEndsAreTold) {
  ChildProcess ended;
  ended.end();
  ended.release();
  ChildProcess ended_still_held;
  ended_still_held.end();
  ChildProcess running;
  struct Case {
    const char* what;
    std::uint64_t pid;
    bool ended;
  };
  const std::vector<Case> cases = {
      {"this process", GetCurrentProcessId(), false},
      {"a running process", running.pid(), false},
      {"an ended process whose handle is held", ended_still_held.pid(), true},
      {"an ended process", ended.pid(), true},
      {"id 0", 0, false},
      {"an id past 32 bits", std::uint64_t{1} << 33, false},
  };
  for (const auto& c : cases) EXPECT_EQ(process_has_ended(c.pid), c.ended) << c.what;
}

TEST(WindowsFiles, ReadRefusesWhatIsNotARegularFileOrTooLarge) {
  TempDir dir;
  const fs::path file = dir.path() / "f";
  ASSERT_TRUE(write_file_atomic(file, std::string(1000, 'x')));
  // A pipe with a server but no data: reading it would wait for ever.
  const std::wstring pipe_name = L"\\\\.\\pipe\\hm-test-" + std::to_wstring(GetCurrentProcessId());
  HANDLE pipe = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 4, 0, 0, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  const fs::path pipe_path(pipe_name);
  struct Case {
    fs::path path;
    std::size_t limit;
    std::string expected;  // the text read, or the error
  };
  const std::vector<Case> cases = {
      {file, 1000, std::string(1000, 'x')},
      {file, 999, "cannot read " + path_utf8(file) + ": larger than 999 bytes"},
      {dir.path(), 1 << 20, "cannot read " + path_utf8(dir.path()) + ": not a regular file"},
      {"NUL", 1 << 20, "cannot read NUL: not a regular file"},
      {pipe_path, 1 << 20, "cannot read " + path_utf8(pipe_path) + ": not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = read_file(c.path, c.limit);
    EXPECT_EQ(r ? *r : r.error(), c.expected) << path_utf8(c.path);
  }
  CloseHandle(pipe);
  auto missing = read_file(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("cannot open " + path_utf8(dir.path() / "missing") + ": ")) << missing.error();
  EXPECT_GT(missing.error().size(), ("cannot open " + path_utf8(dir.path() / "missing") + ": ").size());
}

TEST(WindowsFiles, AppendAddsLinesAndCreatesTheFile) {
  TempDir dir;
  const fs::path path = dir.path() / "events.log";
  ASSERT_TRUE(append_line(path, "one"));
  ASSERT_TRUE(append_line(path, "two"));
  EXPECT_EQ(read_file(path).value(), "one\ntwo\n");
  auto refused = append_line(dir.path() / "missing" / "x.log", "one");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("cannot open ")) << refused.error();
}

TEST(WindowsFiles, IdentitiesTellAReplacedFileFromTheOldOne) {
  TempDir dir;
  const fs::path path = dir.path() / "wfp-store";
  EXPECT_FALSE(file_identity(path));
  ASSERT_TRUE(write_file_atomic(path, "same"));
  auto first = file_identity(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(file_identity(path), first);
  ASSERT_TRUE(write_file_atomic(path, "same"));  // same size, maybe the same time: a new file
  auto second = file_identity(path);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->size, 4u);
}

// A folder beside this test program, as the program's data folder is beside it.
class ProgramSubfolder {
 public:
  ProgramSubfolder() {
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    path_ = fs::path(std::wstring(self, length)).parent_path() / (L"hm-links-" + std::to_wstring(GetCurrentProcessId()));
    fs::create_directories(path_);
  }
  ~ProgramSubfolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A junction in the program's folder (as one planted in its data folder) or a symbolic link at
// the file: no write goes through either; the first refusal of each file is reported.
TEST(WindowsFiles, WritesNeverGoThroughALinkAndEachRefusedFileIsReported) {
  ProgramSubfolder data;
  TempDir elsewhere;
  if (!test::make_junction(data.path() / "logs", elsewhere.path())) {
    HM_SKIP_UNDER_WINE("Wine makes no junction; tests/e2e/windows/planted_links.sh plants a link Wine shows as one");
    FAIL() << "cannot make a junction: " << GetLastError();
  }
  std::vector<std::string> reports;
  report_refused_writes([&](std::string_view line) { reports.emplace_back(line); });
  const fs::path log = data.path() / "logs" / "connections-20260101.jsonl";
  for (int i = 0; i < 2; ++i) {
    auto appended = append_line(log, "{}");
    ASSERT_FALSE(appended);
    EXPECT_NE(appended.error().find("a link stands in the way"), std::string::npos) << appended.error();
  }
  EXPECT_FALSE(write_file_atomic(data.path() / "logs" / "export.csv", "x"));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  const bool file_link = CreateSymbolicLinkW((data.path() / "startup.log").c_str(),
                                              (elsewhere.path() / "victim.txt").c_str(),
                                              SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
  if (file_link) {
    EXPECT_FALSE(append_line(data.path() / "startup.log", "line"));
    EXPECT_FALSE(fs::exists(elsewhere.path() / "victim.txt"));
  }
  report_refused_writes({});
  std::vector<std::string> expected = {"[files] not written through a link: " + path_utf8(log),
                                       "[files] not written through a link: " + path_utf8(data.path() / "logs" / "export.csv")};
  if (file_link) expected.push_back("[files] not written through a link: " + path_utf8(data.path() / "startup.log"));
  EXPECT_EQ(reports, expected);
}

// A file with another name elsewhere (a hard link, which any user may make to a file of
// someone else's they can read) is refused like a link when appended to; a save renames a new
// file over the name, so the other file keeps its bytes either way.
TEST(WindowsFiles, AHardLinkIsNeverWrittenThrough) {
  ProgramSubfolder data;
  TempDir elsewhere;
  const fs::path victim = elsewhere.path() / "victim.txt";
  ASSERT_TRUE(write_file_atomic(victim, "victim\n"));
  const fs::path log = data.path() / "wfp-diag.log";
  const fs::path config = data.path() / "config.json";
  ASSERT_TRUE(CreateHardLinkW(log.c_str(), victim.c_str(), nullptr)) << GetLastError();
  ASSERT_TRUE(CreateHardLinkW(config.c_str(), victim.c_str(), nullptr)) << GetLastError();
  std::vector<std::string> reports;
  report_refused_writes([&](std::string_view line) { reports.emplace_back(line); });
  for (int i = 0; i < 2; ++i) {
    auto appended = append_line(log, "[wfp] line");
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error(), "cannot write " + path_utf8(log) + ": a link stands in the way; not written through it");
  }
  EXPECT_FALSE(append_durably(log, "x"));
  ASSERT_TRUE(write_file_atomic(config, "{}"));
  report_refused_writes({});
  EXPECT_EQ(read_file(victim).value(), "victim\n");
  EXPECT_EQ(read_file(config).value(), "{}");
  EXPECT_EQ(reports, std::vector<std::string>{"[files] not written through a link: " + path_utf8(log)});
}

// The temporary file of a save is made new: whatever is planted under the names it would take
// (a hard link to another file, a file of someone else's) is passed over, not truncated and
// written, and stays as it was.
TEST(WindowsFiles, ASaveMakesItsTemporaryFileNewAndPassesOverPlantedNames) {
  TempDir dir;
  TempDir elsewhere;
  const fs::path victim = elsewhere.path() / "victim.txt";
  plant(victim, "victim");
  const fs::path target = dir.path() / "blocklist.json";
  const std::string prefix = "blocklist.json.tmp-" + std::to_string(GetCurrentProcessId()) + "-";
  std::set<std::string> planted;
  // This process's first numbers: each test runs in a process of its own, and nothing was
  // saved in it before.
  for (int n = 0; n < 3; ++n) {
    const fs::path name = dir.path() / (prefix + std::to_string(n));
    if (n < 2) {
      ASSERT_TRUE(CreateHardLinkW(name.c_str(), victim.c_str(), nullptr)) << GetLastError();
    } else {
      plant(name, "planted");
    }
    planted.insert(path_utf8(name.filename()));
  }
  auto written = write_file_atomic(target, "{\"rules\":[]}");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_file(target).value(), "{\"rules\":[]}");
  EXPECT_EQ(read_file(victim).value(), "victim");
  EXPECT_EQ(read_file(dir.path() / (prefix + "2")).value(), "planted");
  std::set<std::string> expected = planted;
  expected.insert("blocklist.json");
  EXPECT_EQ(names_in(dir.path()), expected);
}

}  // namespace
}  // namespace hm
