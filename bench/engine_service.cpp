// The whole program filtering through the engine service, with every country of the built-in
// table blocked (some 700,000 address-range filters): the service (harrowmark-engine) and the
// built program run in network and mount namespaces of this benchmark's own, the service's
// application marks on a cgroup of its own, on a private X server.
//
// BM_ProgramAppliesThroughService: the program started with --hidden-test; the start's first
// apply and its second (the same filters, sent again with the application lists) are timed by
// the program itself, from its wfp-diag.log: `first_ms`, `second_ms`, and `vs_first`, the second
// as a share of the first (target 0.1); `first_filters` and `second_filters`, the filters each
// held, which must be the same. `window_peak_mb` and `service_peak_mb` are the two processes' peak
// memory once the start's applies have settled (none begun or ended for 5 s after the second);
// `load` the machine's load average over the last minute at the end.
//
// BM_PersistentCountryToggle: the program with persistent filters and its window shown; one
// country (about 1 % of the ranges) is toggled through the window as a user does it, with the
// map's context menu, again and again. Each change is timed from the window's save of
// blocklist.json to the first connect to an address of that country that the kernel refuses
// (`block_ms`, the median and the time reported; target 200 ms), or, when the change lifts the
// block, to the first connect made (`unblock_ms`). `apply_ms` and `unblock_apply_ms` are the
// program's own times of those applies (wfp-diag.log), `country_ranges` the ranges the change
// moves, `load` the machine's load average over the last minute at the end.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../tests/support/temp_dir.hpp"
#include "config/blocklist.hpp"
#include "config/config.hpp"
#include "process_runs.hpp"

namespace {

using namespace std::chrono_literals;

// The namespaces are entered once for every benchmark of this program, before its X servers
// start, so that this process and the program reach the same one: a display's abstract socket
// belongs to a network namespace.
const std::optional<std::string>& private_namespaces() {
  static const std::optional<std::string> why_not = hm::bench::enter_private_namespaces();
  return why_not;
}

// The filters each "apply start" line of a wfp-diag.log announces.
std::vector<double> applied_filter_counts(const std::filesystem::path& log) {
  static const std::regex start(R"(\[wfp\] apply start, rules=(\d+))");
  std::vector<double> out;
  const std::string text = hm::bench::file_text(log);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), start); it != std::sregex_iterator(); ++it)
    out.push_back(std::stod((*it)[1]));
  return out;
}

void BM_ProgramAppliesThroughService(benchmark::State& state) {
  if (const auto& why = private_namespaces()) return state.SkipWithError(why->c_str());
  std::optional<hm::bench::PrivateXServer> x;
  if (!hm::bench::start_x_server(x, "1440x900x24")) return state.SkipWithError("no X server (Xvfb) for the program");
  auto made = hm::test::TestCgroup::create();
  if (!made) return state.SkipWithError(made.error().c_str());
  const hm::test::TestCgroup& cgroup = **made;
  const hm::Blocklist blocklist = hm::bench::every_country();
  std::vector<double> firsts, seconds, shares;
  double window_peak = 0, service_peak = 0, first_filters = 0, second_filters = 0;
  for (auto _ : state) {
    hm::test::TempDir dir;
    hm::bench::ProgramThroughService run(dir.path(), x->display());
    if (!run.start_service(HM_ENGINE, cgroup.path())) return state.SkipWithError("the engine service did not start");
    if (!hm::save_blocklist(run.app_dir() / "blocklist.json", blocklist)) return state.SkipWithError("no blocklist.json");
    run.start_program(HM_PROGRAM);
    // The peaks are read once the start's applies are over, not while the second one ends.
    if (!run.wait_until_settled(2, 5s, 600s)) return state.SkipWithError("no two committed applies within ten minutes");
    if (run.apply_counts().failed != 0) return state.SkipWithError("an apply of the start failed");
    window_peak = hm::bench::status_mb(run.program_pid(), "VmHWM").value_or(0);
    service_peak = hm::bench::status_mb(run.service_pid(), "VmHWM").value_or(0);
    const std::vector<double> times = hm::bench::apply_times(run.diag_log());
    const std::vector<double> filters = applied_filter_counts(run.diag_log());
    if (times.size() < 2 || filters.size() < 2) return state.SkipWithError("the filter log lacks the start's applies");
    firsts.push_back(times[0]);
    seconds.push_back(times[1]);
    shares.push_back(times[1] / times[0]);
    first_filters = filters[0];
    second_filters = filters[1];
    state.SetIterationTime(times[1] / 1000);
  }
  state.counters["first_ms"] = hm::bench::median(firsts);
  state.counters["second_ms"] = hm::bench::median(seconds);
  state.counters["vs_first"] = hm::bench::median(shares);
  state.counters["first_filters"] = first_filters;
  state.counters["second_filters"] = second_filters;
  state.counters["window_peak_mb"] = window_peak;
  state.counters["service_peak_mb"] = service_peak;
  state.counters["load"] = hm::bench::load_average();
  // The second apply installs the same filters, or its share of the first says nothing.
  if (second_filters != first_filters) state.SkipWithError("the second apply did not hold the first one's filters");
}

// ---- A country toggled through the window ----

// The country toggled (Spain: 1.3 % of the table's ranges, the share nearest 1 % of a country
// the map shows large enough to point at), and a point inside it on the map as the window opens
// at 1440 x 900 with nothing saved, filtering through the service: the middle of Spain, some
// 10 points from its coasts. From that point the context menu opens down and to the right, its
// top-left corner on the pointer, with its first item ("Block …" or "Unblock …") at the item's
// point.
constexpr const char* TOGGLED_COUNTRY = "ES";
constexpr int COUNTRY_X = 502, COUNTRY_Y = 377;
constexpr int ITEM_X = COUNTRY_X + 40, ITEM_Y = COUNTRY_Y + 17;
// The window's pixels tell the menu's state in two bands, clear of the menu's edges also when
// a nudge of the pointer moves it by a point: one in its top padding, where only its background
// lies, and one across its first item.
constexpr int BAND_X = COUNTRY_X + 5, PADDING_BAND_Y = COUNTRY_Y + 1, BAND_WIDTH = 80, BAND_HEIGHT = 4;
// The window draws and acts only on input (or its own timers), and often in the frame after the
// one that saw the input: small moves of the pointer bring the frames a step needs, one about
// this often, before the next step moves it away.
constexpr auto INPUT_PACE = 20ms;
// How long the menu may take to show (or its item to light up) before it is opened again.
constexpr auto MENU_LIMIT = 10s;
// How long a click on the lit item may go untaken, the menu still open, before it is repeated;
// the window is looked at once in this many waits for the save.
constexpr auto CLICK_AGAIN_AFTER = 5s;
constexpr int LOOK_EVERY = 5;
// How long a change may take from its first secondary click to its save.
constexpr auto SAVE_LIMIT = 60s;
constexpr auto ENFORCE_LIMIT = 120s;

// An IPv4 address inside a range of `code`, in host order; 0 when the table has none.
std::pair<std::uint32_t, std::size_t> address_and_ranges_of(std::string_view code) {
  const auto table = hm::builtin_country_table();
  std::uint32_t address = 0;
  std::size_t ranges = 0;
  for (std::size_t i = 0; i < table->ipv4_ranges.size(); ++i) {
    if (std::string_view(table->ipv4_ranges.value(i).data(), 2) != code) continue;
    ++ranges;
    const std::uint32_t first = table->ipv4_ranges.first(i), last = table->ipv4_ranges.last(i);
    if (address == 0 && last - first >= 2) address = first + (last - first) / 2;
  }
  for (std::size_t i = 0; i < table->ipv6_ranges.size(); ++i)
    ranges += std::string_view(table->ipv6_ranges.value(i).data(), 2) == code;
  return {address, ranges};
}

// 0 when a TCP connection to `address`:`port` is made, else the errno of the failed connect.
int connect_errno(std::uint32_t address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const timeval limit{2, 0};  // a connect that is neither made nor refused is reported, not waited out
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // Closed with a reset: a probe leaves no socket behind for the program's monitor to list.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(address);
  const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

// Saves of blocklist.json in the program's data folder, as the kernel tells them.
class SaveWatch {
 public:
  explicit SaveWatch(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SaveWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  SaveWatch(const SaveWatch&) = delete;
  SaveWatch& operator=(const SaveWatch&) = delete;
  bool usable() const { return fd_ >= 0; }

  // Waits up to `wait` for a save; true when one came (also one not read before).
  bool saved_within(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(wait.count()));
    alignas(inotify_event) char buffer[4096];
    bool saved = false;
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        saved |= event->len > 0 && std::string_view(event->name) == "blocklist.json";
        at += sizeof(inotify_event) + event->len;
      }
    }
    return saved;
  }

 private:
  int fd_;
};

// The toolkit's popup background: 8 % white at 94 % over the map, a grey of 20 to 29 whatever
// lies below; no colour of the map near Spain (sea, land, borders, a blocked or busy country) is
// that grey.
bool menu_background(unsigned long pixel) {
  const int r = (pixel >> 16) & 255, g = (pixel >> 8) & 255, b = pixel & 255;
  return std::min({r, g, b}) >= 17 && std::max({r, g, b}) <= 32 && std::max({r, g, b}) - std::min({r, g, b}) <= 8;
}

// The light blue of a menu item under the pointer (held or not); of what the map draws, only
// the small home marker comes near it.
bool lit_item(unsigned long pixel) {
  const int r = (pixel >> 16) & 255, g = (pixel >> 8) & 255, b = pixel & 255;
  return b >= 150 && b - g >= 50 && g - r >= 40;
}

// One change made through the window and timed from its save until the kernel enforces it.
//
// The menu is clicked only as the window shows it: the frames the window draws on a loaded
// machine are not all answers to the last input (a frame may already be under way when it comes,
// and the window also draws for its own events), so a click timed by counting frames could come
// before the menu was shown and fall on the map beneath it, which closes the menu unchanged.
struct ToggleRun {
  hm::bench::ProgramThroughService& run;
  Display* display;
  Window window;
  hm::bench::Pointer& pointer;
  hm::bench::FrameCounter& frames;
  SaveWatch& saves;
  const hm::bench::TcpListener& listener;
  std::uint32_t address;

  // The share of the window's pixels in a band whose left end is `x`, `y` that `kind` accepts.
  double share_at(int x, int y, bool (*kind)(unsigned long)) {
    XImage* image = XGetImage(display, window, x, y, BAND_WIDTH, BAND_HEIGHT, AllPlanes, ZPixmap);
    if (!image) return 0;
    int count = 0;
    for (int row = 0; row < BAND_HEIGHT; ++row)
      for (int column = 0; column < BAND_WIDTH; ++column) count += kind(XGetPixel(image, column, row));
    XDestroyImage(image);
    return static_cast<double>(count) / (BAND_WIDTH * BAND_HEIGHT);
  }
  bool menu_shown() { return share_at(BAND_X, PADDING_BAND_Y, menu_background) > 0.9; }
  // Lit in a frame the window drew, the menu takes the pointer there: a click is this item's.
  // (The item's text covers about a third of its band.)
  bool item_lit() { return share_at(BAND_X, ITEM_Y - BAND_HEIGHT / 2, lit_item) > 0.4; }

  // Keeps the pointer about (`x`, `y`), frame after frame, until `done`; false when that does
  // not come within `limit`.
  template <class Done>
  bool at_until(int x, int y, std::chrono::seconds limit, Done done) {
    const auto start = std::chrono::steady_clock::now();
    for (int nudge = 0; !done(); ++nudge) {
      if (std::chrono::steady_clock::now() - start > limit) return false;
      pointer.move(x + nudge % 2, y);
      (void)frames.wait_for(1, INPUT_PACE);
    }
    return true;
  }

  // Keeps the pointer about (`x`, `y`) until the window has drawn `count` more frames.
  bool frames_at(int x, int y, int count) {
    frames.catch_up();
    const int goal = frames.frames() + count;
    return at_until(x, y, SAVE_LIMIT, [&] { return frames.frames() >= goal; });
  }

  // Opens the country's menu and points at its first item until the window shows it lit. The
  // menu is the country's under the pointer in the frame that reads the release, so the pointer
  // stays on the country until the menu shows.
  bool point_at_first_item() {
    if (!frames_at(COUNTRY_X, COUNTRY_Y, 1)) return false;
    pointer.button(Button3, true);
    pointer.button(Button3, false);
    return at_until(COUNTRY_X, COUNTRY_Y, MENU_LIMIT, [&] { return menu_shown(); }) &&
           at_until(ITEM_X, ITEM_Y, MENU_LIMIT, [&] { return item_lit(); });
  }

  bool country_listed() const {
    return hm::bench::file_text(run.app_dir() / "blocklist.json").find('"' + std::string(TOGGLED_COUNTRY) + '"') !=
           std::string::npos;
  }

  void click() {
    pointer.button(Button1, true);
    pointer.button(Button1, false);
  }

  // Clicks the lit item until blocklist.json is saved (true), or until the window, having taken
  // the click, shows the menu closed with nothing saved (false): the window saves in the frame
  // that takes the click, before any frame without the menu, so that click changed nothing and
  // another cannot toggle twice. A click not taken while the item stays lit is repeated: the
  // first of two that the window takes closes the menu, and the second falls on the map.
  std::expected<bool, std::string> click_until_saved(std::chrono::steady_clock::time_point deadline) {
    click();
    auto clicked = std::chrono::steady_clock::now();
    std::optional<int> closed_in_frame;
    bool closed = false;
    for (int nudge = 0; !saves.saved_within(INPUT_PACE); ++nudge) {
      if (closed) return false;  // no save either in the wait after it was seen closed
      const auto now = std::chrono::steady_clock::now();
      if (now > deadline) return std::unexpected("the toggle was never saved");
      pointer.move(ITEM_X + nudge % 2, ITEM_Y);
      // A look at the window waits on the X server, and a save made meanwhile is seen only after
      // it: the window is looked at only now and then, and never in the first waits.
      if (nudge % LOOK_EVERY != LOOK_EVERY - 1) continue;
      frames.catch_up();
      if (menu_shown()) {
        closed_in_frame.reset();
        if (now - clicked > CLICK_AGAIN_AFTER && item_lit()) {
          click();
          clicked = now;
        }
      } else if (!closed_in_frame) {
        closed_in_frame = frames.frames();
      } else {
        // Closed in two frames, not a picture caught while one was drawn.
        closed = frames.frames() > *closed_in_frame;
      }
    }
    return true;
  }

  // The milliseconds from the save to the first connect that shows the change (refused when
  // `blocks`); else why it could not be timed.
  std::expected<double, std::string> change(bool blocks) {
    (void)saves.saved_within(0ms);  // nothing left over from before
    const std::size_t applies_before = run.apply_counts().ok;
    const auto deadline = std::chrono::steady_clock::now() + SAVE_LIMIT;
    for (bool saved = false; !saved;) {
      if (std::chrono::steady_clock::now() > deadline) return std::unexpected("the menu never showed its item lit");
      if (!point_at_first_item()) {
        if (saves.saved_within(0ms)) return std::unexpected("blocklist.json was saved with no item clicked");
        continue;
      }
      auto taken = click_until_saved(deadline);
      if (!taken) return std::unexpected(taken.error());
      saved = *taken;
      if (!saved && country_listed() == blocks) return std::unexpected("blocklist.json changed with no save seen");
    }
    const auto saved = std::chrono::steady_clock::now();
    if (country_listed() != blocks) return std::unexpected("the click toggled another country");
    const int wanted = blocks ? ECONNREFUSED : 0;
    for (int result = -1; result != wanted;) {
      if (std::chrono::steady_clock::now() - saved > ENFORCE_LIMIT)
        return std::unexpected(blocks ? "the country was never blocked" : "the country was never unblocked");
      result = connect_errno(address, listener.port());
      listener.drain();
      if (result != 0 && result != ECONNREFUSED)
        return std::unexpected(std::string("a probe connect failed: ") + std::strerror(result));
      if (result != wanted) std::this_thread::sleep_for(1ms);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - saved).count();
    // What was timed was this change's apply, and it succeeded.
    if (!run.wait_until_settled(applies_before + 1, 1s, ENFORCE_LIMIT) || run.apply_counts().failed != 0)
      return std::unexpected("the change's apply did not commit");
    return ms;
  }
};

void BM_PersistentCountryToggle(benchmark::State& state) {
  if (const auto& why = private_namespaces()) return state.SkipWithError(why->c_str());
  std::optional<hm::bench::PrivateXServer> x;
  if (!hm::bench::start_x_server(x, "1440x900x24")) return state.SkipWithError("no X server (Xvfb) for the program");
  auto made = hm::test::TestCgroup::create();
  if (!made) return state.SkipWithError(made.error().c_str());
  const auto [address, ranges] = address_and_ranges_of(TOGGLED_COUNTRY);
  if (address == 0) return state.SkipWithError("the country table has no range of the toggled country");
  char text[INET_ADDRSTRLEN] = {};
  const std::uint32_t network_order = htonl(address);
  ::inet_ntop(AF_INET, &network_order, text, sizeof text);
  // The country's address is this namespace's own, so a connect to it is judged as one leaving.
  if (std::system(("ip addr add " + std::string(text) + "/32 dev lo").c_str()) != 0)
    return state.SkipWithError("cannot give the loopback device an address of the country");
  const hm::bench::TcpListener listener(address);
  if (listener.port() == 0) return state.SkipWithError("no listener on the country's address");

  hm::test::TempDir dir;
  hm::bench::ProgramThroughService run(dir.path(), x->display());
  if (!run.start_service(HM_ENGINE, (**made).path())) return state.SkipWithError("the engine service did not start");
  hm::Config config = hm::default_config();
  config.persistent_rules = true;
  if (!hm::save_config(run.app_dir() / "config.json", config) ||
      !hm::save_blocklist(run.app_dir() / "blocklist.json", hm::bench::every_country()))
    return state.SkipWithError("cannot write the program's settings");
  SaveWatch saves(run.app_dir());
  if (!saves.usable()) return state.SkipWithError("cannot watch the program's data folder");
  run.start_program(HM_PROGRAM, {});
  Display* display = x->connection();
  if (!hm::bench::wait_for_first_frame(display, run.program_pid(), 120s)) return state.SkipWithError("no window within two minutes");
  if (!run.wait_until_settled(2, 2s, 600s)) return state.SkipWithError("the start's applies did not end within ten minutes");
  if (connect_errno(address, listener.port()) != ECONNREFUSED)
    return state.SkipWithError("a connect to the country was not refused with every country blocked");
  const Window window = hm::bench::window_of(display, run.program_pid());
  hm::bench::Pointer pointer(display, window);
  hm::bench::FrameCounter frames(display, window);
  if (!frames.usable()) return state.SkipWithError("the X server has no DAMAGE extension");
  ToggleRun toggle{run, display, window, pointer, frames, saves, listener, address};

  std::vector<double> blocks, unblocks, block_applies, unblock_applies;
  for (auto _ : state) {
    auto unblocked = toggle.change(false);
    if (!unblocked) return state.SkipWithError(unblocked.error().c_str());
    unblocks.push_back(*unblocked);
    unblock_applies.push_back(hm::bench::apply_times(run.diag_log()).back());
    auto blocked = toggle.change(true);
    if (!blocked) return state.SkipWithError(blocked.error().c_str());
    blocks.push_back(*blocked);
    block_applies.push_back(hm::bench::apply_times(run.diag_log()).back());
    state.SetIterationTime(*blocked / 1000);
  }
  state.counters["block_ms"] = hm::bench::median(blocks);
  state.counters["unblock_ms"] = hm::bench::median(unblocks);
  state.counters["apply_ms"] = hm::bench::median(block_applies);
  state.counters["unblock_apply_ms"] = hm::bench::median(unblock_applies);
  state.counters["country_ranges"] = static_cast<double>(ranges);
  state.counters["load"] = hm::bench::load_average();
}

}  // namespace

int main(int argc, char** argv) {
  // A smoke run times two changes of the country through the same path.
  const bool smoke = hm::bench::smoke_run(argc, argv);
  // A window that goes away while it is looked at (the program's own windows come and go at
  // start) makes a request about it fail: not this program's end.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  benchmark::RegisterBenchmark("BM_ProgramAppliesThroughService", BM_ProgramAppliesThroughService)
      ->Iterations(smoke ? 1 : 3)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_PersistentCountryToggle", BM_PersistentCountryToggle)
      ->Iterations(smoke ? 2 : 10)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
