/*
 * Turns assistant records into the French texts and action choices of the conversation, its live
 * line and the proposal dialog. Nothing is stored between calls: network state and instants come
 * in as arguments, so equal inputs give equal results. For the question being answered, live_key
 * picks its row, live_view builds what the line shows, and live_change compares two live answers
 * to tell how much must be redrawn. live_view and live_change rest on the same test of when an
 * answer is being written, so the two must change together.
 */
#include "model/assistant.hpp"

#include <fmt/format.h>

#include "ffi/unix_millis.hpp"

namespace quelt::model::assistant {
namespace {

constexpr const char* kSearching = "QueltAI cherche dans vos données…";
constexpr const char* kNoneLeft = "Plus de questions disponibles aujourd'hui.";

// No text for the first two seconds, then the count, then a word on why it takes long.
std::optional<std::string> elapsed_text(Instant begin, Instant now) {
  // A start later than now, as after a clock change, counts as 0 instead of going negative. The
  // cast drops fractions: 2.9 s gives 2 and still no text, 3 to 9 give the bare count, and 10
  // onwards adds the explanation.
  const auto seconds = begin > now ? 0 : std::chrono::duration_cast<std::chrono::seconds>(now - begin).count();
  if (seconds <= 2) return std::nullopt;
  const std::string count = fmt::format("{} s", seconds);
  if (seconds <= 9) return count;
  return fmt::format("{} · plusieurs lectures, encore quelques secondes", count);
}

// States are compared whole, case included: anything unknown is no longer on offer.
std::optional<std::string> state_text(const std::string& state) {
  if (state == "READY") return std::nullopt;
  if (state == "DONE" || state == "CREATED" || state == "CONFIRMED") return "Fait";
  if (state == "EXPIRED") return "Expirée";
  if (state == "CANCELLED") return "Annulée";
  return "Plus disponible";
}

}  // namespace

// The first matching case wins, so the order is the priority. Being offline comes before the
// remaining count, since a question can then still wait for the network. A count of 6 or more
// gives no banner.
std::optional<std::string> availability(const ffi::AssistantStatus& status, bool online) {
  if (!status.enabled) return "QueltAI n'est pas disponible pour votre compte.";
  if (!online || status.offline) return "Hors ligne : vos questions partiront au retour du réseau, une seule fois.";
  if (!status.healthy) return "QueltAI est momentanément indisponible : votre question attendra.";
  if (status.remaining_today <= 0) return kNoneLeft;
  if (status.remaining_today == 1) return "Encore 1 question aujourd'hui.";
  if (status.remaining_today <= 5) return fmt::format("Encore {} questions aujourd'hui.", status.remaining_today);
  return std::nullopt;
}

// Health is not tested: an unhealthy service leaves sending possible, in line with the banner
// saying that the question will wait.
bool can_ask(const std::optional<ffi::AssistantStatus>& status) {
  if (!status) return true;
  return status->enabled && (status->offline || status->remaining_today > 0);
}

AssistantRow assistant_row(const ffi::AssistantMessage& message, bool online) {
  using State = ffi::AssistantMessageState;
  using enum AssistantAction;
  // The values follow the field order of AssistantRow; actions and note start empty and the switch
  // fills them by status. Every role but Assistant counts as the user's, the same test as in
  // live_key.
  AssistantRow row{message.id, message.text, {}, std::nullopt, message.proposal_id,
                   message.role != ffi::AssistantRole::Assistant};
  switch (message.status) {
    case State::Pending:
      row.note = online ? "QueltAI réfléchit…" : "En attente du réseau : la réponse viendra ensuite.";
      break;
    case State::Done:
      break;
    // A failure without a code, or with an unknown one, gets the general text. Both actions are
    // offered whatever the code, while a blocked question can only be discarded.
    case State::Failed: {
      // Codes are compared whole, case included.
      const std::string code = message.error.value_or("");
      if (code == "QUOTA_EXCEEDED" || code == "ASSISTANT_QUOTA_EXCEEDED") {
        row.note = kNoneLeft;
      } else if (code == "ASSISTANT_UNAVAILABLE") {
        row.note = "QueltAI était indisponible : la question n'a pas eu de réponse.";
      } else {
        row.note = "QueltAI n'a pas pu répondre à cette question.";
      }
      row.actions = {Retry, Discard};
      break;
    }
    case State::Blocked:
      row.note = "Question refusée par Quelt (à régler).";
      row.actions = {Discard};
      break;
  }
  return row;
}

std::vector<std::string> question_organisations(const ffi::AssistantStatus& status,
                                                const std::optional<std::string>& chosen) {
  // A choice that the status no longer lists falls through to the full list. The result is empty
  // only when the status has no organisations.
  if (chosen) {
    for (const auto& org : status.organisations) {
      if (org.id == *chosen) return {org.id};
    }
  }
  std::vector<std::string> ids;
  ids.reserve(status.organisations.size());
  for (const auto& org : status.organisations) ids.push_back(org.id);
  return ids;
}

std::optional<std::string> live_key(std::span<const ffi::AssistantMessage> messages,
                                    const std::optional<ffi::AssistantLive>& live, bool online) {
  // A live answer names its question even when offline; the search through the messages is only
  // the fallback before one exists.
  if (live) return live->question_key;
  if (!online) return std::nullopt;
  for (const auto& m : messages) {
    if (m.role != ffi::AssistantRole::Assistant && m.status == ffi::AssistantMessageState::Pending) return m.id;
  }
  return std::nullopt;
}

LiveView live_view(const std::optional<ffi::AssistantLive>& live, Instant start, Instant now) {
  // Computed before the branches because both the line without a live answer and the spinner line
  // need it.
  const auto elapsed = elapsed_text(live ? ffi::wall_time(live->started) : start, now);
  if (!live) return LiveView{kSearching, std::nullopt, elapsed, std::nullopt};

  LiveView view{live->caption.value_or(kSearching), std::nullopt, std::nullopt, std::nullopt};
  // Step and organisation only say something beside a caption.
  if (live->caption) {
    // With step 2 of 3 and an organisation "Nord", this gives "étape 2 sur 3 · Nord". A step
    // without its total is left out, and the separator appears only between two parts.
    std::string detail;
    if (live->step && live->of) detail = fmt::format("étape {} sur {}", *live->step, *live->of);
    if (live->organisation) {
      if (!detail.empty()) detail += " · ";
      detail += *live->organisation;
    }
    if (!detail.empty()) view.detail = std::move(detail);
  }
  // The writing phase alone is not enough: until the first text arrives, the line keeps its
  // elapsed count. After that the answer takes the place of the count.
  const bool writing = live->phase == ffi::LivePhase::Writing && !live->text.empty();
  if (writing) {
    view.answer = live->text;
  } else {
    view.elapsed = elapsed;
  }
  return view;
}

LiveChange live_change(const std::optional<ffi::AssistantLive>& before, const ffi::AssistantLive& after) {
  if (!before) return LiveChange::Line;
  if (*before == after) return LiveChange::Nothing;
  const auto writing = [](const ffi::AssistantLive& l) { return l.phase == ffi::LivePhase::Writing && !l.text.empty(); };
  // While an answer is written the count is hidden; the step texts stay as the line last wrote them.
  const bool same_line = before->question_key == after.question_key && before->caption == after.caption &&
                         before->step == after.step && before->of == after.of &&
                         before->organisation == after.organisation;
  // Both sides must be writing. Going from an empty text to "Bon" redraws the line, because the
  // count has to disappear; going from "Bon" to "Bonjour" rewrites the answer alone.
  return same_line && writing(*before) && writing(after) ? LiveChange::Answer : LiveChange::Line;
}

// A ready proposal gets either the right to act or the offline note; any other state gets its
// state text and no action, online or not.
ProposalView proposal_view(const ffi::ProposalInfo& proposal, bool online) {
  const bool ready = proposal.state == "READY";
  ProposalView view;
  view.title = proposal.title.value_or("Proposition de QueltAI");
  view.state_text = state_text(proposal.state);
  if (ready && !online) view.offline_note = "Hors ligne : à confirmer au retour du réseau.";
  view.can_act = ready && online;
  return view;
}

}  // namespace quelt::model::assistant
