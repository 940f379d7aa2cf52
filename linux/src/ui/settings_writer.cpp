/*
 * Callers queue jobs under m_mutex, and one worker thread takes them from the front and runs them
 * with the mutex released. A single condition variable serves both sides: the worker waits for a
 * job or the stop flag, wait_idle for an empty queue with no job running. The destructor raises
 * the flag, wakes the worker and joins it once the queue is drained.
 */
#include "ui/settings_writer.hpp"

#include <spdlog/spdlog.h>

#include <utility>

namespace quelt::ui {

// m_worker is declared last, so the mutex, the condition and the queue exist before the thread
// starts using them.
SettingsWriter::SettingsWriter() : m_worker([this] { work(); }) {}

SettingsWriter::~SettingsWriter() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_changed.notify_all();
  m_worker.join();
}

void SettingsWriter::save(model::settings::Settings settings, std::filesystem::path folder) {
  {
    std::lock_guard lock(m_mutex);
    // The waiting save is older than this one and nothing was handed in after it.
    if (!m_queue.empty() && m_queue.back().save && m_queue.back().save->folder == folder) {
      m_queue.back().save->settings = std::move(settings);
      return;
    }
    m_queue.push_back(Job{Save{std::move(settings), std::move(folder)}, {}});
  }
  m_changed.notify_all();
}

void SettingsWriter::run(std::function<void()> job) {
  push(Job{std::nullopt, std::move(job)});
}

void SettingsWriter::wait_idle() {
  std::unique_lock lock(m_mutex);
  m_changed.wait(lock, [&] { return m_queue.empty() && !m_busy; });
}

void SettingsWriter::push(Job job) {
  {
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(job));
  }
  // All are woken, since notify_one could pick a thread in wait_idle and leave the worker asleep.
  m_changed.notify_all();
}

void SettingsWriter::work() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_changed.wait(lock, [&] { return !m_queue.empty() || m_stopping; });
    // Stopping still writes everything waiting.
    if (m_queue.empty()) return;
    auto job = std::move(m_queue.front());
    m_queue.pop_front();
    m_busy = true;
    lock.unlock();
    perform(job);
    // Destroys what the job captured while the lock is free and m_busy still true, so wait_idle
    // returns only after that.
    job = {};
    lock.lock();
    m_busy = false;
    m_changed.notify_all();
  }
}

void SettingsWriter::perform(Job& job) {
  if (!job.save) {
    job.work();
    return;
  }
  auto saved = model::settings::Settings::save(job.save->settings, job.save->folder);
  if (!saved) spdlog::warn("settings not saved ({})", saved.error().debug());
}

}  // namespace quelt::ui
