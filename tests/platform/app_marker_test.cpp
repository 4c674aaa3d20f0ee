#include "service/nft/app_marker.hpp"

#include <bpf/bpf.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <map>

#include "../support/cgroup_programs.hpp"
#include "../support/kernel_sandbox.hpp"
#include "../support/mark_probe.hpp"
#include "../support/temp_dir.hpp"

namespace hm {
namespace {

namespace fs = std::filesystem;
using test::attached_programs;
using test::hooks_hold_soon;
using test::copy_probe;
using test::Privileges;
using test::Probe;
using test::TestCgroup;

constexpr std::uint32_t MARK = 0x4d41;
constexpr std::uint32_t OTHER_MARK = 0x4d42;

ExecutableKey key_of(const fs::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
  return {info.st_dev, info.st_ino};
}

std::string mark_text(std::uint32_t mark) { return "mark " + std::to_string(mark); }

// The socket kinds a marked program may open, as probe commands.
constexpr std::array<const char*, 4> SOCKET_KINDS = {"socket tcp 4", "socket tcp 6", "socket udp 4", "socket udp 6"};

// Every test runs in private network and mount namespaces with a cgroup of its own.
class AppMarkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = test::kernel_sandbox_unavailable()) GTEST_SKIP() << *reason;
    std::signal(SIGPIPE, SIG_IGN);  // a probe that died shows as an empty answer
    if (auto entered = test::enter_private_namespaces(); !entered) GTEST_SKIP() << entered.error();
    auto cgroup = TestCgroup::create();
    if (!cgroup) GTEST_SKIP() << cgroup.error();
    cgroup_ = std::move(*cgroup);
    probe_a_ = copy_probe(folder_.path(), "probe-a");
    probe_b_ = copy_probe(folder_.path(), "probe-b");
  }

  std::unique_ptr<AppMarker> attach(const std::optional<fs::path>& pins = std::nullopt,
                                    const TestCgroup* cgroup = nullptr) {
    auto marker = AppMarker::attach((cgroup != nullptr ? cgroup : cgroup_.get())->path(), pins);
    EXPECT_TRUE(marker.has_value()) << marker.error();
    return marker ? std::move(*marker) : nullptr;
  }

  // The mark a new socket of `program`, run in the test cgroup, gets.
  std::string new_socket_mark(const fs::path& program) {
    Probe probe(program, cgroup_.get());
    return probe.ask("socket tcp 4");
  }

  test::TempDir folder_;
  std::unique_ptr<TestCgroup> cgroup_;
  fs::path probe_a_, probe_b_;
};

TEST_F(AppMarkerTest, MarksEverySocketOfTheChosenFileOnlyInsideTheCgroup) {
  auto marker = attach();
  ASSERT_TRUE(marker);
  ASSERT_TRUE(marker->set_mark(key_of(probe_a_), MARK).has_value());

  Probe chosen(probe_a_, cgroup_.get());
  Probe other_copy(probe_b_, cgroup_.get(), Privileges::Root);
  Probe outside(probe_a_, nullptr);
  for (const char* kind : SOCKET_KINDS) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(chosen.ask(kind), mark_text(MARK));
    EXPECT_EQ(other_copy.ask(kind), mark_text(0));
    EXPECT_EQ(outside.ask(kind), mark_text(0));
  }
  // Raw and ICMP sockets too (a ping): the packet filter's rules see their packets' mark.
  Probe chosen_with_rights(probe_a_, cgroup_.get(), Privileges::Root);
  for (const char* kind : {"socket raw 4", "socket raw 6"}) EXPECT_EQ(chosen_with_rights.ask(kind), mark_text(MARK)) << kind;
  // A socket of another program keeps the mark it gives itself, through connect and send.
  EXPECT_EQ(other_copy.ask("socket udp 4"), mark_text(0));
  EXPECT_EQ(other_copy.ask("own-mark 7"), mark_text(7));
  EXPECT_EQ(other_copy.ask("connect 127.0.0.1 9"), mark_text(7));
}

// The kernel's dev_t differs from stat's st_dev; files on a disk and on a tmpfs (an anonymous
// device, major 0) must both be found.
TEST_F(AppMarkerTest, FindsExecutablesOnDiskAndOnTmpfs) {
  test::TempDir tmpfs_folder;
  ASSERT_EQ(::mount("hm-test", tmpfs_folder.path().c_str(), "tmpfs", 0, "mode=0700"), 0) << std::strerror(errno);
  fs::path on_tmpfs = copy_probe(tmpfs_folder.path(), "probe-tmpfs");
  auto marker = attach();
  ASSERT_TRUE(marker);
  const std::pair<fs::path, std::uint32_t> programs[] = {{probe_a_, MARK}, {on_tmpfs, OTHER_MARK}};
  std::map<ExecutableKey, std::uint32_t> given;
  for (const auto& [program, mark] : programs) {
    SCOPED_TRACE(program);
    ExecutableKey key = key_of(program);
    SCOPED_TRACE("device " + std::to_string(::major(key.device)) + ":" + std::to_string(::minor(key.device)));
    ASSERT_TRUE(marker->set_mark(key, mark).has_value());
    EXPECT_EQ(new_socket_mark(program), mark_text(mark));
    given[key] = mark;
  }
  // Listed back in stat's encoding, as they were given.
  auto listed = marker->marks();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, given);
  ASSERT_EQ(::umount(tmpfs_folder.path().c_str()), 0);
}

TEST_F(AppMarkerTest, MarkChangesApplyToNewSocketsAndAtConnectOrSend) {
  auto marker = attach();
  ASSERT_TRUE(marker);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string port = std::to_string(ntohs(address.sin_port));

  struct Case {
    const char* socket;
    const char* use;
  };
  const Case cases[] = {{"socket tcp 4", "connect 127.0.0.1 "},
                        {"socket udp 4", "connect 127.0.0.1 "},
                        {"socket udp 6", "connect ::1 "},
                        {"socket udp 4", "sendto 127.0.0.1 "},
                        {"socket udp 6", "sendto ::1 "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.socket) + " then " + c.use);
    Probe probe(probe_a_, cgroup_.get());
    ASSERT_TRUE(marker->clear_mark(key_of(probe_a_)).has_value());
    EXPECT_EQ(probe.ask(c.socket), mark_text(0));
    // Given after the socket was made: it applies when the socket connects or sends.
    ASSERT_TRUE(marker->set_mark(key_of(probe_a_), MARK).has_value());
    EXPECT_EQ(probe.ask(c.use + port), mark_text(MARK));
    EXPECT_EQ(probe.ask(c.socket), mark_text(MARK));
    // A new mark, and a cleared one, hold for the sockets made afterwards.
    ASSERT_TRUE(marker->set_mark(key_of(probe_a_), OTHER_MARK).has_value());
    EXPECT_EQ(probe.ask(c.socket), mark_text(OTHER_MARK));
    ASSERT_TRUE(marker->clear_mark(key_of(probe_a_)).has_value());
    EXPECT_EQ(probe.ask(c.socket), mark_text(0));
  }
  ::close(listener);
}

TEST_F(AppMarkerTest, DestroyingTheMarkerDetachesItsPrograms) {
  auto marker = attach();
  ASSERT_TRUE(marker);
  ASSERT_TRUE(marker->set_mark(key_of(probe_a_), MARK).has_value());
  for (bpf_attach_type hook : test::MARKER_HOOKS) EXPECT_EQ(attached_programs(cgroup_->path(), hook), 1) << hook;
  marker.reset();
  for (bpf_attach_type hook : test::MARKER_HOOKS) EXPECT_EQ(attached_programs(cgroup_->path(), hook), 0) << hook;
  EXPECT_EQ(new_socket_mark(probe_a_), mark_text(0));
}

TEST_F(AppMarkerTest, MarksOutliveTheMarkerOnlyWhileKeptAfterExit) {
  // A file system of pins of this test's own, gone with its mount namespace.
  test::TempDir bpffs;
  ASSERT_EQ(::mount("bpf", bpffs.path().c_str(), "bpf", 0, "mode=0700"), 0) << std::strerror(errno);
  fs::path pins = bpffs.path() / "harrowmark";
  const auto pin_count = [&] {
    std::error_code ec;
    return fs::exists(pins, ec) ? std::distance(fs::directory_iterator(pins), fs::directory_iterator()) : 0;
  };

  // No pins to take over: nothing is pinned unless asked.
  {
    auto marker = attach(pins);
    ASSERT_TRUE(marker);
    EXPECT_FALSE(marker->kept_after_exit());
    ASSERT_TRUE(marker->set_mark(key_of(probe_a_), MARK).has_value());
    EXPECT_EQ(pin_count(), 0);
  }
  EXPECT_TRUE(hooks_hold_soon(cgroup_->path(), 0));
  EXPECT_EQ(new_socket_mark(probe_a_), mark_text(0));

  // Kept: the programs and the marks stay after the marker.
  {
    auto marker = attach(pins);
    ASSERT_TRUE(marker);
    ASSERT_TRUE(marker->set_mark(key_of(probe_a_), MARK).has_value());
    ASSERT_TRUE(marker->keep_after_exit(true).has_value());
    EXPECT_TRUE(marker->kept_after_exit());
    EXPECT_TRUE(marker->keep_after_exit(true).has_value()) << "keeping twice is no error";
    EXPECT_EQ(pin_count(), 6);
  }
  EXPECT_EQ(new_socket_mark(probe_a_), mark_text(MARK));
  for (bpf_attach_type hook : test::MARKER_HOOKS) EXPECT_EQ(attached_programs(cgroup_->path(), hook), 1) << hook;

  // The next run takes the pins over: the marks stay and are listed, and each hook still holds
  // one program.
  {
    auto next = attach(pins);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->kept_after_exit());
    auto listed = next->marks();
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, (std::map<ExecutableKey, std::uint32_t>{{key_of(probe_a_), MARK}}));
    EXPECT_EQ(new_socket_mark(probe_a_), mark_text(MARK));
    ASSERT_TRUE(next->set_mark(key_of(probe_b_), OTHER_MARK).has_value());
  }
  EXPECT_EQ(new_socket_mark(probe_b_), mark_text(OTHER_MARK));
  for (bpf_attach_type hook : test::MARKER_HOOKS) EXPECT_EQ(attached_programs(cgroup_->path(), hook), 1) << hook;

  // Pins of another cgroup move to the one asked for.
  auto moved_to = TestCgroup::create();
  ASSERT_TRUE(moved_to) << moved_to.error();
  auto moved = attach(pins, moved_to->get());
  ASSERT_TRUE(moved);
  for (bpf_attach_type hook : test::MARKER_HOOKS) {
    EXPECT_EQ(attached_programs((*moved_to)->path(), hook), 1) << hook;
    EXPECT_EQ(attached_programs(cgroup_->path(), hook), 0) << hook;
  }

  // No longer kept: the pins go at once, the programs with the marker.
  ASSERT_TRUE(moved->keep_after_exit(false).has_value());
  EXPECT_FALSE(moved->kept_after_exit());
  EXPECT_FALSE(fs::exists(pins));
  EXPECT_TRUE(moved->keep_after_exit(false).has_value()) << "releasing twice is no error";
  for (bpf_attach_type hook : test::MARKER_HOOKS) EXPECT_EQ(attached_programs((*moved_to)->path(), hook), 1) << hook;
  moved.reset();
  EXPECT_TRUE(hooks_hold_soon((*moved_to)->path(), 0));
  ASSERT_EQ(::umount(bpffs.path().c_str()), 0);
}

TEST_F(AppMarkerTest, RefusesWhatItCannotUseWithAClearReason) {
  struct Case {
    fs::path cgroup;
    std::optional<fs::path> pins;
    std::string error;
  };
  const fs::path missing = cgroup_->path() / "missing";
  const fs::path pins = folder_.path() / "pins";
  const std::string not_bpffs = " is not on a BPF file system (bpffs)";
  const Case cases[] = {
      {missing, std::nullopt, "the cgroup " + missing.string() + " does not exist"},
      {folder_.path(), std::nullopt, folder_.path().string() + " is not a cgroup v2 folder"},
  };
  for (const Case& c : cases) {
    auto marker = AppMarker::attach(c.cgroup, c.pins);
    ASSERT_FALSE(marker.has_value()) << c.cgroup;
    EXPECT_EQ(marker.error(), c.error);
  }

  // A pin folder off bpffs: the marks work, but cannot be kept after the process.
  auto marker = attach(pins);
  ASSERT_TRUE(marker);
  auto kept = marker->keep_after_exit(true);
  ASSERT_FALSE(kept.has_value());
  EXPECT_TRUE(kept.error().no_file_system);
  EXPECT_EQ(kept.error().text, pins.string() + not_bpffs);
  EXPECT_FALSE(fs::exists(pins));
  EXPECT_EQ(marker->set_mark(key_of(probe_a_), 0).error(), "the mark 0 cannot tag an executable: it means no mark");
}

// Without the capabilities, the error names the ones missing; checked before anything is
// loaded, so this runs without root too (as root, in a child that drops some of them).
TEST(AppMarkerCapabilitiesTest, NamesTheMissingCapabilities) {
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  pid_t child = ::fork();
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, 2> data{};
    ::syscall(SYS_capget, &header, data.data());
    for (int cap : {CAP_SYS_ADMIN, CAP_PERFMON, CAP_NET_ADMIN}) data[cap / 32].effective &= ~(1U << (cap % 32));
    ::syscall(SYS_capset, &header, data.data());
    auto marker = AppMarker::attach("/nonexistent-cgroup", std::nullopt);
    std::string text = marker ? "attached" : marker.error();
    (void)!::write(answer[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(answer[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(text, std::string("marking sockets by application needs the capabilities CAP_BPF, CAP_PERFMON and "
                              "CAP_NET_ADMIN; this process lacks ") +
                      (::geteuid() == 0 ? "" : "CAP_BPF, ") + "CAP_PERFMON, CAP_NET_ADMIN");
}

}  // namespace
}  // namespace hm
