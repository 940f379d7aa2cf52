// What the user starts on the page: asking, retrying or abandoning a question, and the proposal
// dialog that confirms or refuses what QueltAI offers to create.
#include <gtk/gtk.h>

#include "model/chat_conversation.hpp"
#include "ui/assistant/page.hpp"
#include "ui/compat/dialog.hpp"
#include "ui/confirm.hpp"
#include "ui/ctx.hpp"

namespace quelt::ui::assistant {
namespace {

using model::assistant::AssistantAction;

// The id of the response taken; "close" when the dialog went without one (with its window).
Callback<std::string> chosen(std::shared_ptr<compat::AlertDialog> dialog, GtkWindow* window) {
  // Turns the dialog's two signals into one awaited value. Closing and choosing share `pending`,
  // and whichever comes first empties it: if "confirm" is followed by "close", only "confirm"
  // reaches the waiting task.
  return Callback<std::string>([dialog = std::move(dialog), window](std::function<void(std::string)> done) {
    auto pending = std::make_shared<std::function<void(std::string)>>(std::move(done));
    // The first answer wins; the task goes on from the main loop, after the dialog has closed.
    auto answer = [pending](std::string id) {
      if (!*pending) return;
      later([done = std::exchange(*pending, nullptr), id = std::move(id)] { done(id); });
    };
    // Connected before the dialog is shown, so that no closing is missed.
    dialog->closed.connect([answer] { answer("close"); });
    dialog->choose(GTK_WIDGET(window), [answer](const std::string& id) { answer(id); });
    // A dialog that could not be shown will give no response, and the waiting task would never go
    // on; it counts as closed.
    if (!dialog->shown()) answer("close");
  });
}

}  // namespace

void AssistantPage::ask() {
  // An insensitive send keeps the draft where it is.
  if (!gtk_widget_get_sensitive(m_send)) return;
  auto question = model::chat::outgoing(take_text(m_view));
  if (!question) return;
  // Copies both values out in one read, so that they belong to the same state and nothing is held
  // while the question is prepared.
  auto [status, chosen] = m_state.read([](const State& s) { return std::pair(s.status, s.organisation); });
  std::vector<std::string> organisations;
  if (status) {
    organisations = model::assistant::question_organisations(*status, chosen);
  } else {
    // Without a status there is nothing to narrow the choice, so the question goes out with the
    // ids of all the organisations the context lists.
    for (const auto& org : m_ctx->organisations.get()) organisations.push_back(org.id);
  }
  spawn(run_ask(shared_from_this(), std::move(*question), std::move(organisations)));
}

// `self` is taken by value so that the coroutine keeps the page alive across its wait. The
// question is passed on without being moved, because the failure path puts it back in the text
// field.
Task<void> AssistantPage::run_ask(std::shared_ptr<AssistantPage> self, std::string question,
                                  std::vector<std::string> organisations) {
  auto asked = co_await call(self->m_ctx->core(), &ffi::QueltDesktop::assistant_ask, question, organisations);
  if (asked) {
    self->refresh_conversation();
    co_return;
  }
  // The question comes back, even over what was typed since, so nothing written is lost unseen.
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(self->m_view), question.c_str(),
                           static_cast<int>(question.size()));
  self->m_ctx->error(asked.error());
}

void AssistantPage::act(const std::string& id, AssistantAction action) {
  spawn(run_act(shared_from_this(), id, action));
}

// Retry goes straight to the core; any other action is treated as abandoning and needs a
// confirmation first. Declining it returns early, with nothing changed and nothing refreshed.
Task<void> AssistantPage::run_act(std::shared_ptr<AssistantPage> self, std::string id, AssistantAction action) {
  const auto core = self->m_ctx->core();
  ffi::Outcome<void> done;
  if (action == AssistantAction::Retry) {
    done = co_await call(core, &ffi::QueltDesktop::assistant_retry, id);
  } else {
    const bool yes = co_await confirm(self->m_ctx->window(), "Abandonner cette question ?",
                                      "Elle ne sera pas posée à QueltAI. Copiez-la avant si vous voulez la garder.",
                                      "Abandonner", true);
    if (!yes) co_return;
    done = co_await call(core, &ffi::QueltDesktop::assistant_discard, id);
  }
  if (!done) self->m_ctx->error(done.error());
  // Runs after a failure too, so that the page shows what the core now holds.
  self->refresh_conversation();
}

// ---- The proposal dialog ----

void AssistantPage::show_proposal(const std::string& id) { spawn(run_proposal(shared_from_this(), id)); }

// Reads the proposal afresh, shows it, then sends the user's answer. The read can fail in two
// ways: the call itself gives an error, or it succeeds with an empty value because the proposal is
// gone.
Task<void> AssistantPage::run_proposal(std::shared_ptr<AssistantPage> self, std::string id) {
  const auto core = self->m_ctx->core();
  auto read = co_await call(core, &ffi::QueltDesktop::assistant_proposal, id);
  if (!read) {
    self->m_ctx->error(read.error());
    co_return;
  }
  if (!*read) {
    self->m_ctx->toast("Cette proposition n'existe plus.");
    co_return;
  }
  // Kept in the coroutine for the whole wait, so the id and version sent afterwards are those of
  // the proposal the dialog showed.
  const ffi::ProposalInfo proposal = std::move(**read);
  const auto view = model::assistant::proposal_view(proposal, self->m_ctx->online.get());
  std::string body = "QueltAI propose de le créer pour vous.";
  // A state text wins over the offline note, and either replaces the default sentence: a state
  // text "X" gives "État : X.".
  if (view.state_text) {
    body = "État : " + *view.state_text + ".";
  } else if (view.offline_note) {
    body = *view.offline_note;
  }

  auto dialog = compat::AlertDialog::create(view.title, body);
  dialog->add_response("close", "Fermer");
  // When the view allows no action, "close" is the only response and the dialog merely informs.
  if (view.can_act) {
    dialog->add_response("cancel-proposal", "Refuser");
    dialog->set_response_look("cancel-proposal", compat::ResponseLook::Destructive);
    dialog->add_response("confirm", "Confirmer");
    dialog->set_response_look("confirm", compat::ResponseLook::Suggested);
  }
  // Dismissing the dialog thus gives the same id as "Fermer", which sends nothing to the core.
  dialog->set_close_response("close");
  self->m_proposal_dialog = dialog;
  auto waiting = chosen(dialog, self->m_ctx->window());
  const std::string response = co_await waiting;

  ffi::Outcome<ffi::ProposalReply> reply;
  if (response == "confirm") {
    // Confirming carries the version that was read, tying the consent to the content shown;
    // refusing needs only the id.
    reply = co_await call(core, &ffi::QueltDesktop::assistant_confirm, proposal.id, proposal.version);
  } else if (response == "cancel-proposal") {
    reply = co_await call(core, &ffi::QueltDesktop::assistant_cancel, proposal.id);
  } else {
    co_return;
  }
  // Two levels again: no reply means the call failed, while a reply that isn't ok means the core
  // answered but did not accept.
  if (!reply) {
    self->m_ctx->error(reply.error());
  } else if (reply->ok) {
    self->m_ctx->toast("C'est fait.");
  } else {
    self->m_ctx->toast("La proposition a changé ou n'est plus valable : rouvrez-la.");
  }
  // Reached after success, refusal by the core and error alike, but not after a plain close.
  self->reread();
}

}  // namespace quelt::ui::assistant
