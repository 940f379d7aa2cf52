// The screenshot tour: the window walked through fixed screens drawn from demo data, never signed
// in, one image per screen when a folder is given, then a summary line or the failed steps.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "app/shell.hpp"
#include "app/tour.hpp"
#include "model/keychain.hpp"
#include "model/status.hpp"
#include "model/tour.hpp"
#include "platform/channel.hpp"
#include "platform/icons.hpp"
#include "platform/translations.hpp"
#include "ui/assistant/page.hpp"
#include "ui/chat/page.hpp"
#include "ui/confirm.hpp"
#include "ui/drive/page.hpp"
#include "ui/notifications/page.hpp"
#include "ui/preferences/pause_row.hpp"
#include "ui/sidebar.hpp"

namespace quelt::app {
namespace {

// How long each screen stays before the next one is drawn.
constexpr guint kStepMillis = 700;

using Work = std::function<void()>;

gboolean run_once(gpointer data) {
  util::GUserData<Work>::of(data)();
  return G_SOURCE_REMOVE;
}

void add_idle(Work work) {
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_once, util::GUserData<Work>::make(std::move(work)),
                  util::GUserData<Work>::release);
}

void add_timeout(guint millis, Work work) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, millis, run_once, util::GUserData<Work>::make(std::move(work)),
                     util::GUserData<Work>::release);
}

// A one-shot "after-paint" handler: it disconnects itself, then hands the work to an idle callback.
struct PaintWait {
  Work work;
  gulong handler = 0;
};

void painted(GdkFrameClock* clock, gpointer data) {
  auto& wait = util::GUserData<PaintWait>::of(data);
  Work work = std::move(wait.work);
  // Frees `wait`: nothing of it is read after this.
  g_signal_handler_disconnect(clock, wait.handler);
  add_idle(std::move(work));
}

struct Tray {
  model::status::TrayState state;
  std::size_t pixmaps = 0;
  std::optional<platform::tray::TrayHandle> handle;
};

// The tray item of a signed-in, online account with the demo folders and issues. Its commands go
// nowhere: the channel's receiving end is dropped on return.
Tray demo_tray(const fixtures::Fixtures& demo) {
  model::status::Snapshot snapshot;
  snapshot.signed_in = true;
  snapshot.online = true;
  snapshot.revoked = false;
  for (const auto& link : demo.links) snapshot.links.push_back(model::status::LinkSummary::from(link));
  snapshot.issues = demo.issues.size();
  Tray tray;
  tray.state = model::status::tray_state(snapshot);
  tray.pixmaps = platform::icons::tray_pixmaps(tray.state.level, false).size();
  auto [commands, dropped] = platform::channel::unbounded<platform::tray::TrayCommand>();
  tray.handle = platform::tray::TrayHandle::spawn(tray.state, std::move(commands));
  return tray;
}

std::size_t unread_count(const std::vector<ffi::NotificationInfo>& notifications) {
  return static_cast<std::size_t>(
      std::count_if(notifications.begin(), notifications.end(), [](const auto& n) { return !n.viewed; }));
}

void apply_environment(GtkWindow* window) {
  if (auto size = model::tour::parse_size(std::getenv(model::tour::kSizeVariable)))
    gtk_window_set_default_size(window, size->width, size->height);
  if (auto scheme = model::tour::parse_scheme(std::getenv(model::tour::kSchemeVariable)))
    adw_style_manager_set_color_scheme(adw_style_manager_get_default(), *scheme == model::tour::Scheme::Dark
                                                                            ? ADW_COLOR_SCHEME_FORCE_DARK
                                                                            : ADW_COLOR_SCHEME_FORCE_LIGHT);
}

// Screens are taken as they settle, not halfway through a transition.
void animations_off() {
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_set(settings, "gtk-enable-animations", FALSE, nullptr);
}

// Where the open main menu sits over the window, in the window's coordinates; none when closed.
std::optional<graphene_point_t> open_menu_place(GtkWindow* window, GtkPopover* popover) {
  if (popover == nullptr || !gtk_widget_get_visible(GTK_WIDGET(popover))) return std::nullopt;
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(popover));
  if (surface == nullptr || !GDK_IS_POPUP(surface)) return std::nullopt;
  double window_x = 0, window_y = 0, popover_x = 0, popover_y = 0;
  gtk_native_get_surface_transform(GTK_NATIVE(window), &window_x, &window_y);
  gtk_native_get_surface_transform(GTK_NATIVE(popover), &popover_x, &popover_y);
  return graphene_point_t{
      static_cast<float>(gdk_popup_get_position_x(GDK_POPUP(surface)) - window_x + popover_x),
      static_cast<float>(gdk_popup_get_position_y(GDK_POPUP(surface)) - window_y + popover_y)};
}

void snapshot_widget(GtkSnapshot* snapshot, GtkWidget* widget, int width, int height) {
  GdkPaintable* paintable = gtk_widget_paintable_new(widget);
  gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), width, height);
  g_object_unref(paintable);
}

}  // namespace

void Shell::smoke_test() {
  // Demo data, drawn straight into the pages: the core is never signed in.
  auto demo = std::make_shared<const fixtures::Fixtures>(fixtures::Fixtures::create());
  m_sidebar->set_account(demo->account);
  m_ctx->account.set(demo->account);
  gtk_stack_set_visible_child_name(m_top, "main");
  m_drive->render(demo->links, demo->issues, ffi::drive::DriveActivity{});
  m_chat->set_organisations(demo->organisations);
  m_chat->render_channels(demo->channels, demo->presence);
  m_notifications->render(ffi::NotificationPage{demo->notifications, false, false},
                          static_cast<std::int64_t>(unread_count(demo->notifications)));
  m_chat->show_page(demo->channels.front().id, demo->messages, demo->blocked);
  m_assistant->render_status(demo->assistant_status);
  m_assistant->render_with(demo->conversation, m_ctx->core()->assistant_live());
  m_sidebar->set_badge("chat", "2");

  // The session banners: first with the file offered, then as a session kept nowhere.
  const auto& notices = m_ctx->notices();
  notices->keep_offered = true;
  notices->draw_all();
  notices->state.reset();
  notices->shown = true;
  notices->draw_all();

  Tray tray = demo_tray(*demo);
  const bool tray_running = tray.handle.has_value();
  m_tray = std::move(tray.handle);

  apply_environment(m_window.get());
  present();

  model::tour::Summary summary;
  summary.links = demo->links.size();
  summary.issues = demo->issues.size();
  summary.transfers = demo->activity.transfers.size();
  summary.waiting = demo->activity.queued.size();
  summary.channels = demo->channels.size();
  summary.messages = demo->messages.messages.size();
  summary.notifications = demo->notifications.size();
  summary.answers = demo->conversation.size();
  summary.tray_headline = tray.state.headline;
  summary.tray_pixmaps = tray.pixmaps;
  summary.tray_running = tray_running;
  summary.keychain_families = model::keychain::help(std::nullopt).families.size();
  summary.details_word = platform::libadwaita_word();
  summary.core_version = ffi::core_version();

  auto run = std::make_shared<SmokeRun>();
  run->steps = tour_steps(demo);
  run->summary = model::tour::summary_line(summary);
  run->shots = model::tour::shots_folder(std::getenv(model::tour::kShotsVariable));
  if (run->shots) animations_off();
  smoke_step(std::move(run), 0);
}

void Shell::smoke_step(std::shared_ptr<SmokeRun> run, std::size_t i) {
  std::weak_ptr<Shell> weak = weak_from_this();
  Work end = [weak, run, i] {
    if (auto shell = weak.lock()) shell->end_step(run, i);
  };
  // The image shows the step once painted, so the wait is only for a step that has an image.
  if (i > 0 && run->shots) {
    after_paint(std::move(end));
  } else {
    end();
  }
}

void Shell::after_paint(std::function<void()> work) {
  GtkWidget* window = GTK_WIDGET(m_window.get());
  GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
  if (clock == nullptr) {
    work();
    return;
  }
  gpointer data = util::GUserData<PaintWait>::make(PaintWait{std::move(work), 0});
  util::GUserData<PaintWait>::of(data).handler =
      g_signal_connect_data(clock, "after-paint", G_CALLBACK(painted), data, util::GUserData<PaintWait>::release_closure,
                            GConnectFlags(0));
  gtk_widget_queue_draw(window);
}

void Shell::end_step(std::shared_ptr<SmokeRun> run, std::size_t i) {
  if (i > 0 && run->shots) {
    const std::string& name = run->steps[i - 1].name;
    if (!screenshot(model::tour::shot_path(*run->shots, name))) run->failures.push_back(name);
  }
  // Closed whether or not its image was taken.
  std::shared_ptr<ui::compat::Dialog> dialog = std::exchange(run->dialog, nullptr);
  if (!dialog) {
    smoke_draw(std::move(run), i);
    return;
  }
  dialog->force_close();
  std::weak_ptr<Shell> weak = weak_from_this();
  ui::when_gone(dialog, [weak, run, i] {
    if (auto shell = weak.lock()) shell->smoke_draw(run, i);
  });
}

void Shell::smoke_draw(std::shared_ptr<SmokeRun> run, std::size_t i) {
  if (i >= run->steps.size()) {
    end_tour(run);
    return;
  }
  auto action = run->steps[i].action;
  run->dialog = action(*this);
  std::weak_ptr<Shell> weak = weak_from_this();
  add_timeout(kStepMillis, [weak, run, i] {
    if (auto shell = weak.lock()) shell->smoke_step(run, i + 1);
  });
}

void Shell::end_tour(const std::shared_ptr<SmokeRun>& run) {
  std::vector<std::string> failures = run->failures;
  // Every preferences dialog the tour opened was closed: one still alive was kept by something.
  if (const std::size_t alive = ui::preferences::pause_rows_alive(); alive > 0) {
    std::fprintf(stderr, "%s\n", model::tour::kept_alive_line(alive).c_str());
    failures.emplace_back(model::tour::kKeptAlive);
  }
  if (failures.empty()) {
    std::printf("%s\n", run->summary.c_str());
    std::fflush(stdout);
    quit();
    return;
  }
  std::fprintf(stderr, "%s\n", model::tour::failure_line(failures).c_str());
  spdlog::default_logger()->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

bool Shell::screenshot(const std::filesystem::path& path) {
  GtkWidget* window = GTK_WIDGET(m_window.get());
  const int width = gtk_widget_get_width(window);
  const int height = gtk_widget_get_height(window);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  snapshot_widget(snapshot, window, width, height);

  // The main menu is a popup surface of its own, outside the window's drawing.
  GtkPopover* menu = gtk_menu_button_get_popover(GTK_MENU_BUTTON(m_sidebar->menu_button()));
  if (auto place = open_menu_place(m_window.get(), menu)) {
    gtk_snapshot_save(snapshot);
    gtk_snapshot_translate(snapshot, &*place);
    snapshot_widget(snapshot, GTK_WIDGET(menu), gtk_widget_get_width(GTK_WIDGET(menu)),
                    gtk_widget_get_height(GTK_WIDGET(menu)));
    gtk_snapshot_restore(snapshot);
  }

  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window));
  if (node == nullptr || renderer == nullptr) {
    if (node != nullptr) gsk_render_node_unref(node);
    spdlog::warn("screenshot: nothing drawn for {}", path.string());
    return false;
  }
  // The window's own area: a menu reaching past its edge is cut there, as on screen.
  const graphene_rect_t area = GRAPHENE_RECT_INIT(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height));
  GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &area);
  gsk_render_node_unref(node);
  const bool saved = gdk_texture_save_to_png(texture, path.c_str());
  g_object_unref(texture);
  if (!saved) {
    // GTK 4.8 says no more than that.
    spdlog::warn("screenshot: {}", "Failed to save the texture as png");
    return false;
  }
  return true;
}

}  // namespace quelt::app
