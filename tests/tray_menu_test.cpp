// The tray menu as data: its rows and texts for each state, and the briefing entries.
#include <gtest/gtest.h>

#include "desktop/menus.hpp"
#include "desktop/tray.hpp"
#include "desktop/tray_images.hpp"

using namespace tovrand;

namespace {

// One line per item: "id|text" (with " [x]"/" [ ]" for check items and "^accel"), "---" for
// separators, and submenus as "text{...}".
std::string describe(const std::vector<MenuItem>& items) {
  std::string out;
  for (auto& i : items) {
    if (!out.empty()) out += "\n";
    switch (i.kind) {
      case MenuItemKind::Separator: out += "---"; break;
      case MenuItemKind::Submenu: {
        // The nested call joins its rows with line breaks, so swapping them for ';' keeps each
        // top-level item on one line: a submenu with rows a, separator, b reads "text{a;---;b}".
        // The submenu's own id is not printed.
        std::string inner = describe(i.items);
        std::replace(inner.begin(), inner.end(), '\n', ';');
        out += i.text + "{" + inner + "}";
        break;
      }
      case MenuItemKind::Check: out += i.id + "|" + i.text + (i.checked ? " [x]" : " [ ]"); break;
      case MenuItemKind::Text:
      case MenuItemKind::Predefined:
        // An item without an id still prints the bar, so a predefined row reads "|Undo^Ctrl+Z".
        out += i.id + "|" + i.text;
        if (!i.accelerator.empty()) out += "^" + i.accelerator;
        break;
    }
  }
  return out;
}

// The hour and minute are on a 24-hour clock: 18, 0 shows up in labels as 6:00 PM.
TraySchedule sched(std::string id, std::string label, int h, int m) { return {std::move(id), std::move(label), h, m}; }

// Rows that both full-text tests expect in the middle of the menu. The closing line break lets the
// next row be appended directly.
const char* kTail =
    "show|Open Tovrand^Ctrl+Cmd+P\n"
    "feedback|Send Feedback\n";

}  // namespace

TEST(TrayMenu, EmptyStateHasBriefingsEntryAndNoAccountSubmenus) {
  TrayMenuInput in;
  // With no schedules there is still one entry, whose id is the bare prefix "briefing:" with no
  // schedule id after it.
  in.briefings = briefing_tray_entries(order_schedules_by_recency({}, 0), {});
  EXPECT_EQ(describe(tray_menu_model(in).items),
            std::string("briefing:|Briefings\u2026\n---\n") + kTail +
                "toggle_autostart|Start at Login [ ]\n---\nquit|Quit");
}

TEST(TrayMenu, UpdateOfferAccountsAndAutostartState) {
  TrayMenuInput in;
  in.update_version = "1.2.0";
  in.autostart_enabled = true;
  // The expected text sorts these by the last two fields: a1 and a5 are learning, a4 is live, and
  // a2 has no mode and counts as live. a3 has false in the third field and appears in neither
  // submenu, although its mode is "learning".
  in.accounts = {{"a1", "ann@example.com", true, "learning"},
                 {"a2", "bob@example.com", true, std::nullopt},
                 {"a3", "cid@example.com", false, "learning"},
                 {"a4", "dee@example.com", true, "live"},
                 {"a5", "eve@example.com", true, "learning"}};
  // The current time is given in seconds since midnight, so 9 * 3600 is 9:00, an hour after the
  // only schedule.
  in.briefings = briefing_tray_entries(order_schedules_by_recency({sched("s1", "Morning", 8, 0)}, 9 * 3600), {});
  EXPECT_EQ(describe(tray_menu_model(in).items),
            std::string("upgrade_app|Upgrade to 1.2.0\u2026\n---\n"
                        "briefing:s1|Morning Briefing (8:00 AM)\n---\n"
                        "In Learning Mode{golive:all|Go live with all accounts;---;"
                        "golive:a1|Go live with ann@example.com;golive:a5|Go live with eve@example.com}\n"
                        "Live Accounts{learning:a2|Switch bob@example.com to Learning;"
                        "learning:a4|Switch dee@example.com to Learning}\n---\n") +
                kTail + "toggle_autostart|Start at Login [x]\n---\nquit|Quit");
}

TEST(TrayMenu, OnlyLiveAccountsGiveOneSubmenuAndItsSeparator) {
  TrayMenuInput in;
  in.accounts = {{"a2", "bob@example.com", true, "live"}};
  in.briefings = briefing_tray_entries(order_schedules_by_recency({}, 0), {});
  auto text = describe(tray_menu_model(in).items);
  EXPECT_EQ(text.find("In Learning Mode"), std::string::npos);
  // The match runs from the separator before the submenu to the "show" row, so it also proves that
  // the missing learning submenu leaves no second separator behind.
  EXPECT_NE(text.find("---\nLive Accounts{learning:a2|Switch bob@example.com to Learning}\n---\nshow|"),
            std::string::npos)
      << text;
}

TEST(TrayBriefings, RecentBriefingsOnlyWithMoreThanTwoSchedules) {
  // Now is 12:00. Passed most recently: 11:30, then 9:00, then 18:00 (yesterday).
  std::int64_t noon = 12 * 3600;
  // At noon 9:00 passed 3 hours ago and 18:00 passed 18 hours ago, so "early" leads although it is
  // given second. An empty label falls back to plain "Briefing".
  auto two = briefing_tray_entries(
      order_schedules_by_recency({sched("late", "Evening", 18, 0), sched("early", "", 9, 0)}, noon), {});
  EXPECT_FALSE(two.overflow);
  EXPECT_EQ(two.top, (std::vector<BriefingTrayEntry>{{"briefing:early", "Briefing (9:00 AM)"},
                                                      {"briefing:late", "Evening Briefing (6:00 PM)"}}));

  // A third schedule leaves only the latest one at the top and moves the rest to the overflow. The
  // notes are matched by schedule id and trimmed; the blank one for "mid" adds no suffix.
  auto three = briefing_tray_entries(
      order_schedules_by_recency(
          {sched("late", "Evening", 18, 0), sched("early", "", 9, 0), sched("mid", "Team briefing", 11, 30)}, noon),
      {{"late", "3 open"}, {"mid", "  \t "}, {"early", " 2 new "}});
  ASSERT_TRUE(three.overflow);
  EXPECT_EQ(three.top, (std::vector<BriefingTrayEntry>{{"briefing:mid", "Team briefing (11:30 AM)"}}));
  EXPECT_EQ(*three.overflow, (std::vector<BriefingTrayEntry>{{"briefing:early", "Briefing (9:00 AM) \u00B7 2 new"},
                                                              {"briefing:late", "Evening Briefing (6:00 PM) \u00B7 3 open"}}));
  TrayMenuInput in;
  in.briefings = three;
  auto text = describe(tray_menu_model(in).items);
  // Searching backwards from position 0 can match only at the very start, so this checks the
  // menu's first two rows.
  EXPECT_EQ(text.rfind("briefing:mid|Team briefing (11:30 AM)\nRecent Briefings{briefing:early|", 0), 0u) << text;
}

TEST(TrayBriefings, OrderIsStableAndLabelsFollowTheirRules) {
  // At 7:00 sharp a and b both passed 0 seconds ago and keep their input order, while c passed
  // 86400 - 60 = 86340 seconds ago and comes last.
  auto o = order_schedules_by_recency({sched("a", "", 7, 0), sched("b", "", 7, 0), sched("c", "", 7, 1)}, 7 * 3600);
  ASSERT_TRUE(o.primary);
  EXPECT_EQ(o.primary->id, "a");
  EXPECT_EQ(o.others[0].id, "b");
  EXPECT_EQ(o.others[1].id, "c") << "7:01 is still ahead, so it passed nearly a day ago";
  EXPECT_TRUE(o.more_than_two);

  struct Case {
    const char* label;
    int h, m;
    const char* out;
  };
  // Hour 0 becomes 12 AM and hour 12 stays 12 PM. Labels are trimmed, wide and no-break spaces
  // included, and "Briefing" is added unless the label already ends in those letters in either
  // case, which "Debriefing" does too.
  const Case cases[] = {{"Morning", 0, 5, "Morning Briefing (12:05 AM)"},
                        {"  Daily BRIEFING ", 12, 0, "Daily BRIEFING (12:00 PM)"},
                        {"", 23, 59, "Briefing (11:59 PM)"},
                        {"\u00A0\u3000", 13, 7, "Briefing (1:07 PM)"},
                        {"Debriefing", 6, 30, "Debriefing (6:30 AM)"}};
  for (auto& c : cases) EXPECT_EQ(format_briefing_label(c.label, c.h, c.m), c.out) << c.label;
}

TEST(AppMenu, HideChordsAndQuitWithoutAccelerator) {
  auto m = build_app_menu();
  ASSERT_TRUE(m);
  EXPECT_EQ(describe(m->items),
            "Tovrand{menu_hide|Hide Tovrand^CmdOrCtrl+Q;menu_close|Close Window^CmdOrCtrl+W;"
            "menu_hide_app|Hide Window^CmdOrCtrl+H;---;menu_quit|Quit Tovrand}\n"
            "Edit{|Undo^Ctrl+Z;|Redo^Ctrl+Shift+Z;---;|Cut^Ctrl+X;|Copy^Ctrl+C;|Paste^Ctrl+V;|Select All^Ctrl+A}");
  // describe() leaves out submenu ids, so they are checked here.
  EXPECT_EQ(m->items[0].id, "app_menu");
  EXPECT_EQ(m->items[1].id, "edit_menu");
}

TEST(Shortcuts, ParseModifiersAndOneKey) {
  auto p = parse_shortcut("Ctrl+Cmd+P");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->modifiers, unsigned(kModCtrl | kModSuper));
  EXPECT_EQ(p->key, "P");
  // Names match in either case and the key comes back in capitals. "cmdorctrl" gives the Ctrl
  // flag, while "Cmd" above gives the Super flag.
  EXPECT_EQ(*parse_shortcut("cmdorctrl+shift+z"), (Shortcut{kModCtrl | kModShift, "Z"}));
  EXPECT_EQ(*parse_shortcut("Alt+F12"), (Shortcut{kModAlt, "F12"}));
  // Rejected in turn: no text, no key after the plus, modifiers alone, two keys, an unknown key
  // name, a function key out of range and an empty part in the middle.
  for (const char* bad : {"", "Ctrl+", "Ctrl+Cmd", "Ctrl+P+Q", "Ctrl+Enterx", "F25", "Ctrl++P"})
    EXPECT_FALSE(parse_shortcut(bad)) << bad;
}

TEST(TrayImages, BothImagesDecodeAndBrokenOnesAreRefused) {
  auto plain = decode_tray_image(tray_plain_png(), "plain");
  auto update = decode_tray_image(tray_update_png(), "update");
  ASSERT_TRUE(plain && update);
  EXPECT_EQ(plain->width, 32u);
  EXPECT_EQ(update->height, 32u);
  std::string broken(tray_plain_png());
  // A PNG has 8 signature bytes, then 4 of length and 4 of type, then 4 of width, so index 20 is
  // the first byte of the height.
  broken[20] ^= 1;  // inside the header chunk: its checksum no longer fits
  EXPECT_FALSE(decode_tray_image(broken, "x"));
  EXPECT_FALSE(decode_tray_image("GIF89a", "x"));
}
