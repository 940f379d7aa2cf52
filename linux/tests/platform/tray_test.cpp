// test-label: dbus
#include "platform/tray.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/dbus_session.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/tray_host.hpp"

namespace quelt::platform::tray {
namespace {

using model::status::TrayState;
using pause::PauseChoice;
using namespace std::chrono_literals;

// A tray item runs against a private bus, with a fake watcher that takes its registration and a
// host that reads its properties, menu and signals as a panel would. State goes out through the
// TrayHandle and is read back over the bus; clicks go in through the host and come back as
// TrayCommand values on a channel. The fixture receives them in its own main context, so they show
// up when commands() or wait_closed() iterates it. Most checks need the item's bus name, which
// start() returns once the watcher has the registration.
const char* kNamePrefix = "org.kde.StatusNotifierItem-";

// Copies an "a(iiay)" array into plain values, so the result outlives the variant. The caller
// keeps its own reference to the array.
std::vector<icons::Pixmap> read_pixmaps(GVariant* value) {
  std::vector<icons::Pixmap> out;
  for (gsize i = 0; i < g_variant_n_children(value); ++i) {
    GVariant* child = g_variant_get_child_value(value, i);
    gint32 w = 0;
    gint32 h = 0;
    GVariant* bytes = nullptr;
    g_variant_get(child, "(ii@ay)", &w, &h, &bytes);
    gsize n = 0;
    // The pointer leads into the memory of the byte variant, so the copy below has to be made
    // before that variant is released. The element size of 1 makes the length a number of bytes.
    auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
    out.push_back({w, h, std::vector<std::uint8_t>(data, data + n)});
    g_variant_unref(bytes);
    g_variant_unref(child);
  }
  return out;
}

// Order counts as well as content, since entries are compared index by index. Two empty lists are
// the same.
bool same(const std::vector<icons::Pixmap>& a, const std::vector<icons::Pixmap>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].width != b[i].width || a[i].height != b[i].height || a[i].bytes != b[i].bytes) return false;
  }
  return true;
}

// What a host reads of the item at one moment.
struct Seen {
  std::string status;
  std::string icon_name;
  std::vector<icons::Pixmap> pixmaps;
  std::string tip_title;
  std::string tip_description;
  std::string tip_icon;
  std::size_t tip_pixmaps = 0;
  // Borrowed: the reference belongs to the fixture's m_keep and lasts as long as the fixture. Null
  // when the properties could not be read.
  GVariant* all = nullptr;
};

class TrayTest : public ::testing::Test {
 protected:
  TrayTest() : m_context(g_main_context_new()) {
    // The context stays this thread's default for the whole test. The destructor pops it before
    // dropping the last reference.
    g_main_context_push_thread_default(m_context);
    auto [tx, rx] = channel::unbounded<TrayCommand>();
    m_sender.emplace(std::move(tx));
    // Both callbacks run while the test's thread iterates m_context, so m_commands and m_closed
    // need no lock. The second one runs when the last sender is gone, which lets tests see that
    // the tray thread has released its copy.
    std::move(rx).listen(
        m_context,
        [this](TrayCommand c) {
          m_commands.push_back(c);
          return channel::Flow::Continue;
        },
        [this] { m_closed = true; });
    m_options.bus_address = m_bus->address();
    // This file does not exist, so the item takes a well-known name. The Flatpak test puts a real
    // file here.
    m_options.flatpak_info = m_dir / "no-flatpak-info";
  }
  ~TrayTest() override {
    // The item ends first, then the fixture's sender goes. The loop then runs what is still
    // pending while the members used by the callbacks are alive.
    m_handle.reset();
    m_sender.reset();
    while (g_main_context_iteration(m_context, FALSE)) {
    }
    g_main_context_pop_thread_default(m_context);
    g_main_context_unref(m_context);
  }

  // The fixture keeps its own sender, so the channel stays open after the item has gone until
  // m_sender is reset too.
  std::optional<TrayHandle> spawn(TrayState state) {
    auto handle = TrayHandle::spawn(std::move(state), *m_sender, m_options);
    return handle;
  }

  // Starts the item and finds its name through the watcher.
  std::string start(TrayState state) {
    // Counted before the start, so the wait below is for one registration more than there were.
    // The newest one is then the item just started.
    std::size_t before = m_watcher->registrations().size();
    m_handle = spawn(std::move(state));
    EXPECT_TRUE(m_handle.has_value());
    EXPECT_TRUE(m_watcher->wait_for_registrations(before + 1));
    auto regs = m_watcher->registrations();
    return regs.empty() ? "" : regs.back().service;
  }

  // The commands that reached the GUI side so far.
  std::vector<TrayCommand> commands() {
    // FALSE means that the loop takes what is ready and does not block. The list is emptied on
    // return, so each call gives the commands received since the one before. A test that expects a
    // command from the tray thread at a later moment has to poll.
    while (g_main_context_iteration(m_context, FALSE)) {
    }
    return std::exchange(m_commands, {});
  }

  // Iterates without blocking so that the time limit is checked on each turn, with a short sleep
  // to spare the processor. False means that some sender was still alive after 20 seconds.
  bool wait_closed() {
    auto limit = std::chrono::steady_clock::now() + 20s;
    while (!m_closed && std::chrono::steady_clock::now() < limit) {
      g_main_context_iteration(m_context, FALSE);
      std::this_thread::sleep_for(1ms);
    }
    return m_closed;
  }

  // The fields come from one read of the item's properties, so they belong to the same moment. A
  // failed read adds a test failure and gives an empty result with a null "all", which callers
  // must not look properties up in.
  Seen seen(const std::string& item) {
    Seen s;
    std::string error;
    GVariant* all = m_host->get_all(item, &error);
    EXPECT_NE(all, nullptr) << error;
    if (all == nullptr) return s;
    s.status = test::string_property(all, "Status");
    s.icon_name = test::string_property(all, "IconName");
    GVariant* pixmaps = g_variant_lookup_value(all, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
    if (pixmaps != nullptr) {
      s.pixmaps = read_pixmaps(pixmaps);
      g_variant_unref(pixmaps);
    }
    GVariant* tip = g_variant_lookup_value(all, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"));
    if (tip != nullptr) {
      const gchar* icon = nullptr;
      GVariant* tip_pixmaps = nullptr;
      const gchar* title = nullptr;
      const gchar* description = nullptr;
      // The "&s" strings point into the tooltip variant and are copied before it is released. The
      // "@" part is a new reference that needs its own release.
      g_variant_get(tip, "(&s@a(iiay)&s&s)", &icon, &tip_pixmaps, &title, &description);
      s.tip_icon = icon;
      s.tip_pixmaps = g_variant_n_children(tip_pixmaps);
      s.tip_title = title;
      s.tip_description = description;
      g_variant_unref(tip_pixmaps);
      g_variant_unref(tip);
    }
    s.all = all;
    // Takes over the reference from get_all(), so tests can use Seen::all without freeing it.
    m_keep.emplace_back(all, g_variant_unref);
    return s;
  }

  // The menu as "label" lines, indented by depth, "—" for separators and "(off)" for disabled entries.
  std::vector<std::string> menu_lines(const std::string& item) {
    std::vector<std::string> out;
    for (const auto& e : m_host->menu(item)) {
      // Two spaces for each level: "1 heure", at depth 1 in the pause submenu, gives "  1 heure".
      std::string line(static_cast<std::size_t>(e.depth) * 2, ' ');
      line += e.type == "separator" ? "—" : e.label;
      if (!e.enabled) line += " (off)";
      out.push_back(line);
    }
    return out;
  }

  // Searches the menu as the host sees it now, so the label must be given with its underscores
  // doubled and the entry must be shown at this moment. Tests that click on a vanished entry ask
  // for its id beforehand. Without a match the test fails and -1 is returned.
  std::int32_t id_of(const std::string& item, const std::string& label) {
    for (const auto& e : m_host->menu(item)) {
      if (e.label == label) return e.id;
    }
    ADD_FAILURE() << "no entry " << label;
    return -1;
  }

  test::TempDir m_dir;
  std::unique_ptr<test::PrivateBus> m_bus = std::make_unique<test::PrivateBus>();
  // The watcher and the host are built with the address of the bus, so they are declared after it.
  // Destruction runs the other way round, and they go before the bus does.
  std::unique_ptr<test::FakeWatcher> m_watcher = std::make_unique<test::FakeWatcher>(m_bus->address());
  std::unique_ptr<test::TrayHost> m_host = std::make_unique<test::TrayHost>(m_bus->address());
  GMainContext* m_context;
  std::optional<CommandSender> m_sender;
  std::vector<TrayCommand> m_commands;
  bool m_closed = false;
  SpawnOptions m_options;
  std::optional<TrayHandle> m_handle;
  std::vector<std::unique_ptr<GVariant, void (*)(GVariant*)>> m_keep;
};

TEST_F(TrayTest, AHostSeesTheItemWithItsPropertiesAndMenu) {
  // The state is a headline, its detail lines and a level. Level 1 is the one that gives
  // "NeedsAttention" and the attention icon below.
  std::string item = start({"À régler : 1", {"2 envois en cours", "1 message non lu"}, 1});
  auto regs = m_watcher->registrations();
  ASSERT_EQ(regs.size(), 1u);
  // The name is the prefix, the process id, a dash and a number. A result of 0 from rfind with
  // position 0 means that the name starts with the given text.
  EXPECT_EQ(item.rfind(kNamePrefix + std::to_string(getpid()) + "-", 0), 0u) << item;
  // The sender is the connection's unique name on the bus, which differs from the name the item
  // asked for.
  EXPECT_NE(regs[0].sender, item) << "the item registers its well-known name";

  Seen s = seen(item);
  EXPECT_EQ(test::string_property(s.all, "Id"), "quelt-desktop");
  EXPECT_EQ(test::string_property(s.all, "Title"), "Quelt Desktop");
  EXPECT_EQ(test::string_property(s.all, "Category"), "ApplicationStatus");
  EXPECT_EQ(s.status, "NeedsAttention");
  EXPECT_EQ(s.icon_name, "fr.queltapp.Desktop-attention-symbolic");
  EXPECT_EQ(test::int_property(s.all, "WindowId"), 0);
  EXPECT_EQ(test::string_property(s.all, "IconThemePath"), "");
  EXPECT_EQ(test::string_property(s.all, "OverlayIconName"), "");
  EXPECT_EQ(test::string_property(s.all, "AttentionIconName"), "");
  const gchar* menu_path = nullptr;
  ASSERT_TRUE(g_variant_lookup(s.all, "Menu", "&o", &menu_path));
  EXPECT_STREQ(menu_path, "/MenuBar");
  gboolean is_menu = TRUE;
  ASSERT_TRUE(g_variant_lookup(s.all, "ItemIsMenu", "b", &is_menu));
  EXPECT_FALSE(is_menu);
  EXPECT_TRUE(same(s.pixmaps, icons::tray_pixmaps(1, false)));
  EXPECT_EQ(s.tip_icon, "");
  EXPECT_EQ(s.tip_pixmaps, 0u);
  EXPECT_EQ(s.tip_title, "Quelt Desktop · À régler : 1");
  EXPECT_EQ(s.tip_description, "2 envois en cours\n1 message non lu");

  std::vector<std::string> expected{
      "À régler : 1 (off)",
      "2 envois en cours (off)",
      "1 message non lu (off)",
      "—",
      "Ouvrir Quelt Desktop",
      "Synchroniser maintenant (off)",  // nobody signed in yet
      "Mettre les notifications en pause",
      "  1 heure",
      "  Jusqu'à demain matin",
      "  Jusqu'à ce que je les réactive",
      "—",
      "Quitter",
  };
  EXPECT_EQ(menu_lines(item), expected);
  for (const auto& e : m_host->menu(item)) {
    // Three entries carry an icon and the others must report an empty name. The pause entry is
    // also the one that opens a submenu.
    std::string icon = e.label == "Synchroniser maintenant"             ? "view-refresh-symbolic"
                       : e.label == "Mettre les notifications en pause" ? "notifications-disabled-symbolic"
                       : e.label == "Quitter"                           ? "application-exit-symbolic"
                                                                        : "";
    EXPECT_EQ(e.icon_name, icon) << e.label;
    EXPECT_EQ(e.submenu, e.label == "Mettre les notifications en pause") << e.label;
  }

  // A second item of the process takes the next number.
  auto second = spawn({"Non connecté", {}, 0});
  ASSERT_TRUE(second);
  ASSERT_TRUE(m_watcher->wait_for_registrations(2));
  std::string next = m_watcher->registrations()[1].service;
  // Takes the digits after the last dash: a name ending in "-812-3" gives 3. The numbers are
  // compared with each other because the count belongs to the process and need not start with this
  // item.
  auto number = [](const std::string& name) { return std::stoi(name.substr(name.rfind('-') + 1)); };
  EXPECT_EQ(number(next), number(item) + 1);
}

TEST_F(TrayTest, EveryEntrySendsItsCommandInOrderAndNothingElseDoes) {
  std::string item = start({"À jour", {}, 4});
  // The true marks the user as signed in, which enables "Synchroniser maintenant". Without this
  // call its click would send nothing.
  m_handle->update({"À jour", {}, 4}, true);
  m_handle->set_update("Redémarrer pour mettre à jour (2.4.0)");
  EXPECT_EQ(menu_lines(item).back(), "Quitter");
  const std::vector<std::string> clicks{"Ouvrir Quelt Desktop",
                                        "Synchroniser maintenant",
                                        "1 heure",
                                        "Jusqu'à demain matin",
                                        "Jusqu'à ce que je les réactive",
                                        "Redémarrer pour mettre à jour (2.4.0)",
                                        "Quitter"};
  for (const auto& label : clicks) EXPECT_EQ(m_host->click(item, id_of(item, label)), "") << label;
  // Activating the icon itself sends the same command as "Ouvrir Quelt Desktop", which accounts
  // for the second Open in the expected list.
  EXPECT_EQ(m_host->activate(item), "");
  // Comes after the clicks on the pause choices, because pausing takes their submenu out of the
  // menu.
  m_handle->set_pause("Reprendre les notifications (jusqu'à 15:00)");
  EXPECT_EQ(m_host->click(item, id_of(item, "Reprendre les notifications (jusqu'à 15:00)")), "");
  using C = TrayCommand;
  std::vector<TrayCommand> expected{C{C::Open{}},
                                    C{C::SyncNow{}},
                                    C{C::Pause{PauseChoice::OneHour}},
                                    C{C::Pause{PauseChoice::UntilMorning}},
                                    C{C::Pause{PauseChoice::UntilResumed}},
                                    C{C::RestartToUpdate{}},
                                    C{C::Quit{}},
                                    C{C::Open{}},
                                    C{C::Resume{}}};
  // Seven menu clicks, one activation and one resume must give exactly nine commands in that
  // order. Reading them also empties the list, so the checks below start from nothing.
  EXPECT_EQ(commands(), expected);

  // Entries that send nothing: the state lines, separators, the submenu itself, an unknown id, an
  // entry no longer shown (the pause choices while paused, the update once installed), the sync entry
  // while signed out, and events other than a click.
  m_handle->set_pause(std::nullopt);
  // The ids of the three passing entries are read while each one is shown: this one before
  // pausing, the update entry before it is removed, the resume entry while paused.
  std::int32_t hour_id = id_of(item, "1 heure");
  m_handle->set_update("Redémarrer pour mettre à jour (2.4.1)");
  std::int32_t update_id = id_of(item, "Redémarrer pour mettre à jour (2.4.1)");
  m_handle->set_update(std::nullopt);
  m_handle->set_pause("Reprendre les notifications");
  std::int32_t resume_id = id_of(item, "Reprendre les notifications");
  // Signing out disables the sync entry but leaves it in the menu, so the loop below clicks it in
  // its disabled state.
  m_handle->update({"Non connecté", {}, 0}, false);
  for (const auto& e : m_host->menu(item)) {
    // These three entries are live in the current state and would send a command, so they are left
    // out of the clicks.
    if (e.label != "Ouvrir Quelt Desktop" && e.label != "Quitter" &&
        e.label != "Reprendre les notifications") {
      EXPECT_EQ(m_host->click(item, e.id), "") << e.label;
    }
  }
  m_handle->set_pause(std::nullopt);
  // The empty answer means that the call itself succeeded: a host clicking on an entry that has
  // just vanished gets no error, and no command follows.
  for (std::int32_t gone : {resume_id, update_id, 999, -4}) EXPECT_EQ(m_host->click(item, gone), "") << gone;
  m_handle->set_pause("Reprendre les notifications");
  EXPECT_EQ(m_host->click(item, hour_id), "");
  // The arguments have the right types and the entry is live, so the event's name alone is what
  // keeps Quit from being sent.
  EXPECT_EQ(m_host->event(
                item, g_variant_new("(isvu)", id_of(item, "Quitter"), "hovered", g_variant_new_int32(0), 0u)),
            "");
  EXPECT_EQ(commands(), std::vector<TrayCommand>{});

  // A malformed payload is refused by the bus layer and changes nothing.
  std::string refused = m_host->event(item, g_variant_new("(is)", id_of(item, "Quitter"), "clicked"));
  // The payload lacks the last two arguments. It names a live entry and a real click, so a handler
  // that ran in spite of that would have sent Quit.
  EXPECT_NE(refused, "");
  EXPECT_EQ(commands(), std::vector<TrayCommand>{});
}

TEST_F(TrayTest, TheEdgesOfWhatTheItemShows) {
  // In this menu protocol a single underscore marks an access key and a double one stands for the
  // character itself. "Hors_ligne _x_" therefore has to travel as "Hors__ligne __x__" in the menu,
  // while the tooltip has no such rule.
  std::string item = start({"Hors_ligne _x_", {}, 2});
  // Underscores doubled in the menu, unchanged in the tooltip; no details: headline then separator.
  auto lines = menu_lines(item);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Hors__ligne __x__ (off)");
  EXPECT_EQ(lines[1], "—");
  Seen s = seen(item);
  EXPECT_EQ(s.tip_title, "Quelt Desktop · Hors_ligne _x_");
  EXPECT_EQ(s.tip_description, "");

  // Paused: the resume entry replaces the submenu, and the pixmaps carry the badge.
  m_handle->set_pause("Reprendre les notifications (mon_label)");
  std::vector<std::string> paused{"Hors__ligne __x__ (off)",
                                  "—",
                                  "Ouvrir Quelt Desktop",
                                  "Synchroniser maintenant (off)",
                                  "Reprendre les notifications (mon__label)",
                                  "—",
                                  "Quitter"};
  EXPECT_EQ(menu_lines(item), paused);
  for (const auto& e : m_host->menu(item)) {
    if (e.label.starts_with("Reprendre")) {
      EXPECT_EQ(e.icon_name, "notifications-disabled-symbolic");
    }
  }
  // The level is still the 2 given at the start: pausing changes the badge and leaves the level
  // alone.
  EXPECT_TRUE(same(seen(item).pixmaps, icons::tray_pixmaps(2, true)));
  // A level change while paused keeps the badge.
  m_handle->update({"Synchronisation…", {"1 envoi en cours"}, 3}, true);
  // update() says nothing about the pause, so the item has to remember it between publications.
  // The same level without the badge appears once the pause is lifted below.
  EXPECT_TRUE(same(seen(item).pixmaps, icons::tray_pixmaps(3, true)));
  m_handle->set_pause(std::nullopt);
  EXPECT_TRUE(same(seen(item).pixmaps, icons::tray_pixmaps(3, false)));
  lines = menu_lines(item);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Mettre les notifications en pause"), lines.end());

  // The update entry sits between the second separator and "Quitter", with its icon.
  m_handle->set_update("Redémarrer pour mettre à jour (2_5)");
  lines = menu_lines(item);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "—");
  EXPECT_EQ(lines[lines.size() - 2], "Redémarrer pour mettre à jour (2__5)");
  // menu() and menu_lines() list the entries in the same order, so the index of the line also
  // finds the entry, just before "Quitter".
  EXPECT_EQ(m_host->menu(item)[lines.size() - 2].icon_name, "software-update-available-symbolic");

  // Status and icon name by level.
  struct Case {
    int level;
    const char* status;
    const char* icon;
  };
  const Case cases[] = {{0, "Active", "fr.queltapp.Desktop-signed-out-symbolic"},
                        {1, "NeedsAttention", "fr.queltapp.Desktop-attention-symbolic"},
                        {2, "Active", "fr.queltapp.Desktop-offline-symbolic"},
                        {3, "Active", "fr.queltapp.Desktop-syncing-symbolic"},
                        {4, "Active", "fr.queltapp.Desktop-symbolic"}};
  // One item steps through the levels. The pause was lifted above, so the pixmaps are expected
  // without the badge.
  for (const auto& c : cases) {
    m_handle->update({"État", {}, c.level}, true);
    Seen at = seen(item);
    EXPECT_EQ(at.status, c.status) << c.level;
    EXPECT_EQ(at.icon_name, c.icon) << c.level;
    EXPECT_TRUE(same(at.pixmaps, icons::tray_pixmaps(c.level, false))) << c.level;
  }
}

TEST_F(TrayTest, EachPublicationAnnouncesWhatChangedAndTextOnlyUpdatesKeepThePixmaps) {
  std::string item = start({"À jour", {}, 4});
  std::uint32_t revision = 0;
  // Also fetches the layout's revision number, to compare with the one after the update.
  m_host->menu(item, &revision);
  auto before = seen(item).pixmaps;

  m_handle->update({"Synchronisation…", {"1 envoi en cours"}, 3}, true);
  ASSERT_TRUE(m_host->wait_for_signal("LayoutUpdated"));
  auto sigs = m_host->signals();
  // Each publication ends with LayoutUpdated, so once that has arrived the list is complete.
  // NewStatus is absent because levels 4 and 3 are both "Active".
  EXPECT_EQ(sigs, (std::vector<std::string>{"NewIcon", "NewToolTip", "LayoutUpdated"}));
  std::uint32_t after = 0;
  m_host->menu(item, &after);
  // The revision has to grow with a new layout, since that is how a host knows that the menu it
  // holds is out of date.
  EXPECT_GT(after, revision);

  // Only the headline changes: the pixmaps are the very same, and no NewIcon precedes the marker.
  auto drawn = seen(item).pixmaps;
  // Cleared so that the count of six covers the next two updates: two signals for the change of
  // headline, then four for the step from level 3 to 1, which alters the icon and the status as
  // well.
  m_host->clear_signals();
  m_handle->update({"Synchronisation… (2)", {"1 envoi en cours"}, 3}, true);
  m_handle->update({"À régler : 1", {}, 1}, true);
  ASSERT_TRUE(m_host->wait_for_signals(6));
  sigs = m_host->signals();
  EXPECT_EQ(sigs, (std::vector<std::string>{"NewToolTip", "LayoutUpdated", "NewIcon", "NewStatus",
                                            "NewToolTip", "LayoutUpdated"}));
  m_handle->update({"À régler : 1", {"un détail"}, 1}, true);
  // The pixmaps of level 4 and level 3 differ, which shows that the comparison can tell two levels
  // apart.
  EXPECT_FALSE(same(before, drawn));
  m_host->clear_signals();
  m_handle->update({"À régler : 2", {}, 1}, true);
  m_handle->set_update("Redémarrer pour mettre à jour (3.0)");
  ASSERT_TRUE(m_host->wait_for_signal("LayoutUpdated"));
  // A new headline and an update entry leave the level at 1, so the pixmaps stay those of that
  // level.
  EXPECT_TRUE(same(seen(item).pixmaps, icons::tray_pixmaps(1, false)));
}

TEST_F(TrayTest, UnderFlatpakTheItemGoesByItsUniqueName) {
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the item starts. The options must also be changed before start(), which passes them on.
  std::ofstream(m_dir / "flatpak-info") << "[Application]\nname=fr.queltapp.Desktop\n";
  m_options.flatpak_info = m_dir / "flatpak-info";
  std::string item = start({"Non connecté", {}, 0});
  auto regs = m_watcher->registrations();
  ASSERT_EQ(regs.size(), 1u);
  // The registered service is the connection's unique name, which the bus assigns and which begins
  // with a colon.
  EXPECT_EQ(item, regs[0].sender);
  EXPECT_EQ(item.rfind(":", 0), 0u) << item;
  // The registration shows what the watcher was told. The bus's own list also shows that no name
  // with the prefix was taken on the side.
  GVariant* names = g_dbus_connection_call_sync(
      m_bus->connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ListNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(names, nullptr);
  GVariantIter* iter = nullptr;
  g_variant_get(names, "(as)", &iter);
  const gchar* name = nullptr;
  // "&s" lends the string without a copy, so the loop has nothing to free.
  while (g_variant_iter_next(iter, "&s", &name))
    EXPECT_NE(std::string(name).rfind(kNamePrefix, 0), 0u) << name;
  g_variant_iter_free(iter);
  g_variant_unref(names);
  EXPECT_EQ(seen(item).tip_title, "Quelt Desktop · Non connecté");
}

TEST_F(TrayTest, WithoutAWatcherTheItemStartsAndRegistersWhenOneAppears) {
  m_watcher.reset();
  // With false the wait is for the name to leave the bus. Without it the item could still find the
  // old watcher and register there.
  ASSERT_TRUE(m_bus->wait_for_name("org.kde.StatusNotifierWatcher", false));
  test::LogCapture log;
  m_handle = spawn({"Non connecté", {}, 0});
  ASSERT_TRUE(m_handle.has_value());
  // A missing watcher is not a failed start: the handle is given and nothing is logged.
  EXPECT_TRUE(log.lines().empty());
  // Published before any watcher exists. The tooltip read later must show this state and not the
  // one from the start.
  m_handle->update({"À jour", {}, 4}, true);
  m_watcher = std::make_unique<test::FakeWatcher>(m_bus->address());
  ASSERT_TRUE(m_watcher->wait_for_registrations(1));
  std::string item = m_watcher->registrations()[0].service;
  EXPECT_EQ(item.rfind(kNamePrefix, 0), 0u);
  EXPECT_EQ(seen(item).tip_title, "Quelt Desktop · À jour");
  // A panel that restarts gets the item again.
  m_watcher.reset();
  ASSERT_TRUE(m_bus->wait_for_name("org.kde.StatusNotifierWatcher", false));
  m_watcher = std::make_unique<test::FakeWatcher>(m_bus->address());
  ASSERT_TRUE(m_watcher->wait_for_registrations(1));
  // The new watcher gets the same name, so the item that was already running has registered again.
  EXPECT_EQ(m_watcher->registrations()[0].service, item);
}

// A refusal that comes after the start reaches the shell over the command channel: it must know
// that no panel shows the item.
TEST_F(TrayTest, AWatcherThatComesLaterAndRefusesTheItemIsReported) {
  m_watcher.reset();
  ASSERT_TRUE(m_bus->wait_for_name("org.kde.StatusNotifierWatcher", false));
  m_handle = spawn({"Non connecté", {}, 0});
  ASSERT_TRUE(m_handle.has_value());
  // The capture starts after the spawn, so the one line expected below belongs to the late
  // refusal.
  test::LogCapture log;
  m_watcher = std::make_unique<test::FakeWatcher>(m_bus->address(), test::WatcherOptions{.refuse = true});
  ASSERT_TRUE(m_watcher->wait_for_registrations(1));
  std::vector<TrayCommand> got;
  const auto limit = std::chrono::steady_clock::now() + 20s;
  // The refusal comes from the tray thread at a moment the test can't know, so it polls. The loop
  // ends with the first batch that is not empty, which must hold the single Refused command.
  while (got.empty() && std::chrono::steady_clock::now() < limit) {
    got = commands();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(got, std::vector{TrayCommand{TrayCommand::Refused{}}});
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("tray: the StatusNotifierWatcher refused the item (", 0), 0u) << lines[0];
}

TEST_F(TrayTest, ARefusalOrNoAnswerOrNoBusGivesNoHandleAndAWarning) {
  struct Case {
    const char* what;
    test::WatcherOptions watcher;
    bool reachable;
    const char* text;
  };
  // The cases are a watcher that answers with an error, one that gives no answer, and a bus
  // address with nothing behind it. "imeout" leaves out the first letter so that it matches with
  // or without a capital.
  const Case cases[] = {
      {"refused", {.refuse = true}, true, "org.freedesktop.DBus.Error.Failed: no more items here"},
      {"no answer", {.silent = true}, true, "imeout"},
      {"no bus", {}, false, ""},
  };
  for (const auto& c : cases) {
    m_watcher.reset();
    ASSERT_TRUE(m_bus->wait_for_name("org.kde.StatusNotifierWatcher", false));
    m_watcher = std::make_unique<test::FakeWatcher>(m_bus->address(), c.watcher);
    // A copy, so the short timeout and the unreachable address don't carry over to the fixture's
    // own options.
    SpawnOptions options = m_options;
    // The silent watcher would otherwise hold the start for the default time.
    options.register_timeout_ms = 300;
    if (!c.reachable) options.bus_address = "unix:path=" + (m_dir / "no-bus").string();
    test::LogCapture log;
    auto handle = TrayHandle::spawn({"Non connecté", {}, 0}, *m_sender, options);
    EXPECT_FALSE(handle.has_value()) << c.what;
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0].rfind("tray: no StatusNotifierItem (", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.text), std::string::npos) << lines[0];
    if (c.reachable) {
      // The name it took is given back.
      ASSERT_TRUE(m_watcher->wait_for_registrations(1));
      // The fake watcher records a registration even when it refuses or stays silent, which is how
      // the test knows the name to wait for.
      EXPECT_TRUE(m_bus->wait_for_name(m_watcher->registrations()[0].service, false));
    }
  }
  // The failed items hold no sender: the pump's channel closes once the shell lets go of its own.
  m_sender.reset();
  // A failed start that had kept a copy of the sender would hold the channel open and make this
  // time out.
  EXPECT_TRUE(wait_closed());
}

TEST_F(TrayTest, AfterShutdownTheItemLeavesAndPublishingReturnsAtOnce) {
  std::string item = start({"À jour", {}, 4});
  m_handle->shutdown();
  // The item's name has to leave the bus, which is how a panel learns that it is gone.
  EXPECT_TRUE(m_bus->wait_for_name(item, false));
  // The handle still exists, but no item is left to publish to. These calls and the second
  // shutdown must return without waiting for an answer.
  m_handle->update({"Hors ligne", {}, 2}, true);
  m_handle->set_pause("Reprendre les notifications");
  m_handle->set_update("Redémarrer pour mettre à jour (2.4.0)");
  m_handle->shutdown();
  // The handle is still alive here, so the channel can close only if the shutdown itself released
  // the thread's sender.
  m_sender.reset();
  EXPECT_TRUE(wait_closed()) << "the tray thread let go of its sender";
}

TEST_F(TrayTest, WhenTheBusGoesTheThreadEndsAndPublishingReturnsAtOnce) {
  start({"À jour", {}, 4});
  // The two peers are connected to the bus and go before it. The item is the one left to notice
  // that the connection is lost.
  m_host.reset();
  m_watcher.reset();
  m_bus.reset();
  m_sender.reset();
  // Nobody has called shutdown(), so the thread must have ended by itself and dropped its sender.
  EXPECT_TRUE(wait_closed()) << "the tray thread ended";
  // The handle doesn't know beforehand that its thread has ended, and publishing through it must
  // still return.
  m_handle->update({"Hors ligne", {}, 2}, true);
  m_handle->set_pause(std::nullopt);
}

}  // namespace
}  // namespace quelt::platform::tray
