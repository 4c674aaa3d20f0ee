// Frames as a user meets them: the real program draws its window with the system's OpenGL
// (Mesa's llvmpipe, on the CPU, on these machines) on a private X server of 1440 x 900, in a
// network namespace of its own, with 10,000 self-test connections. Synthetic pointer input
// (XTEST) drives it: the pointer crossing the map, a drag that pans it, the pointer down the
// rows of the Connections tab and the wheel scrolling them, and clicks that select a country
// and take the selection back. Every drawn frame is one swap of the whole window, counted as
// damage covering all of it (DAMAGE). Per drawn frame: the CPU of the window's thread (the
// time, and `thread_ms`) and of the whole process (`process_ms`, with the renderer's own
// threads). Target: at most 16 ms of the window's thread per drawn frame.
#include <benchmark/benchmark.h>

// Ours first: X11's macros (Bool) would break them.
#include "../tests/support/temp_dir.hpp"
#include "process_runs.hpp"

#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>

#include <poll.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr auto WAIT_LIMIT = 60s;
int g_steps = 100;  // input steps per run; a smoke run takes a few
bool g_private_network = true;

// Counts the frames a window draws: swaps of the whole window.
class FrameCounter {
 public:
  FrameCounter(Display* x, Window window) : x_(x) {
    int error_base = 0;
    if (!XDamageQueryExtension(x, &event_base_, &error_base)) return;
    damage_ = XDamageCreate(x, window, XDamageReportRawRectangles);
    XSync(x, False);
  }
  // The damage object goes with the window or with the connection.
  FrameCounter(const FrameCounter&) = delete;
  FrameCounter& operator=(const FrameCounter&) = delete;

  bool usable() const { return damage_ != 0; }
  int frames() const { return frames_; }

  // Waits until `more` frames beyond those counted so far were drawn; false after the limit.
  bool wait_for(int more) {
    const int goal = frames_ + more;
    const auto end = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (frames_ < goal) {
      if (!XPending(x_)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        pollfd fd{ConnectionNumber(x_), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        continue;
      }
      XEvent event;
      XNextEvent(x_, &event);
      if (event.type != event_base_ + XDamageNotify) continue;
      const auto& damage = reinterpret_cast<const XDamageNotifyEvent&>(event);
      if (damage.area.x == 0 && damage.area.y == 0 && damage.area.width == damage.geometry.width &&
          damage.area.height == damage.geometry.height)
        ++frames_;
    }
    return true;
  }

 private:
  Display* x_;
  int event_base_ = 0;
  Damage damage_ = 0;
  int frames_ = 0;
};

// Pointer input to one window, in its own coordinates.
class Pointer {
 public:
  Pointer(Display* x, Window window) : x_(x), window_(window) {}
  void move(int wx, int wy) {
    int rx = 0, ry = 0;
    Window child = None;
    XTranslateCoordinates(x_, window_, DefaultRootWindow(x_), wx, wy, &rx, &ry, &child);
    XTestFakeMotionEvent(x_, -1, rx, ry, CurrentTime);
    XFlush(x_);
  }
  void button(unsigned button, bool down) {
    XTestFakeButtonEvent(x_, button, down ? True : False, CurrentTime);
    XFlush(x_);
  }

 private:
  Display* x_;
  Window window_;
};

// One input and the frames it is to bring before the next.
struct Step {
  std::function<void(Pointer&)> input;
  int frames = 1;
};

// Points of the window as it opens at 1440 x 900 with nothing saved: the map fills the left
// 1020 points below the top bar, the side panel the rest, its tab bar near the top.
constexpr int MAP_LEFT = 40, MAP_RIGHT = 980, MAP_ROW = 300;
constexpr int MAP_CENTRE_X = 510, MAP_CENTRE_Y = 450;
constexpr int RUSSIA_X = 790, RUSSIA_Y = 275;  // well inside Russia at the start view
constexpr int ROWS_X = 1200, ROWS_TOP = 200, ROWS_BOTTOM = 760;
constexpr unsigned WHEEL_DOWN = 5;

// The pointer across the map from west to east, over land and sea.
std::vector<Step> map_hover(int steps) {
  std::vector<Step> out;
  for (int i = 0; i < steps; ++i) {
    const int x = MAP_LEFT + (MAP_RIGHT - MAP_LEFT) * i / std::max(steps - 1, 1);
    out.push_back({[x](Pointer& p) { p.move(x, MAP_ROW); }});
  }
  return out;
}

// Pressed on the map and dragged: the view pans in every frame.
std::vector<Step> map_drag(int steps) {
  std::vector<Step> out;
  out.push_back({[](Pointer& p) { p.move(MAP_CENTRE_X, MAP_CENTRE_Y); }});
  out.push_back({[](Pointer& p) { p.button(Button1, true); }});
  for (int i = 1; i <= steps; ++i) out.push_back({[i](Pointer& p) { p.move(MAP_CENTRE_X + 4 * i, MAP_CENTRE_Y + i); }});
  out.push_back({[](Pointer& p) { p.button(Button1, false); }});
  return out;
}

// The Connections tab (shown at start) with its 10,000 rows: the pointer down the rows, and
// every fourth step a turn of the wheel.
std::vector<Step> connection_rows(int steps) {
  std::vector<Step> out;
  for (int i = 0; i < steps; ++i) {
    const int y = ROWS_TOP + (ROWS_BOTTOM - ROWS_TOP) * i / std::max(steps - 1, 1);
    out.push_back({[y](Pointer& p) { p.move(ROWS_X, y); }});
    if (i % 4 == 3) {
      out.push_back({[](Pointer& p) { p.button(WHEEL_DOWN, true); }});
      out.push_back({[](Pointer& p) { p.button(WHEEL_DOWN, false); }, 0});
    }
  }
  return out;
}

// Clicks on a country: the first selects it and opens its card, the next deselects it. The
// pointer rests a frame first, then the press and the release; the card comes with the frames
// after the release.
std::vector<Step> country_clicks(int steps) {
  std::vector<Step> out;
  for (int i = 0; i < std::max(steps / 5, 1); ++i) {
    out.push_back({[](Pointer& p) { p.move(RUSSIA_X + 1, RUSSIA_Y); }});
    out.push_back({[](Pointer& p) { p.move(RUSSIA_X, RUSSIA_Y); }});
    out.push_back({[](Pointer& p) { p.button(Button1, true); }});
    out.push_back({[](Pointer& p) { p.button(Button1, false); }, 2});
  }
  return out;
}

// The program in a folder of its own on a private X server, with its window up and settled.
class ProgramWindow {
 public:
  bool start(benchmark::State& state) {
    if (!hm::bench::start_x_server(x_server_, "1440x900x24")) return skip(state, "no X server (Xvfb) to show the window on");
    hm::bench::PrivateProgram copy =
        hm::bench::private_program(HM_PROGRAM, dir_.path(), x_server_->display(), g_private_network);
    copy.args.push_back("--selftest-connections=10000");
    program_.emplace(copy.args, copy.env);
    Display* x = x_server_->connection();
    if (!hm::bench::wait_for_first_frame(x, program_->pid(), WAIT_LIMIT)) return skip(state, "no frame within a minute");
    window_ = hm::bench::window_of(x, program_->pid());
    // Start-up's own work (the applies, the first scans) ends before anything is measured.
    std::this_thread::sleep_for(3s);
    return window_ != None || skip(state, "the window went away");
  }
  Display* x() { return x_server_->connection(); }
  Window window() const { return window_; }
  pid_t pid() const { return program_->pid(); }

 private:
  static bool skip(benchmark::State& state, const char* why) {
    state.SkipWithError(why);
    return false;
  }
  std::optional<hm::bench::PrivateXServer> x_server_;
  hm::test::TempDir dir_;
  std::optional<hm::bench::ChildProcess> program_;
  Window window_ = None;
};

void BM_RenderedFrame(benchmark::State& state, std::vector<Step> (*steps_of)(int)) {
  ProgramWindow program;
  if (!program.start(state)) return;
  FrameCounter counter(program.x(), program.window());
  if (!counter.usable()) {
    state.SkipWithError("the X server has no DAMAGE extension");
    return;
  }
  Pointer pointer(program.x(), program.window());
  const std::vector<Step> steps = steps_of(g_steps);
  for (auto _ : state) {
    const auto thread_before = hm::bench::main_thread_cpu_seconds(program.pid());
    const auto process_before = hm::bench::process_cpu_seconds(program.pid());
    const int frames_before = counter.frames();
    for (const Step& step : steps) {
      step.input(pointer);
      if (!counter.wait_for(step.frames)) {
        state.SkipWithError("no frame within a minute of the input");
        return;
      }
    }
    const auto thread_after = hm::bench::main_thread_cpu_seconds(program.pid());
    const auto process_after = hm::bench::process_cpu_seconds(program.pid());
    if (!thread_before || !thread_after || !process_before || !process_after) {
      state.SkipWithError("the program ended early");
      return;
    }
    const double frames = counter.frames() - frames_before;
    const double thread_ms = (*thread_after - *thread_before) * 1000 / frames;
    state.SetIterationTime(thread_ms / 1000);
    state.counters["thread_ms"] = thread_ms;
    state.counters["process_ms"] = (*process_after - *process_before) * 1000 / frames;
    state.counters["frames"] = frames;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (hm::bench::smoke_run(argc, argv)) g_steps = 5;
  g_private_network = hm::bench::can_unshare_network();
  if (!g_private_network)
    std::fprintf(stderr, "bench_rendered_frame: no network namespace for the program; this machine's connections count\n");
  const std::pair<const char*, std::vector<Step> (*)(int)> scenarios[] = {
      {"BM_RenderedFrame/map_hover", map_hover},
      {"BM_RenderedFrame/map_drag", map_drag},
      {"BM_RenderedFrame/connections_rows", connection_rows},
      {"BM_RenderedFrame/country_clicks", country_clicks},
  };
  for (const auto& [name, steps] : scenarios)
    benchmark::RegisterBenchmark(name, BM_RenderedFrame, steps)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
