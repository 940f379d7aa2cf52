// The one writer of the desktop settings file and the autostart entry, off the GTK main thread:
// a worker that runs what it is handed in order. A save waiting behind another waiting save takes
// its place (the newer snapshot is all that needs writing); one already being written is never
// overtaken.
//
//   SettingsWriter writer;
//   writer.save(ctx.settings.get(), folder);   // returns at once; a failure is logged
//   writer.run([dir] { (void)set_autostart(dir, true, exec); });
//   writer.wait_idle();                         // everything handed in so far is on disk
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "model/settings.hpp"

namespace quelt::ui {

class SettingsWriter {
 public:
  SettingsWriter();
  // Writes what is still waiting, then stops.
  ~SettingsWriter();
  SettingsWriter(const SettingsWriter&) = delete;
  SettingsWriter& operator=(const SettingsWriter&) = delete;

  // Writes `settings` into `folder` after everything handed in before; a failure logs
  // "settings not saved ({})".
  void save(model::settings::Settings settings, std::filesystem::path folder);
  // Runs `job` on the worker after everything handed in before.
  void run(std::function<void()> job);
  // Returns once everything handed in so far is done.
  void wait_idle();

 private:
  struct Save {
    model::settings::Settings settings;
    std::filesystem::path folder;
  };
  struct Job {
    std::optional<Save> save;  // else `work`
    std::function<void()> work;
  };

  void push(Job job);
  void work();
  static void perform(Job& job);

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Job> m_queue;
  bool m_busy = false;  // a job is running
  bool m_stopping = false;
  std::thread m_worker;
};

}  // namespace quelt::ui
