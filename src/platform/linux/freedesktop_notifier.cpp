#include "platform/linux/freedesktop_notifier.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "core/text.hpp"
#include "platform/linux/session_bus.hpp"

namespace hm {

namespace {

constexpr const char* SERVER_NAME = "org.freedesktop.Notifications";
constexpr const char* SERVER_PATH = "/org/freedesktop/Notifications";
constexpr const char* APP_NAME = "Harrowmark";
constexpr const char* INFORMATION_ICON = "dialog-information";
constexpr std::int32_t EXPIRE_MS = 5000;
// One slow server must not hold up the notices behind it for long.
constexpr std::uint64_t CALL_TIMEOUT_USEC = 5'000'000;

class FreedesktopNotifier final : public DesktopNotifier {
 public:
  bool show(std::string_view title, std::string_view text) override {
    if (!bus_ || sd_bus_is_open(bus_.get()) <= 0) bus_ = open_session_bus();
    if (!bus_) return false;
    std::optional<bool> markup = server_reads_markup();
    if (!markup) return false;
    std::string summary(title);
    // Bodies may hold process names and labels from outside; a server that reads markup must
    // show them as text.
    std::string body = *markup ? escape_markup(text) : std::string(text);
    BusMessagePtr call = new_call("Notify");
    if (!call || sd_bus_message_append(call.get(), "susssasa{sv}i", APP_NAME, 0u, INFORMATION_ICON, summary.c_str(),
                                       body.c_str(), 0, 0, EXPIRE_MS) < 0)
      return false;
    return send(call.get()) != nullptr;
  }

 private:
  BusMessagePtr new_call(const char* member) {
    return new_method_call(bus_.get(), SERVER_NAME, SERVER_PATH, SERVER_NAME, member);
  }

  // The reply, or nothing; a broken connection is opened afresh for the next notice.
  BusMessagePtr send(sd_bus_message* call) {
    BusError error;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call(bus_.get(), call, CALL_TIMEOUT_USEC, &error.error, &reply) < 0) {
      if (sd_bus_is_open(bus_.get()) <= 0) bus_.reset();
      return nullptr;
    }
    return BusMessagePtr(reply);
  }

  // Asked before every notice: the server may have been replaced since the last one.
  std::optional<bool> server_reads_markup() {
    BusMessagePtr call = new_call("GetCapabilities");
    if (!call) return std::nullopt;
    BusMessagePtr reply = send(call.get());
    if (!reply) return std::nullopt;
    char** capabilities = nullptr;
    if (sd_bus_message_read_strv(reply.get(), &capabilities) < 0) return std::nullopt;
    bool markup = false;
    for (char** c = capabilities; c != nullptr && *c != nullptr; ++c) {
      markup = markup || std::string_view(*c) == "body-markup";
      free(*c);
    }
    free(capabilities);
    return markup;
  }

  BusPtr bus_;
};

}  // namespace

std::unique_ptr<DesktopNotifier> make_freedesktop_notifier() { return std::make_unique<FreedesktopNotifier>(); }

}  // namespace hm
