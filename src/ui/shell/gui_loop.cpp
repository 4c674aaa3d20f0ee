#include "ui/shell/gui_loop.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/open_gate.hpp"
#include "platform/window_system_errors.hpp"
#include "ui/fonts.hpp"
#include "ui/shell/frame.hpp"
#include "ui/shell/ui_state_file.hpp"

namespace hm {

namespace {

// Open while the window system is up: a wake from another thread never meets it terminating.
OpenGate g_loop_gate;

std::string glfw_error_text() {
  const char* description = nullptr;
  glfwGetError(&description);
  return description ? description : "the window system could not be used";
}

class GlfwShell final : public WindowShell {
 public:
  explicit GlfwShell(GLFWwindow* window) : window_(window) {}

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

  void show() override { glfwShowWindow(window_); }
  void hide() override { glfwHideWindow(window_); }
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
  bool close_requested_ = false;
  bool cancel_close_ = false;
  bool close_ = false;
  std::chrono::milliseconds next_frame_ = FRAME_REPAINT_MS;
};

GLFWwindow* create_window(const GuiOptions& options) {
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_MAXIMIZED, options.maximized ? GLFW_TRUE : GLFW_FALSE);
  const int width = static_cast<int>(std::max(options.width, options.min_width));
  const int height = static_cast<int>(std::max(options.height, options.min_height));
  GLFWwindow* window = glfwCreateWindow(width, height, options.title.c_str(), nullptr, nullptr);
  if (!window) return nullptr;
  glfwSetWindowSizeLimits(window, static_cast<int>(options.min_width), static_cast<int>(options.min_height),
                          GLFW_DONT_CARE, GLFW_DONT_CARE);
  if (options.position)
    glfwSetWindowPos(window, static_cast<int>(std::lround(options.position->first)),
                     static_cast<int>(std::lround(options.position->second)));
  if (options.icon_width > 0 && options.icon_height > 0 &&
      options.icon_rgba.size() == static_cast<std::size_t>(options.icon_width) * options.icon_height * 4) {
    GLFWimage icon{options.icon_width, options.icon_height, const_cast<unsigned char*>(options.icon_rgba.data())};
    glfwSetWindowIcon(window, 1, &icon);
  }
  if (options.visible) glfwShowWindow(window);
  return window;
}

}  // namespace

void wake_gui_loop() {
  g_loop_gate.run_if_open([] { glfwPostEmptyEvent(); });
}

std::expected<void, std::string> run_gui(const GuiOptions& options, FirewallApp& app) {
  keep_window_system_errors_nonfatal();
  if (!glfwInit()) return std::unexpected(glfw_error_text());
  GLFWwindow* window = create_window(options);
  if (!window) {
    std::string error = glfw_error_text();
    glfwTerminate();
    return std::unexpected(error);
  }
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // the state file is written by this loop, whole, at its own times
  load_ui_fonts(io);
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 150");
  UiStateFile ui_state(options.ui_state_path);

  GlfwShell shell(window);
  FrameContext ctx{shell, &ui_state};
  g_loop_gate.open();
  MonoTime last_save = app.platform.mono_clock();
  for (bool running = true; running;) {
    glfwWaitEventsTimeout(std::chrono::duration<double>(shell.next_frame()).count());
    shell.begin_frame();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    update_frame(app, ctx);
    running = !shell.end_frame();
    ImGui::Render();
    if (glfwGetWindowAttrib(window, GLFW_VISIBLE)) {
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
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return {};
}

}  // namespace hm
