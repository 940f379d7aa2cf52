// What the update block shows: the bookkeeping of the update checks (which check runs, whether the
// user asked for it) and the pure functions that turn the shown state into the block's texts and
// button, and a failed check into a French sentence. Plain values only: no GTK here.
//
//   auto checks = model::update::Checks::create("0.1.3");
//   if (checks.ask()) start_a_check();                 // shown is now Checking
//   checks.finished(model::update::Outcome::UpToDate{});
//   auto block = model::update::view(ctx->install(), checks.shown);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "install.hpp"

namespace quelt::model::update {

// The state the interface shows.
struct Idle {
  bool operator==(const Idle&) const = default;
};
// A check the user asked for is under way.
struct Checking {
  bool operator==(const Checking&) const = default;
};
// The asked-for check downloads `version`.
struct Downloading {
  std::string version;
  std::uint8_t percent = 0;  // 0 to 100
  bool operator==(const Downloading&) const = default;
};
// The asked-for check found nothing newer than the running `version`.
struct UpToDate {
  std::string version;
  bool operator==(const UpToDate&) const = default;
};
// The asked-for check failed; `sentence` says why.
struct Failed {
  std::string sentence;
  bool operator==(const Failed&) const = default;
};
// `version` is staged and installed at quit or restart.
struct Ready {
  std::string version;
  bool operator==(const Ready&) const = default;
};
// The AppImage's folder cannot be written: no more checks.
struct Blocked {
  std::string message;
  bool operator==(const Blocked&) const = default;
};
using UpdateState = std::variant<Idle, Checking, Downloading, UpToDate, Failed, Ready, Blocked>;

// Why a check failed, as the user is told.
class Failure {
 public:
  struct Network {
    bool operator==(const Network&) const = default;
  };
  struct Http {
    std::uint16_t status = 0;
    bool operator==(const Http&) const = default;
  };
  struct Invalid {
    bool operator==(const Invalid&) const = default;
  };
  struct NotSaved {
    bool operator==(const NotSaved&) const = default;
  };
  using Variant = std::variant<Network, Http, Invalid, NotSaved>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> Failure(V&& v)
      : m_variant(std::forward<V>(v)) {}  // NOLINT: implicit, like a tagged union

  const Variant& variant() const { return m_variant; }
  // The French sentence of the update block.
  std::string sentence() const;

  bool operator==(const Failure&) const = default;

 private:
  Variant m_variant;
};

// How one check ended.
namespace outcome {
struct Ready {
  std::string version;
};
struct UpToDate {};
struct Failed {
  Failure failure;
};
// The text of the not-writable error.
struct Blocked {
  std::string message;
};
}  // namespace outcome
using Outcome = std::variant<outcome::Ready, outcome::UpToDate, outcome::Failed, outcome::Blocked>;

// What the block's button does: the application action "update-check", or "app.update-restart".
enum class UpdateAction { Check, Restart };

struct UpdateButton {
  std::string label;
  UpdateAction action = UpdateAction::Check;
  bool operator==(const UpdateButton&) const = default;
};

// The update block's content. No title hides the main line; a Restart button is the suggested action.
struct UpdateView {
  std::optional<std::string> title;
  std::optional<std::string> detail;
  std::optional<UpdateButton> button;
  bool busy = false;  // the spinner
  bool operator==(const UpdateView&) const = default;
};

// The bookkeeping of the checks, owned by the update owner on the main thread.
struct Checks {
  std::string current;  // the running version's text
  UpdateState shown = Idle{};
  bool running = false;  // a check is under way
  bool asked = false;    // the user asked for it, or asked while it ran

  static Checks create(std::string current);

  // A timer's turn: true when a check is to start (running is then set). Nothing while a check runs
  // or while Blocked; the shown state never changes.
  bool automatic();
  // The user's request: true when a check is to start (running is then set). Ready and Blocked
  // ignore it; a running download keeps its percentage; otherwise Checking is shown.
  bool ask();
  // A progress reading of the running check; shown only when the user asked. The percentage is 0
  // for an unknown total and never above 100.
  void downloading(std::string version, std::uint64_t received, std::uint64_t total);
  // The end of the running check.
  void finished(const Outcome& outcome);
  // The preferences closed: a line of an asked check goes back to Idle; Ready and Blocked stay.
  void forget();
  // A failed install: Blocked with the message, Idle without one.
  void not_applied(std::optional<std::string> message);
};

// The block's content for the program's install kind; only the AppImage kind looks at `state`.
UpdateView view(const install::Install& install, const UpdateState& state);

// The restart entry's label while an update is Ready, none otherwise.
std::optional<std::string> restart_label(const UpdateState& state);

// The relaunch's arguments: none when the main window was visible, "--background" when hidden.
std::vector<std::string> restart_args(bool window_visible);

// The changes to the relaunched process's environment, in the order of `variables`: no value
// removes the variable, a value sets it. The AppImage runtime's own variables are always removed;
// pieces of ":"-lists under the mount folder `appdir` are dropped, and a variable left empty removed.
std::vector<std::pair<std::string, std::optional<std::string>>> restart_env(
    const std::vector<std::pair<std::string, std::string>>& variables, const std::optional<std::string>& appdir);

// Whether the process of a "/proc/{pid}/stat" text is to be taken as ended: no text (it is gone),
// no state after the last ")", or a zombie or dead state.
bool exited(const std::optional<std::string>& stat);

}  // namespace quelt::model::update
