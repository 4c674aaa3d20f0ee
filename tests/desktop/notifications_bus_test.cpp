#include <gtest/gtest.h>

#include "app/balloons.hpp"
#include "desktop_bus.hpp"
#include "platform/linux/freedesktop_notifier.hpp"

namespace hm {
namespace {

using test::DesktopBus;
using test::member;

// Outside text of every kind a markup-reading server could take for markup.
const std::string HOSTILE = "evil<b>.exe</b> & <a href='x'>co</a>";
// Each <, > and & becomes its entity, and the single quotes are left as they are.
const std::string HOSTILE_ESCAPED = "evil&lt;b&gt;.exe&lt;/b&gt; &amp; &lt;a href='x'&gt;co&lt;/a&gt;";

// The 80-character title arrives cut to 63 units. Because the body is escaped after the cut, its
// text ends up longer than 255 characters.
TEST(NotificationsOnTheBus, EachBalloonIsOneNotifyWithTheProgramsNameCutTextsAndExpiry) {
  DesktopBus bus;
  ASSERT_TRUE(bus.ready());
  start_balloon_worker(make_freedesktop_notifier());
  set_toast_hidden_test(false);
  const std::string long_text = HOSTILE + std::string(300, 'x');
  show_toast(std::string(80, 'T'), long_text);
  show_toast("Harrowmark alert", "second");

  auto notices = bus.wait_for_records("notify", 2);
  ASSERT_EQ(notices.size(), 2u);
  const JsonValue& first = notices[0];
  EXPECT_EQ(member(first, "app_name").text, "Harrowmark");
  EXPECT_EQ(member(first, "replaces_id").unsigned_value, 0u);
  EXPECT_EQ(member(first, "app_icon").text, "dialog-information");
  EXPECT_EQ(member(first, "summary").text, std::string(63, 'T'));
  // Cut to 255 units as shown, then escaped.
  EXPECT_EQ(member(first, "body").text, HOSTILE_ESCAPED + std::string(255 - HOSTILE.size(), 'x'));
  EXPECT_TRUE(member(first, "actions").items.empty());
  EXPECT_EQ(member(first, "expire_timeout").unsigned_value, 5000u);
  EXPECT_EQ(member(notices[1], "summary").text, "Harrowmark alert");
  EXPECT_EQ(member(notices[1], "body").text, "second");
}

TEST(NotificationsOnTheBus, AServerThatShowsPlainTextGetsTheTextAsIs) {
  DesktopBus bus({.plain_text = true});
  ASSERT_TRUE(bus.ready());
  auto notifier = make_freedesktop_notifier();
  EXPECT_TRUE(notifier->show("title", HOSTILE));
  auto notices = bus.wait_for_records("notify");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(member(notices[0], "body").text, HOSTILE);
}

// With no notification service on the bus, show reports failure on each call.
TEST(NotificationsOnTheBus, WithoutAServerTheNoticeIsDropped) {
  DesktopBus bus({.notifications = false});
  ASSERT_TRUE(bus.ready());
  auto notifier = make_freedesktop_notifier();
  EXPECT_FALSE(notifier->show("title", "text"));
  EXPECT_FALSE(notifier->show("title", "text"));
}

}  // namespace
}  // namespace hm
