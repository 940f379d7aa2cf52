// The dialog itself and its two openers.
#include "ui/link_dialog/dialog.hpp"

#include <spdlog/spdlog.h>

#include "ffi.hpp"
#include "ui/ctx.hpp"

namespace quelt::ui::link_dialog {
namespace {

// A place through the facade, a failure as its display text.
Task<Browsed> browse_core(std::shared_ptr<ffi::QueltDesktop> core, std::string organisation_id,
                          std::optional<ffi::drive::DriveNode> node) {
  auto opening =
      call(std::move(core), &ffi::QueltDesktop::drive_open, std::move(organisation_id), std::move(node));
  auto place = co_await opening;
  // The error becomes text here, so the flow can show it as it is and a `Browse` working on other
  // data needs no facade error.
  if (!place) co_return std::unexpected(place.error().display());
  co_return std::move(*place);
}

// The task holds the flow by value: if the dialog closes during the read, the flow still exists
// when the answer arrives.
Task<void> read_organisations(std::shared_ptr<Flow> flow) {
  auto reading = call(flow->ctx()->core(), &ffi::QueltDesktop::organisations);
  auto organisations = co_await reading;
  if (!organisations) {
    flow->fail(organisations.error().display());
    co_return;
  }
  // The context has to get the list before the next line moves it into the flow.
  flow->ctx()->organisations.set(*organisations);
  auto starting = Flow::start(flow, std::move(*organisations));
  co_await starting;
}

// Both openers call this after `loading`, so the dialog already has a page when it appears.
void present(const std::shared_ptr<Ctx>& ctx, const std::shared_ptr<compat::Dialog>& dialog) {
  if (!dialog->present(GTK_WIDGET(ctx->window()))) {
    spdlog::warn("link dialog: the main window has no dialog host");
    // Never shown, never closed: let it go now.
    dialog->force_close();
  }
}

}  // namespace

std::pair<std::shared_ptr<compat::Dialog>, std::shared_ptr<Flow>> create(std::shared_ptr<Ctx> ctx,
                                                                         std::shared_ptr<Browse> browse,
                                                                         std::shared_ptr<Done> done) {
  auto dialog = compat::Dialog::create("Ajouter un dossier");
  dialog->set_content_size(520, 560);
  auto nav = compat::NavigationView::create();
  dialog->set_child(nav->widget());
  // `nav` is moved away here, so its widget had to be given to the dialog first. `dialog` is
  // copied because it is also returned.
  auto flow = Flow::make(std::move(ctx), dialog, std::move(nav), std::move(browse), std::move(done));
  // The open dialog is what keeps its flow; the flow holds the dialog, so the hold ends when the
  // dialog closes, leaving only the tasks still running.
  auto hold = std::make_shared<std::shared_ptr<Flow>>(flow);
  // The handler owns the outer pointer and empties the inner one. Without that, the dialog would
  // hold its handler, the handler the flow and the flow the dialog, and their counts would never
  // reach zero.
  dialog->closed.connect([hold] { hold->reset(); });
  return {std::move(dialog), std::move(flow)};
}

void open(std::shared_ptr<Ctx> ctx, std::shared_ptr<Done> done) {
  // The function captures the core alone, not the flow that will own it, so it adds no ownership
  // cycle. Each call passes on its own reference to the core.
  auto browse = std::make_shared<Browse>(
      [core = ctx->core()](std::string organisation_id, std::optional<ffi::drive::DriveNode> node) {
        return browse_core(core, std::move(organisation_id), std::move(node));
      });
  auto [dialog, flow] = create(ctx, std::move(browse), std::move(done));
  flow->loading();
  present(ctx, dialog);
  // The read starts once the loading page is in place, so its answer, a page or a failure, comes
  // after that page.
  spawn(read_organisations(flow));
}

std::pair<std::shared_ptr<compat::Dialog>, std::shared_ptr<Opener>> open_with(
    std::shared_ptr<Ctx> ctx, std::vector<ffi::OrganisationInfo> organisations,
    std::shared_ptr<Browse> browse) {
  // The organisations are given, so `read_organisations` is skipped and the context's list is left
  // as it is.
  auto [dialog, flow] = create(ctx, std::move(browse), std::make_shared<Done>([] {}));
  flow->loading();
  present(ctx, dialog);
  spawn(Flow::start(flow, std::move(organisations)));
  auto opener = std::make_shared<Opener>([weak = std::weak_ptr<Flow>(flow)](std::size_t index) {
    // The locked pointer keeps the flow alive for the whole click, even if the click leads to the
    // dialog closing.
    if (auto flow = weak.lock()) flow->click(index);
  });
  return {std::move(dialog), std::move(opener)};
}

}  // namespace quelt::ui::link_dialog
