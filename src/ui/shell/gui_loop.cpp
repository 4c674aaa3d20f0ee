#include "ui/shell/gui_loop.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "core/open_gate.hpp"
#include "platform/window_context.hpp"
#include "platform/window_system_errors.hpp"
#include "ui/fonts.hpp"
#include "ui/shell/frame.hpp"
#include "ui/shell/redraw_gate.hpp"
#include "ui/shell/ui_state_file.hpp"

namespace hm {

namespace {

// The toolkit needs time to pass between frames.
constexpr float MIN_FRAME_SECONDS = 1e-4f;

// Open while the window system is up: a wake from another thread never meets it terminating.
OpenGate g_loop_gate;

std::string glfw_error_text() {
  const char* description = nullptr;
  glfwGetError(&description);
  return description ? description : "the window system could not be used";
}

class GlfwShell final : public WindowShell {
 public:
  GlfwShell(GLFWwindow* window, bool visible) : window_(window), hidden_(!visible) {}

  void begin_frame() {
    close_requested_ = glfwWindowShouldClose(window_) != 0;
    cancel_close_ = false;
    close_ = false;
    next_frame_ = FRAME_REPAINT_MS;
  }
  // True when the loop ends after this frame.
  bool end_frame() {
    if (close_) return true;
    if (close_requested_ && cancel_close_) {
      glfwSetWindowShouldClose(window_, GLFW_FALSE);
      return false;
    }
    return close_requested_;
  }
  std::chrono::milliseconds next_frame() const { return next_frame_; }

  void show() override {
    hidden_ = false;
    glfwShowWindow(window_);
  }
  void hide() override {
    hidden_ = true;
    glfwHideWindow(window_);
  }
  // Whether the program itself hid the window last: its frames then ask the window system
  // nothing, each question being a round trip to the X server for a window no one sees.
  bool hidden() const { return hidden_; }
  // Focusing a window that is not mapped is an error of the window system: something else (a
  // window manager, or the hider of test runs) may have hidden it since it was shown.
  void focus() override {
    if (glfwGetWindowAttrib(window_, GLFW_VISIBLE)) glfwFocusWindow(window_);
  }
  void close() override { close_ = true; }
  void cancel_close() override { cancel_close_ = true; }
  bool close_requested() const override { return close_requested_; }
  void repaint_after(std::chrono::milliseconds delay) override { next_frame_ = std::min(next_frame_, delay); }

  // The frame is not reported: this window system does not tell it reliably, and the inner
  // corner is what the next start places, so a saved place reopens exactly.
  WindowGeometry geometry() const override {
    WindowGeometry g;
    int w = 0, h = 0, x = 0, y = 0;
    glfwGetWindowSize(window_, &w, &h);
    if (glfwGetWindowAttrib(window_, GLFW_ICONIFIED) || w <= 0 || h <= 0) return g;
    glfwGetWindowPos(window_, &x, &y);
    g.inner = WindowRect{static_cast<float>(x), static_cast<float>(y), static_cast<float>(w), static_cast<float>(h)};
    g.maximized = glfwGetWindowAttrib(window_, GLFW_MAXIMIZED) != 0;
    return g;
  }

 private:
  GLFWwindow* window_;
  bool hidden_;
  bool close_requested_ = false;
  bool cancel_close_ = false;
  bool close_ = false;
  std::chrono::milliseconds next_frame_ = FRAME_REPAINT_MS;
};

// The inner size a start opens at: never below the smallest the window may be made.
WindowSize opening_size(const WindowStart& start) {
  return {std::max(start.placement.inner_size.w, start.min_size.w),
          std::max(start.placement.inner_size.h, start.min_size.h)};
}

GLFWwindow* create_window(const GuiOptions& options) {
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  const WindowStart unframed = options.start(FrameExtents{});
  glfwWindowHint(GLFW_MAXIMIZED, unframed.placement.maximized ? GLFW_TRUE : GLFW_FALSE);
  const WindowSize size = opening_size(unframed);
  const int width = static_cast<int>(size.w);
  const int height = static_cast<int>(size.h);
  GLFWwindow* window = nullptr;
  if (prefer_egl_context()) {
    glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
    window = glfwCreateWindow(width, height, options.title.c_str(), nullptr, nullptr);
    glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_NATIVE_CONTEXT_API);
  }
  if (!window) window = glfwCreateWindow(width, height, options.title.c_str(), nullptr, nullptr);
  if (!window) return nullptr;
  // The window manager's title bar and borders go around the inner area: with them known, the
  // window is fitted again so that all of it, title included, is on the screen.
  int frame_left = 0, frame_top = 0, frame_right = 0, frame_bottom = 0;
  glfwGetWindowFrameSize(window, &frame_left, &frame_top, &frame_right, &frame_bottom);
  const FrameExtents frame{static_cast<float>(frame_left), static_cast<float>(frame_top),
                           static_cast<float>(frame_right), static_cast<float>(frame_bottom)};
  const WindowStart start = frame == FrameExtents{} ? unframed : options.start(frame);
  glfwSetWindowSizeLimits(window, static_cast<int>(start.min_size.w), static_cast<int>(start.min_size.h),
                          GLFW_DONT_CARE, GLFW_DONT_CARE);
  if (const WindowSize framed = opening_size(start); framed != size)
    glfwSetWindowSize(window, static_cast<int>(framed.w), static_cast<int>(framed.h));
  if (const std::optional<WindowPos>& position = start.placement.position)
    glfwSetWindowPos(window, static_cast<int>(std::lround(position->x)), static_cast<int>(std::lround(position->y)));
  if (options.icon_width > 0 && options.icon_height > 0 &&
      options.icon_rgba.size() == static_cast<std::size_t>(options.icon_width) * options.icon_height * 4) {
    GLFWimage icon{options.icon_width, options.icon_height, const_cast<unsigned char*>(options.icon_rgba.data())};
    glfwSetWindowIcon(window, 1, &icon);
  }
  if (options.visible) glfwShowWindow(window);
  return window;
}

float usable_scale(float x) { return std::isfinite(x) && x > 0 ? x : 1.0f; }

// Pixels per point of the window's display: the desktop's scale (on X11 its Xft.dpi / 96).
float content_scale(GLFWwindow* window) {
  float x = 1, y = 1;
  glfwGetWindowContentScale(window, &x, &y);
  return usable_scale(x);
}

float primary_monitor_scale() {
  float x = 1, y = 1;
  if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(monitor, &x, &y);
  return usable_scale(x);
}

// The toolkit lays out in points: the backend reports the window and the pointer in pixels,
// which are turned into points here, and the renderer draws each point as `scale` pixels.
void use_points(ImGuiIO& io, float scale) {
  if (scale == 1) return;
  io.DisplaySize = ImVec2(io.DisplaySize.x / scale, io.DisplaySize.y / scale);
  io.DisplayFramebufferScale = ImVec2(io.DisplayFramebufferScale.x * scale, io.DisplayFramebufferScale.y * scale);
  if (ImGui::IsMousePosValid(&io.MousePos)) io.MousePos = ImVec2(io.MousePos.x / scale, io.MousePos.y / scale);
}

void note_window_event(GLFWwindow* window) {
  static_cast<RedrawGate*>(glfwGetWindowUserPointer(window))->window_event();
}

// Every kind of input and every change of the window has the frames after it drawn. Set
// before the toolkit's backend installs its own callbacks, which then call these.
void watch_window_events(GLFWwindow* window, RedrawGate& gate) {
  glfwSetWindowUserPointer(window, &gate);
  glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { note_window_event(w); });
  glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int) { note_window_event(w); });
  glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int, int, int) { note_window_event(w); });
  glfwSetScrollCallback(window, [](GLFWwindow* w, double, double) { note_window_event(w); });
  glfwSetKeyCallback(window, [](GLFWwindow* w, int, int, int, int) { note_window_event(w); });
  glfwSetCharCallback(window, [](GLFWwindow* w, unsigned) { note_window_event(w); });
  glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int) { note_window_event(w); });
  glfwSetWindowSizeCallback(window, [](GLFWwindow* w, int, int) { note_window_event(w); });
  glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int, int) { note_window_event(w); });
  glfwSetWindowContentScaleCallback(window, [](GLFWwindow* w, float, float) { note_window_event(w); });
  glfwSetWindowPosCallback(window, [](GLFWwindow* w, int, int) { note_window_event(w); });
  glfwSetWindowIconifyCallback(window, [](GLFWwindow* w, int) { note_window_event(w); });
  glfwSetWindowMaximizeCallback(window, [](GLFWwindow* w, int) { note_window_event(w); });
  // The window system lost part of the picture (uncovered, or mapped again).
  glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { note_window_event(w); });
}

}  // namespace

void wake_gui_loop() {
  g_loop_gate.run_if_open([] { glfwPostEmptyEvent(); });
}

std::expected<void, std::string> run_gui(const GuiOptions& options, FirewallApp& app) {
  keep_window_system_errors_nonfatal();
  if (!glfwInit()) return std::unexpected(glfw_error_text());
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // the state file is written by this loop, whole, at its own times
  // The fonts are made for the desktop's scale before the window exists; a window whose own
  // scale differs (not on X11, where both follow Xft.dpi) has them made again below.
  float scale = primary_monitor_scale();
  // Adding the fonts (the toolkit copies each font file) and rasterizing them take about as
  // long as making the window and its OpenGL context, so both are done at once; nothing else
  // touches the toolkit's fonts until the thread has ended. Without a thread the fonts are
  // added here and the toolkit rasterizes them in the first frame.
  std::optional<std::thread> font_builder;
  try {
    font_builder.emplace([&io, scale] {
      load_ui_fonts(io, scale);
      unsigned char* pixels = nullptr;
      int width = 0, height = 0;
      io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    });
  } catch (const std::system_error&) {
    load_ui_fonts(io, scale);
  }
  GLFWwindow* window = create_window(options);
  if (font_builder) font_builder->join();
  if (!window) {
    std::string error = glfw_error_text();
    ImGui::DestroyContext();
    glfwTerminate();
    return std::unexpected(error);
  }
  if (const float window_scale = content_scale(window); window_scale != scale) {
    scale = window_scale;
    io.Fonts->Clear();
    load_ui_fonts(io, scale);
  }
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  RedrawGate redraw_gate;
  watch_window_events(window, redraw_gate);
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 150");
  UiStateFile ui_state(options.ui_state_path);

  GlfwShell shell(window, options.visible);
  FrameContext ctx{shell, &ui_state};
  g_loop_gate.open();
  MonoTime last_save = app.platform.mono_clock();
  // The first turn comes at once; it only lays the window out (the toolkit shows new windows
  // from their second frame, which the frame asks for at once). Later turns wait for input or
  // their time, and draw only a picture the window does not show yet, or after input.
  bool running = true;
  bool was_visible = false;
  double last_frame_time = glfwGetTime();
  for (bool first = true; running; first = false) {
    if (first) {
      glfwPollEvents();
    } else {
      glfwWaitEventsTimeout(std::chrono::duration<double>(shell.next_frame()).count());
    }
    shell.begin_frame();
    if (first || !shell.hidden()) {
      ImGui_ImplOpenGL3_NewFrame();
      ImGui_ImplGlfw_NewFrame();
      use_points(io, scale);
    } else {
      // Size and pointer stay as last seen; only the toolkit's clock moves on.
      io.DeltaTime = std::max(static_cast<float>(glfwGetTime() - last_frame_time), MIN_FRAME_SECONDS);
    }
    last_frame_time = glfwGetTime();
    ImGui::NewFrame();
    update_frame(app, ctx);
    running = !shell.end_frame();
    ImGui::Render();
    const bool visible = !shell.hidden() && glfwGetWindowAttrib(window, GLFW_VISIBLE) != 0;
    if (visible && !was_visible) redraw_gate.window_event();
    was_visible = visible;
    if (!first && visible && redraw_gate.should_draw(draw_data_fingerprint(*ImGui::GetDrawData()))) {
      int fb_w = 0, fb_h = 0;
      glfwGetFramebufferSize(window, &fb_w, &fb_h);
      glViewport(0, 0, fb_w, fb_h);
      glClearColor(0.1f, 0.1f, 0.1f, 180.0f / 255.0f);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      glfwSwapBuffers(window);
    }
    const MonoTime now = app.platform.mono_clock();
    if (!running || now - last_save >= app.autosave_interval()) {
      if (!running) save_settling_placement(app, ctx);
      save_ui_state(app, ui_state);
      ui_state.write_now();
      last_save = now;
    }
  }
  g_loop_gate.close();
  ctx.country_layer.release_image();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return {};
}

}  // namespace hm
