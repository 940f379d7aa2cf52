// The assistant page: the conversation with QueltAI (the user's questions with their state, the
// answers and their proposals, and a live line under the question being answered that says what
// the assistant is doing, for how long, then shows the answer as it is written), an availability
// banner, the composer with the organisation choice, and the proposal dialog. The shell builds it
// once, calls `render_with` on every conversation change, `on_live` on every live change,
// `refresh_conversation` when the page comes into sight and `reread` after a sign-in. Main thread
// only; signal handlers and the live line's tick hold the page weakly, its running tasks strongly;
// the state is borrowed for one synchronous step, never across a wait.
//
//   auto page = ui::assistant::AssistantPage::create(ctx);
//   stack.add(page->widget());
//   page->reread();
#pragma once

#include <adwaita.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffi/assistant_records.hpp"
#include "model/assistant.hpp"
#include "ui/cell.hpp"
#include "ui/compat/widget.hpp"
#include "ui/kit.hpp"
#include "ui/task.hpp"

namespace quelt::ui {
class Ctx;
namespace compat {
class AlertDialog;
class Banner;
}  // namespace compat
}  // namespace quelt::ui

namespace quelt::ui::assistant {

// The live line on screen: the question it belongs to and the widgets its updates rewrite.
// The live line's parts that are rewritten; the line's root keeps them alive.
struct LiveWidgets {
  GtkWidget* line = nullptr;     // spinner and step texts ("quelt-live")
  GtkWidget* head = nullptr;
  GtkWidget* detail = nullptr;
  GtkWidget* elapsed = nullptr;
  GtkWidget* bubble = nullptr;  // the answer being written
  GtkWidget* answer = nullptr;
};

struct LiveRow : LiveWidgets {
  std::string key;
  compat::WidgetRef root;  // the whole line; it keeps the widgets alive
  LiveWidgets widgets() const { return *this; }
};

struct State {
  std::optional<ffi::AssistantStatus> status;  // the last one applied
  std::optional<std::string> organisation;     // the chosen organisation's id
  std::optional<LiveRow> live_row;
  // The question shown as being answered, and when the page first showed it so.
  std::optional<std::pair<std::string, std::chrono::system_clock::time_point>> since;
  std::optional<ffi::AssistantLive> live;  // as last read from the core
  std::uint64_t generation = 0;            // one more for every live line drawn
};

class AssistantPage : public std::enable_shared_from_this<AssistantPage> {
  struct Private {};

 public:
  static std::shared_ptr<AssistantPage> create(std::shared_ptr<Ctx> ctx);
  AssistantPage(Private, std::shared_ptr<Ctx> ctx);
  ~AssistantPage();
  AssistantPage(const AssistantPage&) = delete;
  AssistantPage& operator=(const AssistantPage&) = delete;

  // The page's frame, for the shell to place.
  GtkWidget* widget() const { return m_frame.view.widget(); }

  // Redraws the whole conversation with this live answer, draws the live line and starts its tick.
  void render_with(const std::vector<ffi::AssistantMessage>& messages, std::optional<ffi::AssistantLive> live);
  // render_with the live answer the core holds now.
  void render_conversation(const std::vector<ffi::AssistantMessage>& messages);
  // Applies a status: banner, send button, organisation choice.
  void render_status(const ffi::AssistantStatus& status);
  // Reads the stored conversation and redraws it.
  void refresh_conversation();
  // Reads the status (a failure only logged), then the conversation.
  void refresh();
  // Has the core re-read the conversation from the server (its outcome unsaid), then refresh.
  void reread();
  // The composer's send action.
  void ask();
  // Retries or, once confirmed, abandons a question.
  void act(const std::string& id, model::assistant::AssistantAction action);
  // The live answer changed: its line rewritten in place, or the conversation read again.
  void on_live();
  // Writes what the live line shows now.
  void fill_live(const LiveWidgets& row, const std::optional<ffi::AssistantLive>& live);
  // Reads a proposal and shows it in a dialog that confirms or refuses it.
  void show_proposal(const std::string& id);

  State state() const { return m_state.get(); }

  // The widgets, for the shell's tour and the tests.
  const std::shared_ptr<compat::Banner>& banner() const { return m_banner; }
  GtkWidget* list() const { return m_list; }
  GtkWidget* scroller() const { return m_scroller; }
  GtkStack* stack() const { return m_stack; }
  GtkDropDown* picker() const { return m_picker; }
  GtkTextView* view() const { return m_view; }
  GtkWidget* send() const { return m_send; }
  // The proposal dialog last presented, while it is shown.
  std::shared_ptr<compat::AlertDialog> proposal_dialog() const { return m_proposal_dialog.lock(); }

 private:
  void build();
  GtkWidget* line_widget(const model::assistant::AssistantRow& row, bool pending, bool live);
  GtkWidget* action_button(const std::string& id, model::assistant::AssistantAction action);
  GtkWidget* live_widget(const std::string& key);
  void start_tick(std::uint64_t generation);
  void stop_tick();
  void scroll_to_end();
  // Keeps a followed live line in view as it grows: set up once, with the view.
  void follow_growth();
  bool near_end() const;
  void picked(guint position);

  static Task<void> run_conversation(std::shared_ptr<AssistantPage> self);
  static Task<void> run_refresh(std::shared_ptr<AssistantPage> self);
  static Task<void> run_reread(std::shared_ptr<AssistantPage> self);
  static Task<void> run_ask(std::shared_ptr<AssistantPage> self, std::string question,
                            std::vector<std::string> organisations);
  static Task<void> run_act(std::shared_ptr<AssistantPage> self, std::string id,
                            model::assistant::AssistantAction action);
  static Task<void> run_proposal(std::shared_ptr<AssistantPage> self, std::string id);

  std::shared_ptr<Ctx> m_ctx;
  PageFrame m_frame;
  std::shared_ptr<compat::Banner> m_banner;
  GtkWidget* m_list = nullptr;
  GtkWidget* m_scroller = nullptr;
  GtkStack* m_stack = nullptr;
  GtkDropDown* m_picker = nullptr;
  GtkTextView* m_view = nullptr;
  GtkWidget* m_send = nullptr;
  std::weak_ptr<compat::AlertDialog> m_proposal_dialog;
  // The running tick of the live line, if any; removed as soon as it is retired.
  guint m_tick = 0;
  // A scroll to the end is waiting for the idle moment: another one asked meanwhile adds nothing.
  bool m_scroll_pending = false;
  // A live change found the reader at the end: the view keeps to it as the line grows, until the
  // reader moves up or the conversation is redrawn.
  bool m_following = false;

  Cell<State> m_state;
};

}  // namespace quelt::ui::assistant
