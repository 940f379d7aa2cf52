/*
 * Shows a StatusNotifierItem and its menu on D-Bus and keeps both current. TrayHandle::spawn
 * builds the item and has a Service connect and register on the calling thread, then gives that
 * Service a thread that runs its GLib context. An update changes the item under item_mutex, then
 * publishes: the tray thread takes the change, lets the caller go on and signals the host, which
 * reads the new values back. Clicks go the other way, from a bus call through the item to its
 * command sender. Once the loop quits, the tray thread closes the bus and answers what is still
 * queued.
 */
#include "platform/tray.hpp"

#include <gio/gio.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace quelt::platform::tray {

using model::status::TrayState;

namespace {

// The watcher is given a bus name without a path, so hosts look for the item at this conventional
// path; another one would leave it unfound.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Free to choose, since hosts learn it from the item's "Menu" property.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks incoming calls and property reads against this text before the callbacks see them,
// so the handlers can unpack arguments without testing their types. A property added here also
// needs its branch in item_property or menu_property, a method its branch in item_call or
// menu_call.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

// Menu entry ids: fixed per entry, so that a click the host sends for an entry that has since gone
// cannot land on whatever took its place.
enum EntryId : std::int32_t {
  // The invisible top of the tree. It is not in the list that QueltTray::menu returns, so
  // menu_call builds it separately and tests for it before searching.
  kRoot = 0,
  kHeadline = 1,
  kFirstSeparator = 2,
  kOpen = 3,
  kSyncNow = 4,
  // The submenu that holds the three choices below; kResume takes its place while a resume label
  // is set.
  kPauseMenu = 5,
  kPauseHour = 6,
  kPauseMorning = 7,
  kPauseResumed = 8,
  kResume = 9,
  kSecondSeparator = 10,
  kUpdate = 11,
  kQuit = 12,
  // Detail lines count up from here: three of them get 100, 101 and 102. Fixed ids must stay below
  // 100 to keep clear of them.
  kFirstDetail = 100,
};

// Doubles underscores, because dbusmenu reads a single one as the mark of an access key: "my_file"
// becomes "my__file" and shows as "my_file". Text that comes from the state or from a caller needs
// this; the fixed labels without an underscore do not.
std::string menu_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '_') out.push_back('_');
  }
  return out;
}

// Without a command the entry can be shown but not acted on: QueltTray::clicked turns it away even
// when it is enabled.
MenuEntry entry(std::int32_t id, std::string label, std::string icon_name = {}, bool enabled = true,
                std::optional<TrayCommand> command = std::nullopt) {
  MenuEntry e;
  e.id = id;
  e.label = std::move(label);
  e.icon_name = std::move(icon_name);
  e.enabled = enabled;
  e.command = std::move(command);
  return e;
}

MenuEntry separator(std::int32_t id) {
  MenuEntry e;
  e.id = id;
  e.kind = MenuEntry::Kind::Separator;
  return e;
}

// Searches depth first, so entries inside the pause submenu are found too. The result points into
// `entries`, which must outlive it and stay unchanged; null when no entry has the id.
const MenuEntry* find_entry(const std::vector<MenuEntry>& entries, std::int32_t id) {
  for (const auto& e : entries) {
    if (e.id == id) return &e;
    if (auto* inner = find_entry(e.children, id)) return inner;
  }
  return nullptr;
}

// For an error sent by the other side, gives its D-Bus name and then the message, with GDBus's own
// prefix taken off so that the name does not appear twice. The caller still frees the error.
std::string error_text(GError* error) {
  if (g_dbus_error_is_remote_error(error)) {
    gchar* name = g_dbus_error_get_remote_error(error);
    g_dbus_error_strip_remote_error(error);
    std::string text = std::string(name) + ": " + error->message;
    g_free(name);
    return text;
  }
  return error->message != nullptr ? error->message : "";
}

// Tells "nobody owns that name" from other failures. Local errors, such as a timeout, are not
// remote ones and give false.
bool is_absent_service(GError* error) {
  if (!g_dbus_error_is_remote_error(error)) return false;
  gchar* name = g_dbus_error_get_remote_error(error);
  std::string_view n(name);
  bool absent =
      n == "org.freedesktop.DBus.Error.ServiceUnknown" || n == "org.freedesktop.DBus.Error.NameHasNoOwner";
  g_free(name);
  return absent;
}

// Packs pictures as width, height and bytes. The result is floating, so the message or builder it
// is put into takes ownership; an empty list gives a valid empty array.
GVariant* pixmaps_variant(const std::vector<icons::Pixmap>& pixmaps) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& p : pixmaps) {
    // The last argument is the size of one element, so the length counts bytes, not pixels.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.bytes.data(), p.bytes.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", p.width, p.height, bytes);
  }
  return g_variant_builder_end(&builder);
}

// An empty list of names asks for all properties, as dbusmenu has it; otherwise the name must be
// listed.
bool wanted(GVariant* names, const char* name) {
  if (g_variant_n_children(names) == 0) return true;
  GVariantIter iter;
  const gchar* n = nullptr;
  g_variant_iter_init(&iter, names);
  while (g_variant_iter_next(&iter, "&s", &n)) {
    if (g_strcmp0(n, name) == 0) return true;
  }
  return false;
}

// The entry's properties; defaults (visible, enabled, normal disposition) are left out.
GVariant* entry_properties(const MenuEntry& e, GVariant* names) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  // The builder takes over the floating value. A value nobody asked for has no owner yet, so it is
  // sunk and released here, or it would leak.
  auto add = [&](const char* name, GVariant* value) {
    if (wanted(names, name)) {
      g_variant_builder_add(&builder, "{sv}", name, value);
    } else {
      g_variant_unref(g_variant_ref_sink(value));
    }
  };
  // A separator has nothing but its type: label, icon and state are not looked at.
  if (e.kind == MenuEntry::Kind::Separator) {
    add("type", g_variant_new_string("separator"));
    return g_variant_builder_end(&builder);
  }
  // The root says it has a submenu even without children, since hosts take the whole menu from it;
  // it has no label of its own.
  if (e.id == kRoot || !e.children.empty()) add("children-display", g_variant_new_string("submenu"));
  if (e.id != kRoot) add("label", g_variant_new_string(e.label.c_str()));
  if (!e.icon_name.empty()) add("icon-name", g_variant_new_string(e.icon_name.c_str()));
  if (!e.enabled) add("enabled", g_variant_new_boolean(FALSE));
  return g_variant_builder_end(&builder);
}

// Builds the (id, properties, children) tuple recursively. A negative depth takes the whole tree,
// 0 the entry alone. With depth 1 from the root, the pause entry is listed but is itself visited
// with depth 0, so its three choices are left out.
GVariant* layout_variant(const MenuEntry& e, int depth, GVariant* names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (depth != 0) {
    for (const auto& child : e.children) {
      g_variant_builder_add(&children, "v", layout_variant(child, depth < 0 ? -1 : depth - 1, names));
    }
  }
  return g_variant_new("(i@a{sv}@av)", e.id, entry_properties(e, names), g_variant_builder_end(&children));
}

// Flatpak puts this file in every sandbox; it counts once its metadata can be read.
bool under_flatpak(const std::filesystem::path& info) {
  struct stat st {};
  // Any failure of stat counts as being outside Flatpak, and start then asks the bus for a name.
  return ::stat(info.c_str(), &st) == 0;
}

}  // namespace

// Merges flags and clears none, so changes that pile up before the tray thread takes them are all
// announced.
Changes& Changes::operator|=(const Changes& other) {
  icon = icon || other.icon;
  status = status || other.status;
  tool_tip = tool_tip || other.tool_tip;
  menu = menu || other.menu;
  return *this;
}

// ---- The item -------------------------------------------------------------------------------------

QueltTray::QueltTray(TrayState state, std::vector<icons::Pixmap> icons, CommandSender commands)
    : m_state(std::move(state)), m_icons(std::move(icons)), m_commands(std::move(commands)) {}

std::string QueltTray::id() const {
  return "quelt-desktop";
}

std::string QueltTray::title() const {
  return "Quelt Desktop";
}

// Level 1 is the one that asks for attention; the other levels, signed out and offline included,
// stay "Active".
std::string QueltTray::status() const {
  return m_state.level == 1 ? "NeedsAttention" : "Active";
}

// Levels 0 to 3 have an icon each, and any other value falls back to the plain one. Since the name
// depends on the level alone, update reports an icon change whenever the level moves.
std::string QueltTray::icon_name() const {
  switch (m_state.level) {
    case 0:
      return "fr.queltapp.Desktop-signed-out-symbolic";
    case 1:
      return "fr.queltapp.Desktop-attention-symbolic";
    case 2:
      return "fr.queltapp.Desktop-offline-symbolic";
    case 3:
      return "fr.queltapp.Desktop-syncing-symbolic";
    default:
      return "fr.queltapp.Desktop-symbolic";
  }
}

// Joins the details with line breaks between them and none at the end: "a" and "b" give two lines,
// no details an empty description.
ToolTip QueltTray::tool_tip() const {
  ToolTip tip;
  tip.title = "Quelt Desktop · " + m_state.headline;
  for (std::size_t i = 0; i < m_state.details.size(); ++i) {
    if (i > 0) tip.description += "\n";
    tip.description += m_state.details[i];
  }
  return tip;
}

// Builds the menu afresh from the current state at each call, in display order. Ids do not follow
// the position, so two calls give the same entry the same id even when others have come or gone
// between them. Callers on the tray thread hold item_mutex.
std::vector<MenuEntry> QueltTray::menu() const {
  using Choice = pause::PauseChoice;
  std::vector<MenuEntry> out;
  // The headline and the details are there to be read: disabled and without a command, a click on
  // them does nothing.
  out.push_back(entry(kHeadline, menu_label(m_state.headline), {}, false));
  for (std::size_t i = 0; i < m_state.details.size(); ++i) {
    out.push_back(
        entry(kFirstDetail + static_cast<std::int32_t>(i), menu_label(m_state.details[i]), {}, false));
  }
  out.push_back(separator(kFirstSeparator));
  out.push_back(entry(kOpen, "Ouvrir Quelt Desktop", {}, true, TrayCommand{TrayCommand::Open{}}));
  // Greyed out while signed out, and clicked checks the same flag, so a host that sends the click
  // anyway starts no synchronisation.
  out.push_back(entry(kSyncNow, "Synchroniser maintenant", "view-refresh-symbolic", m_signed_in,
                      TrayCommand{TrayCommand::SyncNow{}}));
  // Either the way out of the pause or the ways into it, never both. The ids differ, so a late
  // click on a pause choice finds no entry once the menu offers to resume.
  if (m_resume_label) {
    out.push_back(entry(kResume, menu_label(*m_resume_label), "notifications-disabled-symbolic", true,
                        TrayCommand{TrayCommand::Resume{}}));
  } else {
    // Carries no command itself: a click on this entry is ignored, and its children do the work.
    MenuEntry menu =
        entry(kPauseMenu, "Mettre les notifications en pause", "notifications-disabled-symbolic");
    menu.children.push_back(
        entry(kPauseHour, menu_label("1 heure"), {}, true, TrayCommand{TrayCommand::Pause{Choice::OneHour}}));
    menu.children.push_back(entry(kPauseMorning, menu_label("Jusqu'à demain matin"), {}, true,
                                  TrayCommand{TrayCommand::Pause{Choice::UntilMorning}}));
    menu.children.push_back(entry(kPauseResumed, menu_label("Jusqu'à ce que je les réactive"), {}, true,
                                  TrayCommand{TrayCommand::Pause{Choice::UntilResumed}}));
    out.push_back(std::move(menu));
  }
  out.push_back(separator(kSecondSeparator));
  // The entry is there just while an update label is set; the one below keeps its id either way.
  if (m_update_label) {
    out.push_back(entry(kUpdate, menu_label(*m_update_label), "software-update-available-symbolic", true,
                        TrayCommand{TrayCommand::RestartToUpdate{}}));
  }
  out.push_back(entry(kQuit, "Quitter", "application-exit-symbolic", true, TrayCommand{TrayCommand::Quit{}}));
  return out;
}

void QueltTray::activate() const {
  send(TrayCommand{TrayCommand::Open{}});
}

// Checks the click against the menu as it is now, not as the host last drew it. An id that has
// gone, a separator, a disabled entry or one without a command gives false and sends nothing.
bool QueltTray::clicked(std::int32_t id) const {
  auto entries = menu();
  const MenuEntry* e = find_entry(entries, id);
  if (e == nullptr || e->kind != MenuEntry::Kind::Standard || !e->enabled || !e->command) return false;
  send(*e->command);
  return true;
}

// Sent when a watcher that appeared after the start does not accept the item; a refusal during the
// start makes spawn fail instead.
void QueltTray::refused() const {
  send(TrayCommand{TrayCommand::Refused{}});
}

void QueltTray::send(TrayCommand command) const {
  // The pump may be gone; the command is then dropped without a word.
  if (m_commands) (void)m_commands->send(std::move(command));
}

// Takes the new state and reports what the host must read again. The comparisons come before the
// moves, as they need the old values. From level 2 to 3 the icon changes but the status does not;
// from 1 to 2 both do.
Changes QueltTray::update(TrayState state, bool signed_in, std::optional<std::vector<icons::Pixmap>> icons) {
  Changes changes;
  if (icons) {
    m_icons = std::move(*icons);
    changes.icon = true;
  }
  if (state.level != m_state.level) {
    changes.icon = true;  // the icon name follows the level
    // The status has two values, so it changes only when level 1 is entered or left.
    changes.status = (state.level == 1) != (m_state.level == 1);
  }
  // Both show the headline and the details, so they go out of date together.
  if (state.headline != m_state.headline || state.details != m_state.details) {
    changes.tool_tip = true;
    changes.menu = true;
  }
  // Being signed in shows in the menu alone, as the state of the synchronise entry.
  if (signed_in != m_signed_in) changes.menu = true;
  m_state = std::move(state);
  m_signed_in = signed_in;
  return changes;
}

// A label starts the pause or rewords it, nullopt ends it. New pictures count as an icon change
// even if the label stays the same.
Changes QueltTray::set_pause(std::optional<std::string> resume_label,
                             std::optional<std::vector<icons::Pixmap>> icons) {
  Changes changes;
  if (icons) {
    m_icons = std::move(*icons);
    changes.icon = true;
  }
  if (resume_label != m_resume_label) changes.menu = true;
  m_resume_label = std::move(resume_label);
  return changes;
}

// A label adds the restart entry, nullopt removes it; the icon and the tool tip are untouched.
Changes QueltTray::set_update(std::optional<std::string> update_label) {
  Changes changes;
  if (update_label != m_update_label) changes.menu = true;
  m_update_label = std::move(update_label);
  return changes;
}

// From here on send does nothing. The tray thread calls it last, because a late watcher reply may
// still have something to send.
void QueltTray::drop_commands() {
  m_commands.reset();
}

// ---- The tray service -----------------------------------------------------------------------------

class Service {
 public:
  explicit Service(QueltTray item) : m_item(std::move(item)) {}
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Connects, exports the item and its menu, takes the bus name and registers with the watcher, on
  // the calling thread. The error text on failure.
  std::optional<std::string> start(const SpawnOptions& options, unsigned number);
  // The tray thread's whole life.
  void serve();

  // The GUI thread's side: publishing waits for the acknowledgement unless the thread has ended.
  void publish(const Changes& changes);
  // Asks the loop to end and returns at once; the handle joins the thread afterwards.
  void stop();

  std::mutex item_mutex;  // guards m_item

  // Takes no lock itself. A change, or a read from the tray thread, needs item_mutex.
  QueltTray& item() { return m_item; }

  // Tray-thread callbacks.
  void item_call(const gchar* method, GDBusMethodInvocation* invocation);
  GVariant* item_property(const gchar* name);
  void menu_call(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation);
  GVariant* menu_property(const gchar* name);
  void watcher_appeared(const gchar* owner);
  void registered(GAsyncResult* result);
  void announce();
  // Meant for the tray thread, from inside the running loop; other threads go through stop.
  void quit() { g_main_loop_quit(m_loop); }

 private:
  std::optional<std::string> register_with_watcher(const SpawnOptions& options);
  void close_bus();

  QueltTray m_item;

  // Owned by the thread that runs the context: the caller of start, then the tray thread.
  GMainContext* m_context = nullptr;
  GMainLoop* m_loop = nullptr;
  GDBusConnection* m_connection = nullptr;
  // Kept so that close_bus can disconnect the handler before it closes the connection itself.
  gulong m_closed_handler = 0;
  // Zero means not registered, here and for the next two ids; close_bus relies on it.
  guint m_item_registration = 0;
  guint m_menu_registration = 0;
  guint m_watch = 0;
  // Shared by the asynchronous registrations, so that one cancel in close_bus ends them all.
  GCancellable* m_cancellable = nullptr;
  int m_calls_out = 0;            // registrations with a watcher that came later, still unanswered
  std::string m_bus_name;         // what the watcher is given
  std::string m_registered_with;  // the watcher's unique name, once registered with it
  std::uint32_t m_revision = 1;   // the menu layout's

  // Between the GUI thread and the tray thread.
  std::mutex m_sync;
  // Wakes publish for two reasons: its change was taken, or the tray thread has left its loop.
  std::condition_variable m_acked_cv;
  // True from a successful start until serve has closed the bus.
  bool m_running = false;
  // Never goes back to false: a stopped service is not started again.
  bool m_stop_requested = false;
  // The last ticket handed out by publish.
  std::uint64_t m_requested = 0;
  // The highest ticket whose change has been taken; it never passes m_requested.
  std::uint64_t m_acked = 0;
  // Changes published but not yet taken, merged into one.
  Changes m_pending;
};

namespace {

// GDBus wants plain functions, so these callbacks get the Service back from the user data given at
// registration and pass the call on. They run on the context that was the thread default at
// registration, thus on the tray thread.
void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                  GDBusMethodInvocation* invocation, gpointer data) {
  static_cast<Service*>(data)->item_call(method, invocation);
}

GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                           GError**, gpointer data) {
  return static_cast<Service*>(data)->item_property(name);
}

void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  static_cast<Service*>(data)->menu_call(method, parameters, invocation);
}

GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                           GError**, gpointer data) {
  return static_cast<Service*>(data)->menu_property(name);
}

// The null slot is the property setter: both interfaces declare read-only properties.
const GDBusInterfaceVTable kItemVTable{on_item_call, on_item_property, nullptr, {}};
const GDBusInterfaceVTable kMenuVTable{on_menu_call, on_menu_property, nullptr, {}};

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
  static_cast<Service*>(data)->watcher_appeared(owner);
}

void on_registered(GObject*, GAsyncResult* result, gpointer data) {
  static_cast<Service*>(data)->registered(result);
}

// A lost connection ends the loop, and with it the tray thread. Nothing here connects again; later
// updates still change the item, but publish returns at once.
void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
  static_cast<Service*>(data)->quit();
}

// Removes itself after one run, as each publish attaches a source of its own.
gboolean on_publish(gpointer data) {
  static_cast<Service*>(data)->announce();
  return G_SOURCE_REMOVE;
}

gboolean on_stop(gpointer data) {
  static_cast<Service*>(data)->quit();
  return G_SOURCE_REMOVE;
}

// Safe to call from another thread: attaching wakes the context if it sleeps. The default priority
// puts the source on a par with bus traffic, where an idle one would wait until that runs dry. The
// context keeps its own reference, so ours is dropped.
void attach_idle(GMainContext* context, GSourceFunc function, gpointer data) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, function, data, nullptr);
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace

// After serve the bus is already closed and close_bus does nothing; it matters for a service whose
// thread never ran. The context goes last, since the loop refers to it.
Service::~Service() {
  close_bus();
  if (m_loop != nullptr) g_main_loop_unref(m_loop);
  if (m_cancellable != nullptr) g_object_unref(m_cancellable);
  // Drops requests that came after the tray thread ended.
  if (m_context != nullptr) g_main_context_unref(m_context);
}

// Works in an order the host depends on: connect, export the two objects, settle the bus name,
// then tell the watcher. A host may ask for properties as soon as it hears of the item, and finds
// them exported; such calls wait in the context until serve runs it.
std::optional<std::string> Service::start(const SpawnOptions& options, unsigned number) {
  m_context = g_main_context_new();
  m_loop = g_main_loop_new(m_context, FALSE);
  m_cancellable = g_cancellable_new();
  // Everything GDBus attaches now (method calls, property reads, the name watch) runs on the tray
  // thread's context.
  g_main_context_push_thread_default(m_context);
  // Wrapped in a lambda so that the early returns all reach the one clean-up below. Nullopt means
  // success.
  auto failure = [&]() -> std::optional<std::string> {
    GError* error = nullptr;
    std::string address;
    // A given address replaces the search for the session bus.
    if (options.bus_address) {
      address = *options.bus_address;
    } else {
      gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (found == nullptr) {
        std::string text = error_text(error);
        g_error_free(error);
        return text;
      }
      address = found;
      g_free(found);
    }
    // A connection of the item's own, so that its traffic stays on the tray thread's context.
    m_connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (m_connection == nullptr) {
      std::string text = error_text(error);
      g_error_free(error);
      return text;
    }
    // Losing the bus must not end the whole program; on_closed ends just the tray thread.
    g_dbus_connection_set_exit_on_close(m_connection, FALSE);
    m_closed_handler = g_signal_connect(m_connection, "closed", G_CALLBACK(on_closed), this);

    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    m_item_registration = g_dbus_connection_register_object(
        m_connection, kItemPath, g_dbus_node_info_lookup_interface(node, kItemInterface), &kItemVTable, this,
        nullptr, &error);
    // If the item could not be exported the menu is not tried, so its id stays 0. The one test
    // below then covers both failures, and `error` still holds the first.
    if (m_item_registration != 0) {
      m_menu_registration = g_dbus_connection_register_object(
          m_connection, kMenuPath, g_dbus_node_info_lookup_interface(node, kMenuInterface), &kMenuVTable,
          this, nullptr, &error);
    }
    // The registrations hold their own references to the interfaces, so the parsed tree can go.
    g_dbus_node_info_unref(node);
    if (m_menu_registration == 0) {
      std::string text = error_text(error);
      g_error_free(error);
      return text;
    }

    if (!under_flatpak(options.flatpak_info)) {
      // The number keeps several items of one process apart: process 4321 asks for
      // "org.kde.StatusNotifierItem-4321-1" first, then for the same name ending in "-2".
      m_bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(number);
      GVariant* reply = g_dbus_connection_call_sync(
          m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", m_bus_name.c_str(), 4u /* do not queue */),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
      if (reply == nullptr) {
        std::string text = error_text(error);
        g_error_free(error);
        return text;
      }
      guint32 answer = 0;
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
      // 1 means the name is now ours, 4 that it already was. As queueing was declined, any other
      // answer means somebody else holds it.
      if (answer != 1 && answer != 4) return "the bus name " + m_bus_name + " is taken";
    } else {
      // Under Flatpak the sandbox only lets the item own names it declared: it goes by its unique name.
      m_bus_name = g_dbus_connection_get_unique_name(m_connection);
    }
    // Last, once the objects and the name that the watcher will pass on are in place.
    return register_with_watcher(options);
  }();
  // Undoes whatever was reached, then runs what GDBus queued for the release while this thread
  // still has the context. Neither loop nor thread starts after this.
  if (failure) {
    close_bus();
    while (g_main_context_iteration(m_context, FALSE)) {
    }
  }
  // Must happen on the thread that pushed it, and on failure too; serve pushes the context again
  // on its own thread.
  g_main_context_pop_thread_default(m_context);
  if (failure) return failure;
  // Needs no lock: the tray thread does not exist yet.
  m_running = true;
  return std::nullopt;
}

// Registers at once if a watcher is there and waits for its answer, so that a refusal makes the
// start fail. Having no watcher is not a failure: the item stays exported and the watch below
// registers it later.
std::optional<std::string> Service::register_with_watcher(const SpawnOptions& options) {
  GError* error = nullptr;
  GVariant* owner = g_dbus_connection_call_sync(
      m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (owner != nullptr) {
    const gchar* unique = nullptr;
    g_variant_get(owner, "(&s)", &unique);
    // Copied, because `unique` points into the reply released on the next line.
    std::string watcher = unique;
    g_variant_unref(owner);
    // Addressed to the unique name, so the process remembered in m_registered_with is the one that
    // answered, even if the well-known name changes hands meanwhile.
    GVariant* reply = g_dbus_connection_call_sync(
        m_connection, watcher.c_str(), kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
        g_variant_new("(s)", m_bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
        options.register_timeout_ms.value_or(-1), nullptr, &error);
    if (reply != nullptr) {
      g_variant_unref(reply);
      m_registered_with = watcher;
    } else if (!is_absent_service(error)) {
      std::string text = error_text(error);
      g_error_free(error);
      return text;
    } else {
      // The watcher left between the two calls, which is the same as finding none.
      g_clear_error(&error);
    }
  } else if (is_absent_service(error)) {
    // Nobody owns the name yet, as in a session whose panel starts later.
    g_clear_error(&error);
  } else {
    std::string text = error_text(error);
    g_error_free(error);
    return text;
  }
  // The watcher may come later, or come back after a restart of the panel: register each time.
  m_watch = g_bus_watch_name_on_connection(m_connection, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           on_watcher_appeared, nullptr, this, nullptr);
  return std::nullopt;
}

// Can be called repeatedly: the null connection marks the work as done. It runs on a failed start,
// at the end of the loop and from the destructor.
void Service::close_bus() {
  if (m_connection == nullptr) return;
  // Cancelled calls still get their callback, later and through the context; serve waits for them.
  g_cancellable_cancel(m_cancellable);
  if (m_watch != 0) g_bus_unwatch_name(m_watch);
  m_watch = 0;
  if (m_item_registration != 0) g_dbus_connection_unregister_object(m_connection, m_item_registration);
  if (m_menu_registration != 0) g_dbus_connection_unregister_object(m_connection, m_menu_registration);
  m_item_registration = m_menu_registration = 0;
  // Before the close, so that our own closing does not come back as a lost connection.
  g_signal_handler_disconnect(m_connection, m_closed_handler);
  g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
  g_object_unref(m_connection);
  m_connection = nullptr;
}

// Runs the loop until quit, then winds down in a fixed order: close the bus, release waiting
// publishers, answer the late callbacks, drop the sender. The callbacks use this Service, so the
// thread must not end while a registration is unanswered.
void Service::serve() {
  g_main_context_push_thread_default(m_context);
  g_main_loop_run(m_loop);
  close_bus();
  {
    // A request queued too late for the loop is not acknowledged by it; clearing the flag lets its
    // publisher go on.
    std::lock_guard lock(m_sync);
    m_running = false;
  }
  m_acked_cv.notify_all();
  // Answers what is still queued: late watcher replies, publication requests, GDBus's own releases.
  while (m_calls_out > 0) g_main_context_iteration(m_context, TRUE);
  while (g_main_context_iteration(m_context, FALSE)) {
  }
  {
    // After the draining above, in which registered may still send Refused.
    std::lock_guard lock(item_mutex);
    m_item.drop_commands();
  }
  g_main_context_pop_thread_default(m_context);
}

// Takes a ticket, queues a run of announce and waits until that ticket is acknowledged. If
// m_requested was 6, the ticket is 7 and the wait ends once m_acked is 7 or more. The caller must
// not hold item_mutex: the tray thread may need it to finish a call before it gets to announce.
void Service::publish(const Changes& changes) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(m_sync);
    // After a stop the loop may never reach the request, so there is nothing to wait for.
    if (!m_running || m_stop_requested) return;
    m_pending |= changes;
    ticket = ++m_requested;
  }
  attach_idle(m_context, on_publish, this);
  std::unique_lock lock(m_sync);
  m_acked_cv.wait(lock, [&] { return m_acked >= ticket || !m_running; });
}

// Later calls do nothing, so shutdown followed by the destructor queues one source.
void Service::stop() {
  {
    std::lock_guard lock(m_sync);
    if (!m_running || m_stop_requested) return;
    m_stop_requested = true;
  }
  // A source rather than g_main_loop_quit, which would be lost if the loop had not started yet.
  attach_idle(m_context, on_stop, this);
}

// Takes all pending changes at once and acknowledges every ticket handed out so far. If two
// requests were queued, the first run announces both and the second finds no flags set and emits
// nothing.
void Service::announce() {
  Changes changes;
  {
    std::lock_guard lock(m_sync);
    // Reset in the same locked step as the acknowledgement: a change published just after gets a
    // higher ticket and a run of its own.
    changes = std::exchange(m_pending, Changes{});
    m_acked = m_requested;
  }
  // The change is taken: the GUI thread goes on while the host is told.
  m_acked_cv.notify_all();
  // The bus is closed while serve drains the queue; the acknowledgement above is still given.
  if (m_connection == nullptr) return;
  auto emit = [&](const char* path, const char* interface, const char* signal, GVariant* args) {
    // Without a destination the signal goes to everyone who listens. It takes over floating
    // arguments, and null stands for none.
    g_dbus_connection_emit_signal(m_connection, nullptr, path, interface, signal, args, nullptr);
  };
  // The signal carries no value: the host reads the icon properties again.
  if (changes.icon) emit(kItemPath, kItemInterface, "NewIcon", nullptr);
  if (changes.status) {
    std::string status;
    {
      // The lock covers the copy alone and not the bus call that follows.
      std::lock_guard lock(item_mutex);
      status = m_item.status();
    }
    emit(kItemPath, kItemInterface, "NewStatus", g_variant_new("(s)", status.c_str()));
  }
  if (changes.tool_tip) emit(kItemPath, kItemInterface, "NewToolTip", nullptr);
  if (changes.menu) {
    // Raised before the signal, so a host that asks for the layout in answer gets the same number:
    // the first change announces 2. Parent 0 marks the whole menu as out of date. The tray thread
    // alone touches the counter, so it needs no lock.
    ++m_revision;
    emit(kMenuPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", m_revision, 0));
  }
}

// Answers declared methods, even those that do nothing, so that the host does not wait for a reply
// until its timeout. The pointer position given to Activate is not used.
void Service::item_call(const gchar* method, GDBusMethodInvocation* invocation) {
  if (g_strcmp0(method, "Activate") == 0) {
    std::lock_guard lock(item_mutex);
    m_item.activate();
  }
  // ContextMenu, SecondaryActivate and Scroll do nothing: the host shows the menu itself.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Reads under the lock, because the GUI thread may be replacing the state. Names declared in
// kIntrospection all have a branch, so the null at the end is not reached through GDBus.
GVariant* Service::item_property(const gchar* name) {
  std::string_view n(name);
  std::lock_guard lock(item_mutex);
  auto text = [](const std::string& s) { return g_variant_new_string(s.c_str()); };
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return text(m_item.id());
  if (n == "Title") return text(m_item.title());
  if (n == "Status") return text(m_item.status());
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconThemePath") return g_variant_new_string("");
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "IconName") return text(m_item.icon_name());
  if (n == "IconPixmap") return pixmaps_variant(m_item.icon_pixmap());
  // Empty names and, below, empty pictures: the attention state shows through the ordinary icon,
  // which changes with the level.
  if (n == "OverlayIconName" || n == "AttentionIconName" || n == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return pixmaps_variant({});
  if (n == "ToolTip") {
    ToolTip tip = m_item.tool_tip();
    return g_variant_new("(s@a(iiay)ss)", tip.icon_name.c_str(), pixmaps_variant(tip.pixmaps),
                         tip.title.c_str(), tip.description.c_str());
  }
  return nullptr;
}

// Constants, so no lock is taken.
GVariant* Service::menu_property(const gchar* name) {
  std::string_view n(name);
  if (n == "Version") return g_variant_new_uint32(3);
  if (n == "TextDirection") return g_variant_new_string("ltr");
  if (n == "Status") return g_variant_new_string("normal");
  if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

// Events act on the item and are handled under the lock. The other methods work on a copy of the
// menu taken under it, so building a long answer does not hold up the GUI thread.
void Service::menu_call(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
  std::string_view m(method);
  MenuEntry root;
  root.id = kRoot;
  {
    std::lock_guard lock(item_mutex);
    if (m == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
      // Other events, such as a menu being opened, are answered and otherwise ignored; so is a
      // click that no longer fits the menu.
      if (g_strcmp0(event, "clicked") == 0) m_item.clicked(id);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    if (m == "EventGroup") {
      // One list serves the whole batch, as the lock keeps the menu from changing between two
      // events.
      auto entries = m_item.menu();
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      GVariantIter* iter = nullptr;
      g_variant_get(parameters, "(a(isvu))", &iter);
      gint32 id = 0;
      const gchar* event = nullptr;
      // The "&" borrows the string from the message, so there is nothing to free in the loop.
      while (g_variant_iter_next(iter, "(i&svu)", &id, &event, nullptr, nullptr)) {
        if (find_entry(entries, id) == nullptr) {
          // Reported back as unknown; the other events of the batch still run.
          g_variant_builder_add(&errors, "i", id);
        } else if (g_strcmp0(event, "clicked") == 0) {
          m_item.clicked(id);
        }
      }
      g_variant_iter_free(iter);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
      return;
    }
    // The root is made here, around the copied entries; pointers found below stay valid as long as
    // it does.
    root.children = m_item.menu();
  }
  if (m == "GetLayout") {
    gint32 parent = 0;
    gint32 depth = -1;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    // A host may ask for a branch: parent 5 starts at the pause submenu, if the menu has it now.
    const MenuEntry* start = parent == kRoot ? &root : find_entry(root.children, parent);
    if (start == nullptr) {
      g_variant_unref(names);
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                 "no such menu entry");
      return;
    }
    GVariant* layout = layout_variant(*start, depth, names);
    g_variant_unref(names);
    // The "@" puts the finished layout in as it is and takes over its floating reference.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", m_revision, layout));
    return;
  }
  if (m == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gsize count = 0;
    // Points into `ids`, so the release waits until the loop has ended.
    const gint32* wanted_ids =
        static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
    for (gsize i = 0; i < count; ++i) {
      const MenuEntry* e = wanted_ids[i] == kRoot ? &root : find_entry(root.children, wanted_ids[i]);
      // Unknown ids are left out, so the answer can be shorter than the question.
      if (e != nullptr) g_variant_builder_add(&out, "(i@a{sv})", e->id, entry_properties(*e, names));
    }
    g_variant_unref(ids);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
    return;
  }
  if (m == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &name);
    const MenuEntry* e = id == kRoot ? &root : find_entry(root.children, id);
    // A list of one name makes entry_properties the filter, so single and group reads follow the
    // same rules. Sinking gives this function a reference that it releases itself.
    GVariant* names = g_variant_ref_sink(g_variant_new_strv(&name, 1));
    GVariant* props = e != nullptr ? g_variant_ref_sink(entry_properties(*e, names)) : nullptr;
    g_variant_unref(names);
    // Returns a reference of its own, so `props` can be released first; a null type accepts a
    // value of any type.
    GVariant* value = props != nullptr ? g_variant_lookup_value(props, name, nullptr) : nullptr;
    if (props != nullptr) g_variant_unref(props);
    if (value == nullptr) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                 "no such menu entry or property");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
    return;
  }
  if (m == "AboutToShow") {
    // Nothing is built on demand: changes are announced through LayoutUpdated when they happen.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    return;
  }
  if (m == "AboutToShowGroup") {
    GVariant* ids = nullptr;
    g_variant_get(parameters, "(@ai)", &ids);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gsize count = 0;
    const gint32* asked = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
    for (gsize i = 0; i < count; ++i) {
      // The root is not in the list, so it is allowed for by hand.
      if (asked[i] != kRoot && find_entry(root.children, asked[i]) == nullptr) {
        g_variant_builder_add(&errors, "i", asked[i]);
      }
    }
    g_variant_unref(ids);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors));
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

// Also called for the watcher that start registered with, and then has nothing to do. After a
// restart the watcher has a new unique name, say ":1.57" after ":1.20", and is told about the item
// again.
void Service::watcher_appeared(const gchar* owner) {
  if (m_registered_with == owner) return;
  // Set before the answer comes, so that the same owner is not asked twice.
  m_registered_with = owner;
  // Paired with the decrement in registered; serve keeps the context running until the count is
  // back to 0.
  ++m_calls_out;
  g_dbus_connection_call(m_connection, owner, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", m_bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         m_cancellable, on_registered, this);
}

void Service::registered(GAsyncResult* result) {
  // First, before any return: a count left above 0 would keep serve, and the join behind it,
  // waiting for good.
  --m_calls_out;
  GError* error = nullptr;
  // Taken from the result and not from m_connection, which is already null when the answer comes
  // after close_bus. This is a new reference, released below.
  GObject* connection = g_async_result_get_source_object(result);
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
  g_object_unref(connection);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return;
  }
  // A cancelled call comes from close_bus and is part of an ordinary end, so it is neither logged
  // nor reported.
  if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    spdlog::warn("tray: the StatusNotifierWatcher refused the item ({})", error_text(error));
    // A watcher gone meanwhile refused nothing: the next one gets the item. A refusal is told to
    // the shell, which believes in an item since the start: without it, a close would hide the
    // window without a word and leave the user with neither window nor icon.
    if (!is_absent_service(error)) {
      std::lock_guard lock(item_mutex);
      m_item.refused();
    }
  }
  g_error_free(error);
}

// ---- The handle -----------------------------------------------------------------------------------

std::optional<TrayHandle> TrayHandle::spawn(TrayState state, CommandSender commands,
                                            const SpawnOptions& options) {
  // Counts for the whole process, failed starts included, so a number is not used twice.
  static std::atomic<unsigned> started{0};
  // Drawn before `state` is moved into the item below; a new item starts out not paused.
  auto pixmaps = icons::tray_pixmaps(state.level, false);
  auto service =
      std::make_unique<Service>(QueltTray(std::move(state), std::move(pixmaps), std::move(commands)));
  // On failure the Service dies here, with no thread started; the caller gets nullopt and must do
  // without an icon.
  if (auto failure = service->start(options, ++started)) {
    spdlog::warn("tray: no StatusNotifierItem ({})", *failure);
    return std::nullopt;
  }
  // The thread keeps this plain pointer. It stays valid when the handle is moved, since the
  // Service lives on the heap and only its owner changes.
  Service* raw = service.get();
  std::thread thread([raw] { raw->serve(); });
  return TrayHandle(std::move(service), std::move(thread));
}

TrayHandle::TrayHandle(std::unique_ptr<Service> service, std::thread thread)
    : m_service(std::move(service)), m_thread(std::move(thread)) {}

// The source is left without a service, which the methods below test for.
TrayHandle::TrayHandle(TrayHandle&&) noexcept = default;

// The old thread must have ended before its Service is replaced, and assigning to a std::thread
// that is still joinable would end the program. Moving a handle onto itself changes nothing.
TrayHandle& TrayHandle::operator=(TrayHandle&& other) noexcept {
  if (this != &other) {
    if (m_service) m_service->stop();
    if (m_thread.joinable()) m_thread.join();
    m_service = std::move(other.m_service);
    m_thread = std::move(other.m_thread);
  }
  return *this;
}

// Waits for the tray thread, which uses the Service until serve returns; only then may the members
// go.
TrayHandle::~TrayHandle() {
  if (m_service) m_service->stop();
  if (m_thread.joinable()) m_thread.join();
}

// Redraws the pictures only when the level changes, and keeps the paused look if there is one.
void TrayHandle::update(TrayState state, bool signed_in) {
  if (!m_service) return;
  Service& s = *m_service;
  // Only this thread writes the item, so it may read it unlocked; the drawing stays outside the lock.
  std::optional<std::vector<icons::Pixmap>> pixmaps;
  if (state.level != s.item().state().level) pixmaps = icons::tray_pixmaps(state.level, s.item().paused());
  Changes changes;
  {
    std::lock_guard lock(s.item_mutex);
    changes = s.item().update(std::move(state), signed_in, std::move(pixmaps));
  }
  // After the block above has released item_mutex, as publish requires.
  s.publish(changes);
}

void TrayHandle::set_pause(std::optional<std::string> resume_label) {
  if (!m_service) return;
  Service& s = *m_service;
  std::optional<std::vector<icons::Pixmap>> pixmaps;
  // Pictures depend on whether there is a pause, not on its wording: a new label for a running
  // pause changes the menu alone.
  if (resume_label.has_value() != s.item().paused()) {
    pixmaps = icons::tray_pixmaps(s.item().state().level, resume_label.has_value());
  }
  Changes changes;
  {
    std::lock_guard lock(s.item_mutex);
    changes = s.item().set_pause(std::move(resume_label), std::move(pixmaps));
  }
  s.publish(changes);
}

// Needs no drawing, since the update label appears in the menu alone.
void TrayHandle::set_update(std::optional<std::string> update_label) {
  if (!m_service) return;
  Service& s = *m_service;
  Changes changes;
  {
    std::lock_guard lock(s.item_mutex);
    changes = s.item().set_update(std::move(update_label));
  }
  s.publish(changes);
}

// Does not wait for the thread; the destructor does. Updates made after it still reach the item
// but are no longer announced.
void TrayHandle::shutdown() {
  if (m_service) m_service->stop();
}

}  // namespace quelt::platform::tray
