#include "app/window_placement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

namespace hm {

// Found by argument lookup, so it must sit in the type's own namespace.
void PrintTo(const StartPlacement& p, std::ostream* out) {
  *out << p.inner_size.w << " x " << p.inner_size.h;
  if (p.position) *out << " at " << p.position->x << ", " << p.position->y;
  if (p.maximized) *out << ", maximized";
}

namespace {

class FixedDisplays final : public DisplayList {
 public:
  explicit FixedDisplays(std::vector<RawDisplay> displays) : displays_(std::move(displays)) {}
  std::vector<RawDisplay> displays() override { return displays_; }

 private:
  std::vector<RawDisplay> displays_;
};

RawDisplay display(std::string name, ScreenRect bounds, bool primary, int taskbar = 40) {
  ScreenRect work = bounds;
  work.bottom -= taskbar;
  return {std::move(name), work, bounds, primary};
}

TEST(EnumerateMonitors, PutsThePrimaryFirstAndKeepsTheOthersInEnumerationOrder) {
  FixedDisplays displays({display("\\\\.\\DISPLAY2", {-1920, 0, 0, 1080}, false),
                          display("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true),
                          display("\\\\.\\DISPLAY3", {1920, 0, 3840, 1080}, false)});
  std::vector<MonitorInfo> monitors = enumerate_monitors(displays);
  ASSERT_EQ(monitors.size(), 3u);
  EXPECT_EQ(monitors[0].device_name, "\\\\.\\DISPLAY1");
  EXPECT_TRUE(monitors[0].primary);
  EXPECT_EQ(monitors[1].device_name, "\\\\.\\DISPLAY2");
  EXPECT_EQ(monitors[2].device_name, "\\\\.\\DISPLAY3");
  for (std::uint32_t i = 0; i < monitors.size(); ++i) EXPECT_EQ(monitors[i].index, i);
  EXPECT_EQ(monitors[1].bounds, (ScreenRect{-1920, 0, 0, 1080}));
  EXPECT_EQ(monitors[1].work, (ScreenRect{-1920, 0, 0, 1040}));
}

TEST(EnumerateMonitors, NoDisplaysGiveAnEmptyList) {
  FixedDisplays displays({});
  EXPECT_TRUE(enumerate_monitors(displays).empty());
}

// Sorted monitor lists as enumerate_monitors gives them.
std::vector<MonitorInfo> monitors_of(std::vector<RawDisplay> raw) {
  FixedDisplays displays(std::move(raw));
  return enumerate_monitors(displays);
}

const std::vector<MonitorInfo> ONE_DISPLAY = monitors_of({display("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true)});
const std::vector<MonitorInfo> TWO_DISPLAYS = monitors_of({display("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true),
                                                           display("\\\\.\\DISPLAY2", {1920, 0, 4480, 1440}, false)});
const std::vector<MonitorInfo> NO_PRIMARY = monitors_of({display("A", {0, 0, 1000, 1000}, false, 0),
                                                         display("B", {1000, 0, 3000, 2000}, false, 0)});

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// The default window centred on each fixture's work areas.
constexpr WindowPos CENTRED_ON_DISPLAY1{960 - 720, 520 - 450};
constexpr WindowPos CENTRED_ON_DISPLAY2{1920 + 1280 - 720, 700 - 450};

StartPlacement saved_at(float x, float y, float w, float h, bool maximized = false) {
  return {{w, h}, WindowPos{x, y}, maximized};
}

StartPlacement default_at(std::optional<WindowPos> position) { return {DEFAULT_WINDOW_SIZE, position, false}; }

struct PlacementCase {
  const char* name;
  const std::vector<MonitorInfo>* monitors;
  std::optional<WindowPlacement> window;
  bool remember = true;
  std::optional<std::string> preferred_name;
  std::optional<std::uint32_t> preferred_index;
  StartPlacement expected;
};

void PrintTo(const PlacementCase& c, std::ostream* out) { *out << c.name; }

class RestoreWindowPlacement : public testing::TestWithParam<PlacementCase> {};

TEST_P(RestoreWindowPlacement, ChoosesSizeAndPosition) {
  const PlacementCase& c = GetParam();
  Config config = default_config();
  config.window = c.window;
  config.remember_window_position = c.remember;
  config.preferred_monitor_name = c.preferred_name;
  config.preferred_monitor_index = c.preferred_index;
  EXPECT_EQ(restore_window_placement(*c.monitors, config), c.expected);
}

const std::vector<MonitorInfo> NO_DISPLAYS;

INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreWindowPlacement,
    testing::Values(
        PlacementCase{"nothing_saved", &ONE_DISPLAY, std::nullopt, true, {}, {}, default_at(CENTRED_ON_DISPLAY1)},
        PlacementCase{"saved_on_screen", &ONE_DISPLAY, WindowPlacement{100, 50, 800, 600, false}, true, {}, {},
                      saved_at(100, 50, 800, 600)},
        PlacementCase{"saved_maximized", &TWO_DISPLAYS, WindowPlacement{2000, 10, 1200, 800, true}, true, {}, {},
                      saved_at(2000, 10, 1200, 800, true)},
        PlacementCase{"remember_off", &ONE_DISPLAY, WindowPlacement{100, 50, 800, 600, true}, false, {}, {},
                      default_at(CENTRED_ON_DISPLAY1)},
        // Centre on the taskbar strip: rows 1030..1070 have 10 of 40 rows (a quarter) on the work area.
        PlacementCase{"centre_on_taskbar_quarter_on_work_area", &ONE_DISPLAY,
                      WindowPlacement{100, 1030, 800, 40, false}, true, {}, {}, saved_at(100, 1030, 800, 480)},
        PlacementCase{"centre_on_taskbar_less_than_a_quarter", &ONE_DISPLAY,
                      WindowPlacement{100, 1031, 800, 40, false}, true, {}, {}, default_at(CENTRED_ON_DISPLAY1)},
        // Centre exactly on the right edge, which is outside; half of the window is on the work area.
        PlacementCase{"left_half_on_the_display", &ONE_DISPLAY, WindowPlacement{1520, 100, 800, 600, false}, true,
                      {}, {}, saved_at(1520, 100, 800, 600)},
        PlacementCase{"display_disconnected", &ONE_DISPLAY, WindowPlacement{2500, 100, 800, 600, false}, true,
                      std::string("\\\\.\\DISPLAY2"), {}, default_at(CENTRED_ON_DISPLAY1)},
        PlacementCase{"small_size_raised", &ONE_DISPLAY, WindowPlacement{10, 20, 500, 300, false}, true, {}, {},
                      saved_at(10, 20, 640, 480)},
        PlacementCase{"zero_width", &ONE_DISPLAY, WindowPlacement{10, 20, 0, 300, false}, true, {}, {},
                      default_at(CENTRED_ON_DISPLAY1)},
        PlacementCase{"negative_height", &ONE_DISPLAY, WindowPlacement{10, 20, 800, -1, false}, true, {}, {},
                      default_at(CENTRED_ON_DISPLAY1)},
        PlacementCase{"infinite_width", &ONE_DISPLAY, WindowPlacement{10, 20, INF, 300, false}, true, {}, {},
                      default_at(CENTRED_ON_DISPLAY1)},
        PlacementCase{"nan_height", &ONE_DISPLAY, WindowPlacement{10, 20, 800, NaN, false}, true, {}, {},
                      default_at(CENTRED_ON_DISPLAY1)},
        // NaN x converts to 0 for the test, and the window gets that converted value.
        PlacementCase{"nan_x", &ONE_DISPLAY, WindowPlacement{NaN, 100, 800, 600, false}, true, {}, {},
                      saved_at(0, 100, 800, 600)},
        PlacementCase{"infinite_y", &ONE_DISPLAY, WindowPlacement{100, -INF, 800, 600, false}, true, {}, {},
                      default_at(CENTRED_ON_DISPLAY1)},
        // Spans the whole 32-bit range: no overflow, and far less than a quarter lies on the display.
        PlacementCase{"huge_window", &ONE_DISPLAY, WindowPlacement{-3e9f, -3e9f, 6e9f, 6e9f, false}, true, {}, {},
                      default_at(CENTRED_ON_DISPLAY1)},
        PlacementCase{"no_displays_accept_saved", &NO_DISPLAYS, WindowPlacement{-5000, 7000, 800, 600, true}, true,
                      {}, {}, saved_at(-5000, 7000, 800, 600, true)},
        PlacementCase{"no_displays_reject_bad_size", &NO_DISPLAYS, WindowPlacement{0, 0, NaN, 600, false}, true, {},
                      {}, default_at(std::nullopt)},
        PlacementCase{"no_displays_nothing_saved", &NO_DISPLAYS, std::nullopt, true, {}, {},
                      default_at(std::nullopt)},
        PlacementCase{"preferred_by_name_ignoring_ascii_case", &TWO_DISPLAYS, std::nullopt, true,
                      std::string("\\\\.\\display2"), 0u, default_at(CENTRED_ON_DISPLAY2)},
        PlacementCase{"name_must_have_the_same_length", &TWO_DISPLAYS, std::nullopt, true,
                      std::string("\\\\.\\DISPLAY2 "), {}, default_at(CENTRED_ON_DISPLAY1)},
        PlacementCase{"preferred_by_index", &TWO_DISPLAYS, std::nullopt, true, std::string("gone"), 1u,
                      default_at(CENTRED_ON_DISPLAY2)},
        PlacementCase{"unknown_name_and_index_fall_back_to_primary", &TWO_DISPLAYS, std::nullopt, true,
                      std::string("\\\\.\\DISPLAY9"), 5u, default_at(CENTRED_ON_DISPLAY1)},
        // The first display is 1000 wide: the window is as wide as its work area.
        PlacementCase{"no_primary_takes_the_first", &NO_PRIMARY, std::nullopt, true, {}, {},
                      StartPlacement{{1000, 900}, WindowPos{0, 500 - 450}, false}},
        PlacementCase{"second_display_by_saved_position", &TWO_DISPLAYS, WindowPlacement{3000, 700, 800, 600},
                      true, {}, {}, saved_at(3000, 700, 800, 600)}),
    [](const testing::TestParamInfo<PlacementCase>& info) { return std::string(info.param.name); });

TEST(RestoreWindowPlacement, EmptyWorkAreaCentresOnItsCorner) {
  std::vector<MonitorInfo> monitors = monitors_of({{"X", {500, 500, 400, 400}, {0, 0, 1000, 1000}, true}});
  EXPECT_EQ(restore_window_placement(monitors, default_config()), default_at(WindowPos{500 - 720, 500 - 450}));
}

// A display of two pixels per point: the default 1440 x 900 points is 2880 x 1800 pixels,
// centred, as far as the work area allows; the smallest size likewise.
TEST(RestoreWindowPlacement, TheDefaultSizeIsInPointsOfThePreferredDisplay) {
  std::vector<MonitorInfo> large = monitors_of({display("4K", {0, 0, 3840, 2160}, true)});
  large[0].scale = 2;
  EXPECT_EQ(restore_window_placement(large, default_config()),
            (StartPlacement{{2880, 1800}, WindowPos{1920 - 1440, 1060 - 900}, false}));
  EXPECT_EQ(min_window_size(large, default_config()), (WindowSize{1920, 1200}));

  std::vector<MonitorInfo> small = monitors_of({display("HD", {0, 0, 1920, 1080}, true)});
  small[0].scale = 2;
  EXPECT_EQ(restore_window_placement(small, default_config()),
            (StartPlacement{{1920, 1040}, WindowPos{0, 0}, false}));
  EXPECT_EQ(min_window_size(small, default_config()), (WindowSize{1920, 1040}));

  // At one pixel per point the sizes are the points themselves, as far as the work area allows.
  const std::vector<MonitorInfo> xga = monitors_of({display("XGA", {0, 0, 1024, 768}, true)});
  EXPECT_EQ(restore_window_placement(xga, default_config()),
            (StartPlacement{{1024, 728}, WindowPos{0, 0}, false}));
  EXPECT_EQ(min_window_size(xga, default_config()), MIN_WINDOW_SIZE);
  EXPECT_EQ(min_window_size({}, default_config()), MIN_WINDOW_SIZE);

  // A saved placement is in the window system's pixels already and reopens as it was.
  Config saved = default_config();
  saved.window = WindowPlacement{100, 50, 2000, 1500, false};
  EXPECT_EQ(restore_window_placement(large, saved), saved_at(100, 50, 2000, 1500));
}

// Small screens, with the window manager's frame (a 30-pixel title bar, 2-pixel borders) or
// none: the window and its title fit the work area, and a saved window the screen cannot hold
// opens as the default one does.
struct SmallScreenCase {
  const char* name;
  ScreenRect bounds;
  int taskbar;
  FrameExtents frame;
  std::optional<WindowPlacement> saved;
  StartPlacement expected;
  WindowSize min_size;
};

void PrintTo(const SmallScreenCase& c, std::ostream* out) { *out << c.name; }

class SmallScreens : public testing::TestWithParam<SmallScreenCase> {};

TEST_P(SmallScreens, TheWindowAndItsTitleFitTheWorkArea) {
  const SmallScreenCase& c = GetParam();
  const std::vector<MonitorInfo> monitors = monitors_of({display("S", c.bounds, true, c.taskbar)});
  Config config = default_config();
  config.window = c.saved;
  const StartPlacement start = restore_window_placement(monitors, config, c.frame);
  EXPECT_EQ(start, c.expected);
  EXPECT_EQ(min_window_size(monitors, config, c.frame), c.min_size);
  if (start != c.expected || start.maximized) return;
  // The outer rectangle, title bar included, lies on the work area.
  const ScreenRect& work = monitors[0].work;
  EXPECT_GE(start.position->x - c.frame.left, work.left);
  EXPECT_GE(start.position->y - c.frame.top, work.top);
  EXPECT_LE(start.position->x + start.inner_size.w + c.frame.right, work.right);
  EXPECT_LE(start.position->y + start.inner_size.h + c.frame.bottom, work.bottom);
}

constexpr FrameExtents NO_FRAME{};
constexpr FrameExtents TITLED{2, 30, 2, 2};

INSTANTIATE_TEST_SUITE_P(
    Cases, SmallScreens,
    testing::Values(
        SmallScreenCase{"no_window_manager_1280x800", {0, 0, 1280, 800}, 0, NO_FRAME, std::nullopt,
                        {{1280, 800}, WindowPos{0, 0}, false}, MIN_WINDOW_SIZE},
        SmallScreenCase{"titled_1280x800_with_taskbar", {0, 0, 1280, 800}, 40, TITLED, std::nullopt,
                        {{1276, 728}, WindowPos{2, 30}, false}, MIN_WINDOW_SIZE},
        SmallScreenCase{"titled_1366x768", {0, 0, 1366, 768}, 40, TITLED, std::nullopt,
                        {{1362, 696}, WindowPos{2, 30}, false}, MIN_WINDOW_SIZE},
        // Smaller than the smallest size: the smallest size shrinks to the work area with it.
        SmallScreenCase{"titled_960x600", {0, 0, 960, 600}, 0, TITLED, std::nullopt,
                        {{956, 568}, WindowPos{2, 30}, false}, {956, 568}},
        // Saved on a larger screen, opened on this one (as the window of a first run was, at
        // 1440 x 900 and (-80, -50), before it fitted): it is centred anew at a size that fits.
        SmallScreenCase{"saved_larger_than_the_screen", {0, 0, 1280, 800}, 0, NO_FRAME,
                        WindowPlacement{-80, -50, 1440, 900, false}, {{1280, 800}, WindowPos{0, 0}, false},
                        MIN_WINDOW_SIZE},
        // The saved size alone fits; with the title bar it does not.
        SmallScreenCase{"saved_taller_than_the_work_area_with_its_title", {0, 0, 1280, 800}, 40, TITLED,
                        WindowPlacement{10, 30, 1240, 740, false}, {{1276, 728}, WindowPos{2, 30}, false},
                        MIN_WINDOW_SIZE},
        SmallScreenCase{"saved_that_fits", {0, 0, 1280, 800}, 40, TITLED, WindowPlacement{10, 30, 1240, 700, false},
                        {{1240, 700}, WindowPos{10, 30}, false}, MIN_WINDOW_SIZE},
        // A maximised window was saved at the size of the work area, and is maximised again.
        SmallScreenCase{"saved_maximized", {0, 0, 1280, 800}, 40, TITLED, WindowPlacement{0, 0, 1280, 760, true},
                        {{1280, 760}, WindowPos{0, 0}, true}, MIN_WINDOW_SIZE}),
    [](const testing::TestParamInfo<SmallScreenCase>& info) { return std::string(info.param.name); });

TEST(PlacementRecord, WritesShortestPlainNumbers) {
  EXPECT_EQ(placement_record_text({240, 90, 1440, 900, false}),
            R"({"x":240,"y":90,"w":1440,"h":900,"maximized":false})");
  EXPECT_EQ(placement_record_text({-0.5f, 0.1f, 1000.25f, 16777216, true}),
            R"({"x":-0.5,"y":0.1,"w":1000.25,"h":16777216,"maximized":true})");
  EXPECT_EQ(placement_record_text({1e-7f, 123456.5f, NaN, INF, false}),
            R"({"x":0.0000001,"y":123456.5,"w":null,"h":null,"maximized":false})");
}

}  // namespace
}  // namespace hm
