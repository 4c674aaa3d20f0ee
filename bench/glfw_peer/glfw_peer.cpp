// The least a window costs, for the benchmarks that time the program's window: GLFW with the
// program's OpenGL context (3.2 core, forward compatible), 1440 x 900, cleared to the program's
// window fill and shown. Then it stays until it is killed:
//   glfw_peer              waiting on events, drawing nothing more
//   glfw_peer REPAINT_MS   clearing and swapping the whole window every REPAINT_MS
#include <GLFW/glfw3.h>

#include <cstdlib>

namespace {

void draw(GLFWwindow* window) {
  int width = 0, height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  glViewport(0, 0, width, height);
  glClearColor(21 / 255.0f, 27 / 255.0f, 34 / 255.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glfwSwapBuffers(window);
}

}  // namespace

int main(int argc, char** argv) {
  const double repaint_seconds = argc > 1 ? std::atof(argv[1]) / 1000 : 0;
  if (!glfwInit()) return 1;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  GLFWwindow* window = glfwCreateWindow(1440, 900, "glfw peer", nullptr, nullptr);
  if (!window) return 1;
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  draw(window);
  for (;;) {
    if (repaint_seconds > 0) {
      glfwWaitEventsTimeout(repaint_seconds);
      draw(window);
    } else {
      glfwWaitEvents();
    }
  }
}
