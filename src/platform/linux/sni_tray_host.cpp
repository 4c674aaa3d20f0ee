/*
 * Shows a tray icon on the user's session bus as a status notifier item, with a dbusmenu-style
 * menu exported beside it. The constructor turns the RGBA image into the item's ARGB pixmap.
 * create_window makes an eventfd whose post_quit wakes the loop. add_icon then opens the bus,
 * exports both objects with this host as their userdata, takes a unique service name and registers
 * it with the watcher. run_until_quit serves the bus until a quit is posted, and remove_icon
 * withdraws the item. create_window and add_icon must both succeed before run_until_quit, which
 * uses window_ and bus_ without checking them.
 */
#include "platform/linux/sni_tray_host.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/linux/session_bus.hpp"

namespace hm {

namespace {

// The item's object path; its Menu property points desktops at MENU_PATH, where the menu object is
// exported.
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";
// The watcher's bus name, which is also the interface name used for the registration call.
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";

// The freedesktop icon name of a generic program, for when no image was given.
constexpr const char* STANDARD_ICON_NAME = "application-x-executable";

// Registration must answer well within start-up's wait for the tray.
constexpr std::uint64_t REGISTER_TIMEOUT_USEC = 3'000'000;
// How often the menu is compared with the state it is built from, for desktops that keep a
// copy of the menu instead of asking for it before it opens.
constexpr int MENU_REFRESH_MS = 1000;

// Separators carry no command; they get menu ids above every command's.
constexpr int SEPARATOR_ID_BASE = 1000;
// The layout's root node. It has no TrayMenuItem, so find_item never returns it, and every lookup
// checks for it first.
constexpr int ROOT_ID = 0;

// The tray window is only an eventfd. A write makes it readable, and the poll in run_until_quit
// then returns. Copying is deleted so the descriptor is closed exactly once.
class EventFdWindow final : public TrayWindow {
 public:
  explicit EventFdWindow(int fd) : fd_(fd) {}
  ~EventFdWindow() override { ::close(fd_); }
  EventFdWindow(const EventFdWindow&) = delete;
  EventFdWindow& operator=(const EventFdWindow&) = delete;

  // The write's result is ignored. The loop only tests readability and never reads the counter, so
  // after one post every later poll sees it readable.
  void post_quit() override {
    std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

using PropertyValue = std::variant<std::string, bool>;

// One dbusmenu property. The name always points at a string literal, and the value is either text
// or a flag.
struct MenuProperty {
  const char* name;
  PropertyValue value;
};

// Appends the value as a variant of type s or b. The flag is passed as an int because sd-bus takes
// an int for b from the variadic list.
int append_value(sd_bus_message* m, const PropertyValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return sd_bus_message_append(m, "v", "s", text->c_str());
  int flag = std::get<bool>(value) ? 1 : 0;
  return sd_bus_message_append(m, "v", "b", flag);
}

// An empty list of requested names asks for every property, so an empty list matches any name.
bool wanted(const std::vector<std::string>& names, const char* name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// Reads an array of strings into out, copying each one, since the pointers belong to the message.
// A read result of 0 marks the end of the array; a negative one is returned as it stands.
int read_strings(sd_bus_message* m, std::vector<std::string>& out) {
  int r = sd_bus_message_enter_container(m, 'a', "s");
  if (r < 0) return r;
  const char* text = nullptr;
  while ((r = sd_bus_message_read(m, "s", &text)) > 0) out.emplace_back(text);
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// The same as read_strings, for an array of 32-bit ids.
int read_ids(sd_bus_message* m, std::vector<int>& out) {
  int r = sd_bus_message_enter_container(m, 'a', "i");
  if (r < 0) return r;
  std::int32_t id = 0;
  while ((r = sd_bus_message_read(m, "i", &id)) > 0) out.push_back(id);
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// Appends the whole vector as one i array in a single call; an empty vector gives an empty array.
int append_ids(sd_bus_message* m, const std::vector<int>& ids) {
  return sd_bus_message_append_array(m, 'i', ids.data(), ids.size() * sizeof(int));
}

// Answers `call` with a reply that `fill` writes; an error from either goes back to sd-bus.
template <class Fill>
int reply_with(sd_bus_message* call, Fill fill) {
  // The owning handle unrefs the reply on every path. Sending with a null bus uses the bus the
  // call came in on.
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_return(call, &raw);
  if (r < 0) return r;
  BusMessagePtr reply(raw);
  if ((r = fill(reply.get())) < 0) return r;
  return sd_bus_send(nullptr, reply.get(), nullptr);
}

// Current CLOCK_MONOTONIC time in microseconds, the clock in which sd_bus_get_timeout reports its
// deadline.
std::uint64_t monotonic_usec() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

// One icon per host. Every bus callback gets this object as userdata, so it must stay at one
// address while its slots exist.
class SniTrayHost final : public TrayHost {
 public:
  SniTrayHost(int width, int height, std::span<const std::uint8_t> rgba) {
    // A bad size leaves argb_ empty, and IconName then falls back to the standard icon. For
    // example, a 2x1 image needs 8 bytes, so 7 bytes are rejected.
    if (width <= 0 || height <= 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4) return;
    width_ = width;
    height_ = height;
    // The item's pixmaps are ARGB32 in network byte order.
    argb_.resize(rgba.size());
    // Moves alpha to the front of each pixel: RGBA bytes {0x10,0x20,0x30,0xFF} become
    // {0xFF,0x10,0x20,0x30}.
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      argb_[i] = rgba[i + 3];
      argb_[i + 1] = rgba[i];
      argb_[i + 2] = rgba[i + 1];
      argb_[i + 3] = rgba[i + 2];
    }
  }

  std::shared_ptr<TrayWindow> create_window() override {
    // Non-blocking, so post_quit never blocks. The host keeps its own reference, so window_ stays
    // valid in the loop even if the caller drops theirs.
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return nullptr;
    window_ = std::make_shared<EventFdWindow>(fd);
    return window_;
  }

  bool add_icon(std::string_view tip, TrayEvents& events) override {
    // events is kept as a raw pointer, so it must outlive the host. The menu is built before the
    // objects are exported, so the first query already finds it.
    events_ = &events;
    tip_ = tip;
    bus_ = open_session_bus();
    if (!bus_) return false;
    menu_ = events.build_menu();
    static std::atomic<int> items_made{0};
    // The pid and a process-wide counter make the name unique on the bus, even when one process
    // makes several hosts.
    service_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++items_made);
    sd_bus_slot* item_slot = nullptr;
    sd_bus_slot* menu_slot = nullptr;
    // On failure this returns at once and leaves what was already made. Each slot goes into its
    // owning handle right after it succeeds.
    if (sd_bus_add_object_vtable(bus_.get(), &item_slot, ITEM_PATH, ITEM_INTERFACE, ITEM_VTABLE, this) < 0)
      return false;
    item_slot_.reset(item_slot);
    if (sd_bus_add_object_vtable(bus_.get(), &menu_slot, MENU_PATH, MENU_INTERFACE, MENU_VTABLE, this) < 0)
      return false;
    menu_slot_.reset(menu_slot);
    if (sd_bus_request_name(bus_.get(), service_name_.c_str(), 0) < 0) return false;
    // Records that the name is held, so remove_icon releases it only then.
    name_owned_ = true;
    // The watcher finds the item by the service name, so registration waits until the name is
    // held.
    return register_with_watcher();
  }

  void run_until_quit() override {
    for (;;) {
      int r = 0;
      // Handles every message already queued; sd_bus_process returns a positive value while it
      // still finds work.
      while ((r = sd_bus_process(bus_.get(), nullptr)) > 0) {
      }
      if (r < 0) return;  // the connection is gone, and the icon with it
      pollfd fds[2] = {{sd_bus_get_fd(bus_.get()), static_cast<short>(sd_bus_get_events(bus_.get())), 0},
                       {window_->fd(), POLLIN, 0}};
      // EINTR loops back to process and poll again. A posted quit is checked before anything else.
      int ready = ::poll(fds, 2, poll_timeout_ms());
      if (ready < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) return;
      // No descriptor ready means the wait ran out, either at the refresh interval or at an
      // expired bus deadline; either way the menu is compared once.
      if (ready == 0) refresh_menu();
    }
  }

  void remove_icon() override {
    // Safe after a failed add_icon. The bus stays open; the flush pushes out the name release
    // before this returns.
    if (!bus_) return;
    // The watcher drops the item once its name is gone.
    if (name_owned_) sd_bus_release_name(bus_.get(), service_name_.c_str());
    name_owned_ = false;
    item_slot_.reset();
    menu_slot_.reset();
    sd_bus_flush(bus_.get());
  }

 private:
  // The wait for the bus or a quit request: never past the bus's own next deadline, and short
  // enough to refresh the menu now and then.
  int poll_timeout_ms() {
    std::uint64_t deadline = 0;
    if (sd_bus_get_timeout(bus_.get(), &deadline) < 0 || deadline == UINT64_MAX) return MENU_REFRESH_MS;
    std::uint64_t now = monotonic_usec();
    if (deadline <= now) return 0;
    return static_cast<int>(std::min<std::uint64_t>((deadline - now + 999) / 1000, MENU_REFRESH_MS));
  }

  bool register_with_watcher() {
    BusMessagePtr call =
        new_method_call(bus_.get(), WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem");
    if (!call || sd_bus_message_append(call.get(), "s", service_name_.c_str()) < 0) return false;
    // Asynchronous, with the bus served meanwhile: a watcher may look at the item before it
    // answers.
    sd_bus_slot* slot = nullptr;
    // A timeout arrives as an error reply, which on_registered counts as refused.
    if (sd_bus_call_async(bus_.get(), &slot, call.get(), on_registered, this, REGISTER_TIMEOUT_USEC) < 0) return false;
    // The pending call's slot is released when this returns. That includes the early returns on
    // bus errors.
    BusSlotPtr pending(slot);
    registration_ = Registration::Pending;
    // Blocks this thread, serving the bus, until on_registered has set the outcome.
    while (registration_ == Registration::Pending) {
      int r = sd_bus_process(bus_.get(), nullptr);
      if (r < 0) return false;
      if (r == 0 && sd_bus_wait(bus_.get(), UINT64_MAX) < 0) return false;
    }
    return registration_ == Registration::Accepted;
  }

  static int on_registered(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* self = static_cast<SniTrayHost*>(userdata);
    // Any error reply, timeouts included, counts as refused; any other reply counts as accepted.
    self->registration_ = sd_bus_message_is_method_error(reply, nullptr) ? Registration::Refused
                                                                            : Registration::Accepted;
    return 0;
  }

  // The menu as the state now makes it; a change gets a new revision, announced to the desktop.
  bool refresh_menu() {
    std::vector<TrayMenuItem> menu = events_->build_menu();
    // Relies on TrayMenuItem's equality. An unchanged menu keeps its revision and sends no signal.
    if (menu == menu_) return false;
    menu_ = std::move(menu);
    ++revision_;
    // Parent 0 tells the desktop that the whole tree under the root changed.
    sd_bus_emit_signal(bus_.get(), MENU_PATH, MENU_INTERFACE, "LayoutUpdated", "ui", revision_, ROOT_ID);
    return true;
  }

  // Separators have no command id, so they get 1000 plus their index: a separator at index 2 is
  // 1002. Other items keep their own id.
  static int menu_id(const TrayMenuItem& item, std::size_t index) {
    return item.kind == TrayMenuItem::Kind::Separator ? SEPARATOR_ID_BASE + static_cast<int>(index) : item.id;
  }

  // The index of the item with menu id `id`; the root has none.
  std::optional<std::size_t> find_item(int id) const {
    for (std::size_t i = 0; i < menu_.size(); ++i)
      if (menu_id(menu_[i], i) == id) return i;
    return std::nullopt;
  }

  bool known(int id) const { return id == ROOT_ID || find_item(id).has_value(); }

  // Precondition: known(id). The root carries only children-display; separators report a type and
  // visibility, with no label.
  std::vector<MenuProperty> properties_of(int id) const {
    if (id == ROOT_ID) return {{"children-display", std::string("submenu")}};
    const TrayMenuItem& item = menu_[*find_item(id)];
    if (item.kind == TrayMenuItem::Kind::Separator) return {{"type", std::string("separator")}, {"visible", true}};
    return {{"type", std::string("standard")}, {"label", item.label}, {"enabled", item.enabled}, {"visible", true}};
  }

  // Only the requested names are added. After an error, nothing more is added, and the array is
  // closed only if every step succeeded.
  int append_properties(sd_bus_message* m, int id, const std::vector<std::string>& names) const {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    for (const MenuProperty& property : properties_of(id)) {
      if (r < 0) return r;
      if (!wanted(names, property.name)) continue;
      r = sd_bus_message_open_container(m, 'e', "sv");
      if (r >= 0) r = sd_bus_message_append(m, "s", property.name);
      if (r >= 0) r = append_value(m, property.value);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r < 0) return r;
    return sd_bus_message_close_container(m);
  }

  // One node of the layout, (ia{sv}av); the root's children are its only ones.
  int append_node(sd_bus_message* m, int id, const std::vector<std::string>& names, bool with_children) const {
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(m, "i", id);
    if (r >= 0) r = append_properties(m, id, names);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
    if (with_children && id == ROOT_ID) {
      for (std::size_t i = 0; i < menu_.size() && r >= 0; ++i) {
        r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
        if (r >= 0) r = append_node(m, menu_id(menu_[i], i), names, false);
        if (r >= 0) r = sd_bus_message_close_container(m);
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  // A click on item `id`; anything but a click is only looked at.
  void handle_event(int id, std::string_view event) {
    // Precondition: known(id) for any id other than the root.
    if (event != "clicked" || id == ROOT_ID) return;
    const TrayMenuItem& item = menu_[*find_item(id)];
    // Only commands reach the events, and they get the item's own id, not its menu id.
    if (item.kind == TrayMenuItem::Kind::Command) events_->menu_item_chosen(item.id);
  }

  static SniTrayHost* self(void* userdata) { return static_cast<SniTrayHost*>(userdata); }

  static int unknown_id(sd_bus_error* error, int id) {
    // The error set here, with its negative result, makes sd-bus answer the call with InvalidArgs.
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", id);
  }

  // --- org.kde.StatusNotifierItem ---

  static int item_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                           void* userdata, sd_bus_error*) {
    SniTrayHost* host = self(userdata);
    std::string_view name = property;
    if (name == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
    if (name == "Id") return sd_bus_message_append(reply, "s", "harrowmark");
    if (name == "Title") return sd_bus_message_append(reply, "s", host->tip_.c_str());
    if (name == "Status") return sd_bus_message_append(reply, "s", "Active");
    if (name == "WindowId") return sd_bus_message_append(reply, "i", 0);
    // Empty when a pixmap exists, so the desktop uses the pixmap instead of a named icon.
    if (name == "IconName") return sd_bus_message_append(reply, "s", host->argb_.empty() ? STANDARD_ICON_NAME : "");
    if (name == "IconPixmap") return host->append_pixmaps(reply);
    if (name == "ItemIsMenu") return sd_bus_message_append(reply, "b", 0);
    if (name == "Menu") return sd_bus_message_append(reply, "o", MENU_PATH);
    if (name == "ToolTip") return host->append_tool_tip(reply);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
      return sd_bus_message_append(reply, "a(iiay)", 0);
    // The overlay and attention icon names and the movie name are all empty.
    return sd_bus_message_append(reply, "s", "");  // the overlay and attention names, the movie
  }

  int append_pixmaps(sd_bus_message* m) const {
    // Zero pixmaps when no valid image was given, otherwise one at the image's size.
    int r = sd_bus_message_open_container(m, 'a', "(iiay)");
    if (r >= 0 && !argb_.empty()) {
      r = sd_bus_message_open_container(m, 'r', "iiay");
      if (r >= 0) r = sd_bus_message_append(m, "ii", width_, height_);
      if (r >= 0) r = sd_bus_message_append_array(m, 'y', argb_.data(), argb_.size());
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  int append_tool_tip(sd_bus_message* m) const {
    int r = sd_bus_message_open_container(m, 'r', "sa(iiay)ss");
    // The tool tip has no icon name and no pixmaps; its title is the tip, and its description is
    // empty.
    if (r >= 0) r = sd_bus_message_append(m, "sa(iiay)ss", "", 0, tip_.c_str(), "");
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  static int activate(sd_bus_message* m, void* userdata, sd_bus_error*) {
    // The click coordinates in the arguments are not read.
    self(userdata)->events_->activated();
    return sd_bus_reply_method_return(m, "");
  }

  // The desktop shows the menu itself; the other gestures do nothing.
  static int ignore_gesture(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

  // --- com.canonical.dbusmenu ---

  static int menu_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                           sd_bus_error*) {
    std::string_view name = property;
    if (name == "Version") return sd_bus_message_append(reply, "u", 3u);
    if (name == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
    if (name == "Status") return sd_bus_message_append(reply, "s", "normal");
    // Any other name is IconThemePath, answered with an empty array.
    return sd_bus_message_append(reply, "as", 0);  // IconThemePath
  }

  static int get_layout(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    SniTrayHost* host = self(userdata);
    std::int32_t parent = 0;
    std::int32_t depth = 0;
    std::vector<std::string> names;
    // Reads the parent id, the depth and the property names. The menu is refreshed before the
    // parent is looked up, so the answer and the revision match the current state.
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r >= 0) r = read_strings(m, names);
    if (r < 0) return r;
    host->refresh_menu();
    if (!host->known(parent)) return unknown_id(error, parent);
    return reply_with(m, [&](sd_bus_message* reply) {
      int r = sd_bus_message_append(reply, "u", host->revision_);
      if (r >= 0) r = host->append_node(reply, parent, names, depth != 0);
      return r;
    });
  }

  static int get_group_properties(sd_bus_message* m, void* userdata, sd_bus_error*) {
    SniTrayHost* host = self(userdata);
    std::vector<int> ids;
    std::vector<std::string> names;
    int r = read_ids(m, ids);
    if (r >= 0) r = read_strings(m, names);
    if (r < 0) return r;
    host->refresh_menu();
    return reply_with(m, [&](sd_bus_message* reply) {
      int r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
      // Unknown ids are left out instead of failing the call. After the first error, nothing more
      // is added.
      for (int id : ids) {
        if (r < 0 || !host->known(id)) continue;
        r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
        if (r >= 0) r = sd_bus_message_append(reply, "i", id);
        if (r >= 0) r = host->append_properties(reply, id, names);
        if (r >= 0) r = sd_bus_message_close_container(reply);
      }
      if (r >= 0) r = sd_bus_message_close_container(reply);
      return r;
    });
  }

  static int get_property(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    SniTrayHost* host = self(userdata);
    std::int32_t id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    host->refresh_menu();
    if (!host->known(id)) return unknown_id(error, id);
    // A name that properties_of does not produce for this id gets an InvalidArgs error.
    for (const MenuProperty& property : host->properties_of(id)) {
      if (std::strcmp(property.name, name) != 0) continue;
      return reply_with(m, [&](sd_bus_message* reply) { return append_value(reply, property.value); });
    }
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "menu item %d has no property %s", id, name);
  }

  // The body of one event, after its id and name: the data and the time stamp.
  static int skip_event_tail(sd_bus_message* m) {
    // Skips the event data and reads the timestamp only to consume it.
    int r = sd_bus_message_skip(m, "v");
    std::uint32_t timestamp = 0;
    if (r >= 0) r = sd_bus_message_read(m, "u", &timestamp);
    return r;
  }

  static int event(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    SniTrayHost* host = self(userdata);
    std::int32_t id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r >= 0) r = skip_event_tail(m);
    if (r < 0) return r;
    // An unknown id fails the whole call. A known one is dispatched, and the reply is empty.
    if (!host->known(id)) return unknown_id(error, id);
    host->handle_event(id, name);
    return sd_bus_reply_method_return(m, "");
  }

  static int event_group(sd_bus_message* m, void* userdata, sd_bus_error*) {
    SniTrayHost* host = self(userdata);
    std::vector<int> unknown;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    // Entering the next struct returns 0 at the end of the array. Known ids are handled in order;
    // unknown ones are returned instead of failing the call.
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
      std::int32_t id = 0;
      const char* name = nullptr;
      r = sd_bus_message_read(m, "is", &id, &name);
      if (r >= 0) r = skip_event_tail(m);
      if (r >= 0) r = sd_bus_message_exit_container(m);
      if (r < 0) break;
      if (host->known(id)) {
        host->handle_event(id, name);
      } else {
        unknown.push_back(id);
      }
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
    return reply_with(m, [&](sd_bus_message* reply) { return append_ids(reply, unknown); });
  }

  static int about_to_show(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    SniTrayHost* host = self(userdata);
    std::int32_t id = 0;
    int r = sd_bus_message_read(m, "i", &id);
    if (r < 0) return r;
    if (!host->known(id)) return unknown_id(error, id);
    // The flag tells the desktop whether the menu changed and its layout must be fetched again.
    return sd_bus_reply_method_return(m, "b", host->refresh_menu() ? 1 : 0);
  }

  static int about_to_show_group(sd_bus_message* m, void* userdata, sd_bus_error*) {
    SniTrayHost* host = self(userdata);
    std::vector<int> ids;
    int r = read_ids(m, ids);
    if (r < 0) return r;
    std::vector<int> updated;
    std::vector<int> unknown;
    // One refresh serves the whole group. A change is reported only for the root, since the layout
    // is rebuilt as a whole.
    if (host->refresh_menu()) updated.push_back(ROOT_ID);
    for (int id : ids)
      if (!host->known(id)) unknown.push_back(id);
    return reply_with(m, [&](sd_bus_message* reply) {
      int r = append_ids(reply, updated);
      if (r >= 0) r = append_ids(reply, unknown);
      return r;
    });
  }

  static constexpr auto CONST_PROPERTY = SD_BUS_VTABLE_PROPERTY_CONST;
  static constexpr auto OPEN = SD_BUS_VTABLE_UNPRIVILEGED;

  // Static storage outlives every slot that points at it. The item's signals are declared for
  // introspection, but this class emits none of them.
  static constexpr sd_bus_vtable ITEM_VTABLE[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Category", "s", item_property, 0, CONST_PROPERTY),
      SD_BUS_PROPERTY("Id", "s", item_property, 0, CONST_PROPERTY),
      SD_BUS_PROPERTY("Title", "s", item_property, 0, CONST_PROPERTY),
      SD_BUS_PROPERTY("Status", "s", item_property, 0, CONST_PROPERTY),
      SD_BUS_PROPERTY("WindowId", "i", item_property, 0, CONST_PROPERTY),
      SD_BUS_PROPERTY("IconName", "s", item_property, 0, CONST_PROPERTY),
      SD_BUS_PROPERTY("IconPixmap", "a(iiay)", item_property, 0, CONST_PROPERTY),
      SD_BUS_PROPERTY("OverlayIconName", "s", item_property, 0, CONST_PROPERTY),
      SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", item_property, 0, CONST_PROPERTY),
      SD_BUS_PROPERTY("AttentionIconName", "s", item_property, 0, CONST_PROPERTY),
      SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", item_property, 0, CONST_PROPERTY),
      SD_BUS_PROPERTY("AttentionMovieName", "s", item_property, 0, CONST_PROPERTY),
      SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", item_property, 0, CONST_PROPERTY),
      SD_BUS_PROPERTY("ItemIsMenu", "b", item_property, 0, CONST_PROPERTY),
      SD_BUS_PROPERTY("Menu", "o", item_property, 0, CONST_PROPERTY),
      SD_BUS_METHOD("ContextMenu", "ii", "", ignore_gesture, OPEN),
      SD_BUS_METHOD("Activate", "ii", "", activate, OPEN),
      SD_BUS_METHOD("SecondaryActivate", "ii", "", ignore_gesture, OPEN),
      SD_BUS_METHOD("Scroll", "is", "", ignore_gesture, OPEN),
      SD_BUS_SIGNAL("NewTitle", "", 0),
      SD_BUS_SIGNAL("NewIcon", "", 0),
      SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
      SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
      SD_BUS_SIGNAL("NewToolTip", "", 0),
      SD_BUS_SIGNAL("NewStatus", "s", 0),
      SD_BUS_VTABLE_END,
  };

  // LayoutUpdated is the only one of these signals this class emits.
  static constexpr sd_bus_vtable MENU_VTABLE[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Version", "u", menu_property, 0, CONST_PROPERTY),
      SD_BUS_PROPERTY("TextDirection", "s", menu_property, 0, CONST_PROPERTY),
      SD_BUS_PROPERTY("Status", "s", menu_property, 0, CONST_PROPERTY),
      SD_BUS_PROPERTY("IconThemePath", "as", menu_property, 0, CONST_PROPERTY),
      SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", get_layout, OPEN),
      SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", get_group_properties, OPEN),
      SD_BUS_METHOD("GetProperty", "is", "v", get_property, OPEN),
      SD_BUS_METHOD("Event", "isvu", "", event, OPEN),
      SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", event_group, OPEN),
      SD_BUS_METHOD("AboutToShow", "i", "b", about_to_show, OPEN),
      SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", about_to_show_group, OPEN),
      SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
      SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
      SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
      SD_BUS_VTABLE_END,
  };

  enum class Registration { Pending, Accepted, Refused };

  // Set only for a valid image; otherwise they stay 0 and argb_ stays empty.
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> argb_;
  std::string tip_;
  std::shared_ptr<EventFdWindow> window_;
  TrayEvents* events_ = nullptr;
  // The menu as last built; menu ids and every lookup use it.
  std::vector<TrayMenuItem> menu_;
  // Starts at 1 and goes up by one for each menu change; GetLayout reports it and LayoutUpdated
  // announces it.
  std::uint32_t revision_ = 1;
  std::string service_name_;
  bool name_owned_ = false;
  // Pending until on_registered answers during register_with_watcher.
  Registration registration_ = Registration::Pending;
  // The slots are declared after the bus, so they are released before it.
  BusPtr bus_;
  // Dropping a slot unexports its object.
  BusSlotPtr item_slot_;
  BusSlotPtr menu_slot_;
};

}  // namespace

std::unique_ptr<TrayHost> make_sni_tray_host(int width, int height, std::span<const std::uint8_t> rgba) {
  // Heap allocation gives the host the fixed address its bus callbacks rely on.
  return std::make_unique<SniTrayHost>(width, height, rgba);
}

}  // namespace hm
