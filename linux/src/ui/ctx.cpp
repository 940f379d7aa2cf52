/*
 * Sets up the shared interface state and carries out the operations every page relies on: toasts,
 * error reporting, saving settings and redrawing update blocks. Construction loads the settings
 * from disk and derives the known organisations from them. Later changes happen in memory first,
 * then a snapshot goes to the writer, which also runs other file jobs in the order they were
 * handed in.
 */
#include "ui/ctx.hpp"

#include "ui/about/update_block.hpp"

namespace quelt::ui {
namespace {

// Copies the id and name of each organisation in the settings, keeping their order.
std::vector<ffi::OrganisationInfo> known_organisations(const model::settings::Settings& settings) {
  std::vector<ffi::OrganisationInfo> out;
  out.reserve(settings.organisations.size());
  for (const auto& known : settings.organisations) out.push_back(ffi::OrganisationInfo{known.id, known.name});
  return out;
}

}  // namespace

std::shared_ptr<Ctx> Ctx::create(AdwApplication* app, std::shared_ptr<ffi::QueltDesktop> core,
                                 GtkWindow* window, AdwToastOverlay* toasts,
                                 std::filesystem::path config_dir) {
  // The constructor has to be public for make_shared; the private tag type keeps outside code from
  // calling it directly.
  return std::make_shared<Ctx>(Private{}, app, std::move(core), window, toasts, std::move(config_dir));
}

Ctx::Ctx(Private, AdwApplication* app, std::shared_ptr<ffi::QueltDesktop> core, GtkWindow* window,
         AdwToastOverlay* toasts, std::filesystem::path config_dir)
    : m_app(util::GRef<AdwApplication>::share(app)),
      m_core(std::move(core)),
      m_window(util::GRef<GtkWindow>::share(window)),
      m_toasts(util::GRef<AdwToastOverlay>::share(toasts)),
      m_config_dir(std::move(config_dir)),
      m_install(install::Install::current()) {
  auto loaded = model::settings::Settings::load(model::settings::settings_folder(m_config_dir));
  // Must come before the next line, which moves the loaded settings away.
  organisations.set(known_organisations(loaded));
  settings.set(std::move(loaded));
}

// The length is passed explicitly, and the escaped copy is freed as soon as the toast has taken
// its own.
void Ctx::toast(const std::string& text) const {
  // libadwaita 1.2 reads a toast's title as markup; our texts are plain and often carry names.
  gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  AdwToast* toast = adw_toast_new(escaped);
  g_free(escaped);
  adw_toast_set_timeout(toast, 5);
  if (m_toasts) {
    adw_toast_overlay_add_toast(m_toasts.get(), toast);
  } else {
    // The overlay would have taken ownership of the toast; with no overlay, it is released here.
    g_object_unref(toast);
  }
}

void Ctx::error(const ffi::QueltError& error) {
  switch (error.kind()) {
    case ffi::ErrorKind::Revoked:
    case ffi::ErrorKind::NotSignedIn:
      return;
    case ffi::ErrorKind::Offline:
    case ffi::ErrorKind::Network:
      // Only the flag is lowered here; a later successful call does not raise it.
      online.set(false);
      break;
    default:
      break;
  }
  toast(error.display());
}

void Ctx::save_settings() {
  // The writer gets the settings as they are now, so later edits need another save.
  m_writer->save(settings.get(), model::settings::settings_folder(m_config_dir));
}

void Ctx::write_in_order(std::function<void()> job) {
  m_writer->run(std::move(job));
}

void Ctx::wait_for_writes() {
  m_writer->wait_idle();
}

void Ctx::render_updates() {
  // The view is computed once, before the blocks are touched, so every block draws the same state
  // and the update cell is no longer being read while they render.
  const auto view =
      update.read([&](const model::update::UpdateState& state) { return model::update::view(m_install, state); });
  update_blocks.update([&](std::vector<std::weak_ptr<about::UpdateBlock>>& blocks) {
    // Drawing and pruning share one pass: a block whose dialog is gone is dropped, a live one is
    // rendered and kept.
    std::erase_if(blocks, [&](const std::weak_ptr<about::UpdateBlock>& entry) {
      auto block = entry.lock();
      if (!block) return true;
      block->render(view);
      return false;
    });
  });
}

ffi::NetworkSettings Ctx::network_settings() const {
  // The override is a pair; only its second half concerns the network.
  if (auto override_ = network.get()) return override_->second;
  return m_core->network_settings();
}

}  // namespace quelt::ui
