#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "app/tray.hpp"
#include "desktop_bus.hpp"
#include "platform/linux/sni_tray_host.hpp"

namespace hm {
namespace {

using test::DesktopBus;
using test::member;

// 2 x 1 pixels: opaque red, then half-transparent blue.
const std::vector<std::uint8_t> ICON_RGBA = {255, 0, 0, 255, 0, 0, 255, 128};

// The counter is shared, so the wake callback keeps a live pointer after a BusTray is returned or
// moved. The handle stays empty when start_tray fails.
struct BusTray {
  std::shared_ptr<std::atomic<int>> wakes = std::make_shared<std::atomic<int>>(0);
  std::optional<TrayHandle> handle;
};

BusTray start_bus_tray() {
  BusTray tray;
  // The lambda captures its own copy of the counter pointer rather than tray, since tray is
  // returned by value.
  tray.handle = start_tray(make_sni_tray_host(2, 1, ICON_RGBA), [wakes = tray.wakes] { ++*wakes; });
  return tray;
}

// One menu entry as read over the bus: "type:label" with "(disabled)" for a disabled one.
std::vector<std::string> menu_entries(const JsonValue& menu) {
  std::vector<std::string> out;
  for (const JsonValue& item : member(menu, "items").items) {
    std::string entry = member(item, "type").text + ":" + member(item, "label").text;
    const JsonValue& enabled = member(item, "enabled");
    // Only an explicit false marks an entry disabled. An absent enabled member is null, not Bool,
    // and counts as enabled.
    if (enabled.kind == JsonValue::Kind::Bool && !enabled.boolean) entry += " (disabled)";
    out.push_back(entry);
  }
  return out;
}

// A tray started on a private bus, its item registered with the stand-in watcher.
class RegisteredTray : public ::testing::Test {
 protected:
  // The tray starts only once the private bus is ready, so its host connects there. Expecting
  // exactly one register_item record also checks that the item registered only once.
  void SetUp() override {
    ASSERT_TRUE(bus.ready());
    tray = start_bus_tray();
    ASSERT_TRUE(tray.handle);
    registered = bus.wait_for_records("register_item");
    ASSERT_EQ(registered.size(), 1u);
  }

  // Members are built in declaration order, so the bus and its address exist before SetUp starts
  // the tray. They are destroyed in reverse, so the tray goes before the bus.
  DesktopBus bus;
  BusTray tray;
  std::vector<JsonValue> registered;
};

TEST_F(RegisteredTray, ShowsTheIconAndAMenuOfTheCurrentState) {
  // The registered service name carries this process's id, followed by a dash and a further part.
  EXPECT_TRUE(member(registered[0], "service").text.starts_with("org.kde.StatusNotifierItem-" +
                                                                 std::to_string(::getpid()) + "-"));

  auto item = bus.desktop({"item"});
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(member(*item, "Title").text, "Harrowmark");
  EXPECT_EQ(member(*item, "Status").text, "Active");
  EXPECT_EQ(member(*item, "Menu").text, "/MenuBar");
  EXPECT_FALSE(member(*item, "ItemIsMenu").boolean);
  EXPECT_EQ(member(*item, "ToolTip").items.at(2).text, "Harrowmark");
  // One pixmap: width, height, then ARGB bytes in network order.
  const JsonValue& pixmaps = member(*item, "IconPixmap");
  ASSERT_EQ(pixmaps.items.size(), 1u);
  const auto& pixmap = pixmaps.items[0].items;
  ASSERT_EQ(pixmap.size(), 3u);
  EXPECT_EQ(pixmap[0].unsigned_value, 2u);
  EXPECT_EQ(pixmap[1].unsigned_value, 1u);
  std::vector<std::uint64_t> argb;
  for (const JsonValue& byte : pixmap[2].items) argb.push_back(byte.unsigned_value);
  // RGBA 255,0,0,255 becomes ARGB 255,255,0,0, and 0,0,255,128 becomes 128,0,0,255. Alpha moves
  // from last place to first.
  EXPECT_EQ(argb, (std::vector<std::uint64_t>{255, 255, 0, 0, 128, 0, 0, 255}));

  struct Case {
    TrayStateValues state;
    std::vector<std::string> entries;
  };
  // From these cases: a true first flag gives Hide window, a true second flag gives Resume
  // blocking, and the baseline mode names the disabled third entry.
  const Case cases[] = {
      {{false, false, BaselineMode::Off},
       {"standard:Show window", "standard:Pause blocking", "standard:Baseline: Off (disabled)", "separator:",
        "standard:Open data folder", "standard:Remove all rules and exit", "separator:", "standard:Exit"}},
      {{true, true, BaselineMode::Learning},
       {"standard:Hide window", "standard:Resume blocking", "standard:Baseline: Learning (disabled)", "separator:",
        "standard:Open data folder", "standard:Remove all rules and exit", "separator:", "standard:Exit"}},
      {{false, true, BaselineMode::Enforcing},
       {"standard:Show window", "standard:Resume blocking", "standard:Baseline: Enforcing (disabled)", "separator:",
        "standard:Open data folder", "standard:Remove all rules and exit", "separator:", "standard:Exit"}},
  };
  for (const Case& c : cases) {
    tray.handle->state->write(c.state);
    auto menu = bus.desktop({"menu"});
    ASSERT_TRUE(menu) << menu.error();
    EXPECT_EQ(menu_entries(*menu), c.entries);
    std::vector<std::uint64_t> ids;
    for (const JsonValue& entry : member(*menu, "items").items)
      if (member(entry, "type").text == "standard") ids.push_back(member(entry, "id").unsigned_value);
    // The ids stay the same whatever the labels say, and separators get none, so an id names the
    // same action after a state change.
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{101, 102, 103, 104, 105, 199}));
  }
}

TEST_F(RegisteredTray, ClicksSendTheirCommandsToTheGui) {

  using C = TrayCommand;
  struct Case {
    std::vector<std::string> gesture;
    std::vector<TrayCommand> commands;
    int wakes;
  };
  // Every enabled entry except Show window sends Shown before its own command. The disabled
  // baseline entry 103 sends nothing and wakes nobody. A group click wakes once per clicked item.
  const Case cases[] = {
      {{"activate"}, {C::Toggle}, 1},
      {{"click", "101"}, {C::Toggle}, 1},
      {{"click", "102"}, {C::Shown, C::TogglePause}, 1},
      {{"click", "103"}, {}, 0},
      {{"click", "104"}, {C::Shown, C::OpenDataFolder}, 1},
      {{"click", "105"}, {C::Shown, C::RemoveAllRulesAndExit}, 1},
      {{"click", "199"}, {C::Shown, C::Exit}, 1},
      {{"click", "--group", "199", "102"}, {C::Shown, C::Exit, C::Shown, C::TogglePause}, 2},
  };
  for (const Case& c : cases) {
    int wakes_before = tray.wakes->load();
    // The item answers a click only after it has sent the click's commands.
    auto done = bus.desktop(c.gesture);
    ASSERT_TRUE(done) << done.error();
    std::vector<TrayCommand> received;
    while (auto command = tray.handle->commands.try_recv()) received.push_back(*command);
    EXPECT_EQ(received, c.commands) << c.gesture.back();
    EXPECT_EQ(tray.wakes->load() - wakes_before, c.wakes) << c.gesture.back();
  }

  // Unknown items are refused, and reported by a group of events.
  EXPECT_FALSE(bus.desktop({"click", "777"}));
  auto group = bus.desktop({"click", "--group", "777", "104"});
  ASSERT_TRUE(group) << group.error();
  // The group holding the unknown 777 still succeeds, and 777 is the only id listed in id_errors.
  EXPECT_EQ(member(*group, "id_errors").items.size(), 1u);
  EXPECT_EQ(member(*group, "id_errors").items.at(0).unsigned_value, 777u);
}

TEST_F(RegisteredTray, GroupPropertiesGiveOnlyTheNamesAskedFor) {
  tray.handle->state->write({true, false, BaselineMode::Off});

  // Of ids 101, 103 and the unknown 555, only the two known ones come back. Each carries its id
  // besides the name asked for.
  auto found = bus.desktop({"properties", "101", "103", "555", "--names", "label"});
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->items.size(), 2u);
  EXPECT_EQ(member(found->items[0], "label").text, "Hide window");
  EXPECT_EQ(member(found->items[1], "label").text, "Baseline: Off");
  EXPECT_EQ(found->items[1].members.size(), 2u);  // the label and the id
}

// Resetting the optional destroys the TrayHandle, which must take the item off the bus.
TEST_F(RegisteredTray, DroppingTheHandleTakesTheItemAway) {
  tray.handle.reset();
  EXPECT_EQ(bus.wait_for_records("item_gone").size(), 1u);
}

TEST(TrayOnTheBus, WithoutAnImageTheStandardProgramIconIsNamed) {
  DesktopBus bus;
  ASSERT_TRUE(bus.ready());
  // A zero-sized image with no pixels makes the item name a themed icon instead of sending a
  // pixmap.
  std::optional<TrayHandle> tray = start_tray(make_sni_tray_host(0, 0, {}), {});
  ASSERT_TRUE(tray);
  auto item = bus.desktop({"item"});
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(member(*item, "IconName").text, "application-x-executable");
  EXPECT_TRUE(member(*item, "IconPixmap").items.empty());
}

// Runs the tray on this thread with fresh channels and a default TrayState. Once run_tray returns,
// a single try_recv shows whether it reported readiness. No message is turned into a default
// TrayFailure, so the caller always has a result to check.
TrayReady run_tray_once() {
  auto [command_tx, command_rx] = make_channel<TrayCommand>();
  auto [ready_tx, ready_rx] = make_channel<TrayReady>();
  run_tray(make_sni_tray_host(2, 1, ICON_RGBA), std::move(command_tx), std::make_shared<TrayState>(),
           std::move(ready_tx), {});
  std::optional<TrayReady> ready = ready_rx.try_recv();
  if (!ready) return std::unexpected(TrayFailure{});
  return *ready;
}

// The first block has a bus with no watcher, where start_bus_tray also gives no handle. The rest
// points the bus address at a missing socket in an empty runtime folder, then drops the address
// too.
TEST(TrayOnTheBus, WithoutAWatcherOrASessionBusTheIconCannotBeAdded) {
  {
    DesktopBus bus({.watcher = false});
    ASSERT_TRUE(bus.ready());
    TrayReady ready = run_tray_once();
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error(), TrayFailure::IconNotAdded);
    EXPECT_FALSE(start_bus_tray().handle);
  }
  // No bus where the address points, then no address and no bus in the runtime folder.
  test::TempDir runtime;
  std::optional<std::string> outer_runtime;
  if (const char* dir = ::getenv("XDG_RUNTIME_DIR")) outer_runtime = dir;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (runtime.path() / "bus").string()).c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  TrayReady ready = run_tray_once();
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  TrayReady ready_without_address = run_tray_once();
  // The runtime folder is restored before any ASSERT, since a failing ASSERT returns early and
  // would leave the environment changed for later tests.
  if (outer_runtime) {
    ::setenv("XDG_RUNTIME_DIR", outer_runtime->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error(), TrayFailure::IconNotAdded);
  ASSERT_FALSE(ready_without_address);
  EXPECT_EQ(ready_without_address.error(), TrayFailure::IconNotAdded);
}

}  // namespace
}  // namespace hm
