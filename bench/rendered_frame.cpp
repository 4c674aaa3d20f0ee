// Frames as a user meets them: the real program draws its window with the system's OpenGL
// (Mesa's llvmpipe, on the CPU, on these machines) on a private X server of 1440 x 900, in a
// network namespace of its own, with 10,000 self-test connections. Synthetic pointer input
// (XTEST) drives it: the pointer crossing the map, a drag that pans it, the pointer down the
// rows of the Connections tab and the wheel scrolling them, and clicks that select a country
// and take the selection back. Every drawn frame is one swap of the whole window, counted as
// damage covering all of it (DAMAGE). Per drawn frame: the CPU of the window's thread (the
// time, and `thread_ms`) and of the whole process (`process_ms`, with the renderer's own
// threads). Target: at most 16 ms of the window's thread per drawn frame. The drag must have
// panned the map (its picture found again where the pointer took it). `load`: the machine's load
// average over the last minute at the end.
#include <benchmark/benchmark.h>

// Ours first: X11's macros (Bool) would break them.
#include "../tests/support/temp_dir.hpp"
#include "process_runs.hpp"



#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr auto WAIT_LIMIT = 60s;
int g_steps = 100;  // input steps per run; a smoke run takes a few
bool g_private_network = true;

using hm::bench::FrameCounter;
using hm::bench::Pointer;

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

// Pressed on the map and dragged: the view pans in every frame, by as much as the pointer moves.
constexpr int DRAG_DX = 4, DRAG_DY = 1;
std::vector<Step> map_drag(int steps) {
  std::vector<Step> out;
  out.push_back({[](Pointer& p) { p.move(MAP_CENTRE_X, MAP_CENTRE_Y); }});
  out.push_back({[](Pointer& p) { p.button(Button1, true); }});
  for (int i = 1; i <= steps; ++i)
    out.push_back({[i](Pointer& p) { p.move(MAP_CENTRE_X + DRAG_DX * i, MAP_CENTRE_Y + DRAG_DY * i); }});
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

// The window's pixels in a band of the map away from its edges, row by row.
constexpr int BAND_LEFT = 100, BAND_TOP = 250, BAND_WIDTH = 800, BAND_HEIGHT = 400;
std::vector<unsigned long> map_band(Display* x, Window window) {
  std::vector<unsigned long> pixels;
  XImage* image = XGetImage(x, window, BAND_LEFT, BAND_TOP, BAND_WIDTH, BAND_HEIGHT, AllPlanes, ZPixmap);
  if (!image) return pixels;
  pixels.reserve(BAND_WIDTH * BAND_HEIGHT);
  for (int row = 0; row < BAND_HEIGHT; ++row)
    for (int column = 0; column < BAND_WIDTH; ++column) pixels.push_back(XGetPixel(image, column, row));
  XDestroyImage(image);
  return pixels;
}

// The share of the band's pixels found again in `after` moved by (`dx`, `dy`).
double share_moved(const std::vector<unsigned long>& before, const std::vector<unsigned long>& after, int dx, int dy) {
  if (before.size() != after.size() || before.empty()) return 0;
  int same = 0, compared = 0;
  for (int row = 0; row + dy < BAND_HEIGHT; ++row)
    for (int column = 0; column + dx < BAND_WIDTH; ++column, ++compared)
      same += before[row * BAND_WIDTH + column] == after[(row + dy) * BAND_WIDTH + column + dx];
  return compared == 0 ? 0 : static_cast<double>(same) / compared;
}

// `pans`: whether the steps drag the map, which is then checked.
void BM_RenderedFrame(benchmark::State& state, std::vector<Step> (*steps_of)(int), bool pans) {
  ProgramWindow program;
  if (!program.start(state)) return;
  FrameCounter counter(program.x(), program.window());
  if (!counter.usable()) {
    state.SkipWithError("the X server has no DAMAGE extension");
    return;
  }
  Pointer pointer(program.x(), program.window());
  const std::vector<Step> steps = steps_of(g_steps);
  const std::vector<unsigned long> before = map_band(program.x(), program.window());
  for (auto _ : state) {
    const auto thread_before = hm::bench::main_thread_cpu_seconds(program.pid());
    const auto process_before = hm::bench::process_cpu_seconds(program.pid());
    const int frames_before = counter.frames();
    for (const Step& step : steps) {
      step.input(pointer);
      if (!counter.wait_for(step.frames, WAIT_LIMIT)) {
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
  state.counters["load"] = hm::bench::load_average();
  // Most of the map moved with the pointer (what lies under the pointer may change besides).
  if (pans && share_moved(before, map_band(program.x(), program.window()), DRAG_DX * g_steps, DRAG_DY * g_steps) < 0.8)
    state.SkipWithError("the drag did not pan the map");
}

}  // namespace

int main(int argc, char** argv) {
  if (hm::bench::smoke_run(argc, argv)) g_steps = 5;
  g_private_network = hm::bench::can_unshare_network();
  if (!g_private_network)
    std::fprintf(stderr, "bench_rendered_frame: no network namespace for the program; this machine's connections count\n");
  const std::tuple<const char*, std::vector<Step> (*)(int), bool> scenarios[] = {
      {"BM_RenderedFrame/map_hover", map_hover, false},
      {"BM_RenderedFrame/map_drag", map_drag, true},
      {"BM_RenderedFrame/connections_rows", connection_rows, false},
      {"BM_RenderedFrame/country_clicks", country_clicks, false},
  };
  for (const auto& [name, steps, pans] : scenarios)
    benchmark::RegisterBenchmark(name, BM_RenderedFrame, steps, pans)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
