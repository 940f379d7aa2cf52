#include "support/page_world.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <vector>

#include "drive/runtime/runtime.hpp"
#include "ffi/facade.hpp"
#include "keychain.hpp"
#include "net/network.hpp"
#include "support/dbus_session.hpp"
#include "support/engine_config.hpp"
#include "support/quiet_listener.hpp"
#include "support/sign_in.hpp"
#include "ui/style.hpp"
#include "ui/task.hpp"

namespace quelt::test {
namespace {

using namespace std::chrono_literals;

// A listener that forwards the assistant's reports to the test's hooks on the main thread, and
// hears nothing else: these tests drive the pages, not the shell's pump.
class Forward final : public QuietListener {
 public:
  Forward(std::shared_ptr<PageWorldHooks> hooks, ffi::MainThread main)
      : m_hooks(std::move(hooks)), m_main(std::move(main)) {}
  void assistant_changed() override { post(&PageWorldHooks::assistant_changed); }
  void assistant_live_changed() override { post(&PageWorldHooks::assistant_live_changed); }

 private:
  void post(std::function<void()> PageWorldHooks::*hook) {
    m_main([hooks = m_hooks, hook] {
      // A copy: the hook may set the hooks again.
      auto run = (*hooks).*hook;
      if (run) run();
    });
  }
  std::shared_ptr<PageWorldHooks> m_hooks;
  ffi::MainThread m_main;
};

// The session bus and the application live for the whole process: GIO keeps its session-bus
// connection for the process and exits when it closes, and an application is registered once.
AdwApplication* application() {
  static PrivateBus* bus = [] {
    auto* b = new PrivateBus();
    setenv("DBUS_SESSION_BUS_ADDRESS", b->address().c_str(), 1);
    return b;
  }();
  static AdwApplication* app = [] {
    (void)bus;
    AdwApplication* a = adw_application_new("fr.queltapp.Desktop.Test", G_APPLICATION_NON_UNIQUE);
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(a), nullptr, &error)) {
      std::string message = error ? error->message : "unknown";
      if (error) g_error_free(error);
      throw std::runtime_error("application not registered: " + message);
    }
    // Windows keep the application alive; this keeps it with none.
    g_application_hold(G_APPLICATION(a));
    return a;
  }();
  return app;
}

std::shared_ptr<ffi::QueltDesktop> facade(const std::filesystem::path& root,
                                          std::shared_ptr<keychain::SecretStore> store,
                                          std::shared_ptr<system_keychain::SystemKeychain> system_keychain,
                                          std::shared_ptr<PageWorldHooks> hooks,
                                          drive::gate::RoomQuery room) {
  ffi::Options options;
  options.session = session::SessionConfig::make(root / "data", store);
  if (system_keychain) options.session.system_keychain = std::move(system_keychain);
  // The core's own store offers the session file, as in the program.
  options.session.keychain = std::dynamic_pointer_cast<keychain::KeychainOrMemory>(store);
  net::Settings settings;
  settings.proxy = net::ProxyMode::None{};
  options.session.network = net::Network::with(root / "data", settings, store);
  options.session.login_timeout = 30s;
  options.live_events = false;
  // Links made by a page download: the receive gate sees a roomy disk, whatever this machine's is,
  // unless the test measures disks itself.
  options.drive_options.engine_hook = std::make_shared<const quelt::drive::runtime::EngineHook>(
      [room = std::move(room)](drive::engine::EngineConfig& config) {
        config.gate = room ? drive::gate::ReceiveGate::measured_by(room) : engine_config().gate;
      });
  auto created = ffi::QueltDesktop::with_options(
      std::move(options), ffi::make_owned<Forward>(std::move(hooks), ui::main_thread()), ui::main_thread());
  if (!created) throw std::runtime_error("no facade: " + created.error().debug());
  return std::make_shared<ffi::QueltDesktop>(std::move(*created));
}

}  // namespace

PageWorld::PageWorld(int width, int height, PageWorldParts parts) {
  AdwApplication* app = application();
  ui::load_css();
  std::shared_ptr<keychain::SecretStore> store =
      parts.store ? parts.store : std::make_shared<keychain::MemoryKeychain>();
  auto entry = keychain::entry_for(m_service.base_url());
  if (!entry) throw std::runtime_error("no keychain entry");
  keychain::StoredSession saved{m_service.base_url(), "u1", "r1", jwt_for("u1"), 1'900'000'000};
  if (!store->save(*entry, saved)) throw std::runtime_error("session not saved");
  m_service.route("POST", "/oauth/token", Response::json(200, token_json(jwt_for("u1"), "r2")));

  m_window = adw_application_window_new(GTK_APPLICATION(app));
  g_object_ref_sink(m_window);
  gtk_window_set_default_size(GTK_WINDOW(m_window), width, height);
  // Without decorations the window's width is exactly the size asked for.
  gtk_window_set_decorated(GTK_WINDOW(m_window), false);
  m_content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  m_host = ui::compat::DialogHost::install(GTK_WINDOW(m_window), m_content);
  m_toasts = adw_toast_overlay_new();
  adw_toast_overlay_set_child(ADW_TOAST_OVERLAY(m_toasts), m_host->widget());
  adw_application_window_set_content(ADW_APPLICATION_WINDOW(m_window), m_toasts);

  std::filesystem::create_directories(m_temp.path() / "config");
  m_ctx = ui::Ctx::create(
      app, facade(m_temp.path(), store, std::move(parts.system_keychain), m_hooks, std::move(parts.room)),
      GTK_WINDOW(m_window), ADW_TOAST_OVERLAY(m_toasts), m_temp.path() / "config");

  gtk_window_present(GTK_WINDOW(m_window));
  spin_until(
      [&] { return gtk_widget_get_mapped(m_window) && gtk_widget_get_allocated_width(m_window) == width; });
  spin_frames();
}

PageWorld::~PageWorld() {
  // Reports still on their way find no hook: the page they would call is going.
  *m_hooks = PageWorldHooks{};
  gtk_window_destroy(GTK_WINDOW(m_window));
  g_object_unref(m_window);
  m_host.reset();
  m_ctx.reset();
  // Replies the facade answers as it goes are idle sources: let them run.
  spin_frames(2);
  m_service.stop();
  // Back to the light style for the next test of this process.
  adw_style_manager_set_color_scheme(adw_style_manager_get_default(), ADW_COLOR_SCHEME_DEFAULT);
}

bool PageWorld::sign_in() {
  std::optional<ffi::Outcome<ffi::AccountInfo>> out;
  m_ctx->core()->restore(m_service.base_url(),
                         [&](ffi::Outcome<ffi::AccountInfo> got) { out = std::move(got); });
  if (!spin_until([&] { return out.has_value(); }, 30s)) return false;
  if (!*out) {
    ADD_FAILURE() << "restore: " << out->error().debug();
    return false;
  }
  m_ctx->account.set(**out);
  return true;
}

void PageWorld::show(GtkWidget* widget) {
  while (GtkWidget* child = gtk_widget_get_first_child(m_content)) gtk_box_remove(GTK_BOX(m_content), child);
  gtk_widget_set_vexpand(widget, true);
  gtk_box_append(GTK_BOX(m_content), widget);
  spin_frames();
}

std::filesystem::path PageWorld::shot(const std::string& name) {
  auto png = screenshots_dir() / (name + ".png");
  if (!save_screenshot(m_window, png)) return {};
  return png;
}

void PageWorld::close_dialogs() {
  while (auto dialog = m_host->visible_dialog()) dialog->force_close();
  spin_frames(2);
}

std::shared_ptr<ui::compat::AlertDialog> PageWorld::confirmation() {
  std::shared_ptr<ui::compat::AlertDialog> alert;
  spin_until([&] {
    auto top = m_host->visible_dialog();
    if (!top || !gtk_widget_has_css_class(top->widget(), "quelt-alert")) return false;
    alert = std::static_pointer_cast<ui::compat::AlertDialog>(top);
    return true;
  });
  return alert;
}

void PageWorld::dismiss_toast() {
  std::function<GtkWidget*(GtkWidget*)> close_button = [&](GtkWidget* root) -> GtkWidget* {
    if (GTK_IS_BUTTON(root)) {
      const char* icon = gtk_button_get_icon_name(GTK_BUTTON(root));
      if (icon && std::string(icon) == "window-close-symbolic") return root;
    }
    for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c)) {
      if (GtkWidget* found = close_button(c)) return found;
    }
    return nullptr;
  };
  for (GtkWidget* c = gtk_widget_get_first_child(m_toasts); c; c = gtk_widget_get_next_sibling(c)) {
    if (c == m_host->widget()) continue;
    if (GtkWidget* button = close_button(c)) gtk_widget_activate(button);
  }
  spin_frames(5);
}

void PageWorld::set_dark(bool dark) {
  AdwStyleManager* manager = adw_style_manager_get_default();
  adw_style_manager_set_color_scheme(manager,
                                     dark ? ADW_COLOR_SCHEME_FORCE_DARK : ADW_COLOR_SCHEME_FORCE_LIGHT);
  spin_until([&] { return static_cast<bool>(adw_style_manager_get_dark(manager)) == dark; });
  spin_frames();
}

std::filesystem::path screenshots_dir() {
  const char* bin = std::getenv("QUELT_TEST_BIN_DIR");
  auto dir = std::filesystem::path(bin ? bin : ".") / "screenshots";
  std::filesystem::create_directories(dir);
  return dir;
}

std::optional<Rgb> pixel(const std::filesystem::path& png, int x, int y) {
  GdkTexture* texture = gdk_texture_new_from_filename(png.c_str(), nullptr);
  if (texture == nullptr) return std::nullopt;
  int w = gdk_texture_get_width(texture);
  int h = gdk_texture_get_height(texture);
  std::optional<Rgb> out;
  if (x >= 0 && y >= 0 && x < w && y < h) {
    std::vector<guchar> bytes(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    gdk_texture_download(texture, bytes.data(), static_cast<gsize>(w) * 4);
    // Native-endian premultiplied ARGB: B, G, R, A in memory on this machine.
    const guchar* p =
        bytes.data() +
        (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 4;
    out = Rgb{p[2], p[1], p[0]};
  }
  g_object_unref(texture);
  return out;
}

bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.red - b.red) <= tolerance && std::abs(a.green - b.green) <= tolerance &&
         std::abs(a.blue - b.blue) <= tolerance;
}

}  // namespace quelt::test
