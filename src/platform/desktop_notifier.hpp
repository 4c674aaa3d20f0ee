#pragma once
// Short notices shown by the desktop outside the program's window.
#include <string_view>

namespace hm {

class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;
  // Shows one information notice; false when it could not be shown. `title` and `text` are
  // plain text, already cut to the lengths the program allows.
  virtual bool show(std::string_view title, std::string_view text) = 0;
};

}  // namespace hm
