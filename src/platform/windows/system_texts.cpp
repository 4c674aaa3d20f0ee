#include "platform/system_texts.hpp"

namespace hm {

// Windows' service programs sit at fixed places under the system folder: the list is fixed too.
SystemTexts system_texts(const std::filesystem::path&) { return windows_system_texts(); }

}  // namespace hm
