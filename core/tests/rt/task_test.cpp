/*
 * Checks what a task's handle promises: how join reports a value, an exception or an abort, that
 * dropping the handle aborts the task unless it was detached, and that a settled join also waits
 * for a blocking job left behind. Most steps are ordered by oneshot channels or promises that act
 * as gates, so a task moves on when the test lets it. A receiver that gets nothing is used as
 * proof that the frame holding its sender was destroyed. Senders that the test keeps must
 * therefore stay alive until the check is done.
 */
#include "rt/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rt/channel.hpp"
#include "rt/harness.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace quelt::rt {
namespace {

using namespace std::chrono_literals;
using testing::make_runtime;
using testing::run;

// One enum picks what the task does, the other what its joiner does; the table below pairs them.
enum class Body { Value, Throws, WaitsOnChannel, Sleeps };
enum class Then { Join, AbortThenJoin, JoinTwice };

// Takes the receiver whatever the kind, so a single call fits every case; it is read only when
// waiting on the channel. A result of -1 would mean that the channel closed instead of the task
// being aborted.
asio::awaitable<int> body(Body kind, Receiver<int> rx) {
  switch (kind) {
    case Body::Value:
      co_return 7;
    case Body::Throws:
      throw std::runtime_error("réponse illisible");
    case Body::WaitsOnChannel: {
      auto v = co_await rx.recv();
      co_return v.value_or(-1);
    }
    case Body::Sleeps:
      co_await sleep(10s);
      co_return 1;
  }
  co_return 0;
}

// Owns the handle in its own frame, since a handle dropped before the join would abort the task.
asio::awaitable<std::expected<int, JoinError>> join_after(Task<int> task, Then then) {
  if (then == Then::AbortThenJoin) {
    co_await sleep(20ms);  // the task is waiting by now (or finished)
    task.abort();
  }
  auto r = co_await task.join();
  // Overwrites the first outcome: the task that gave 7 now reports a panicked error, "task already
  // joined". A result can be taken once.
  if (then == Then::JoinTwice) r = co_await task.join();
  co_return r;
}

TEST(TaskTest, JoinReportsHowTheTaskEnded) {
  struct Case {
    const char* name;
    Body body;
    Then then;
    std::optional<int> value;
    std::optional<JoinError::Kind> error;
    std::string message;
  };
  const Case cases[] = {
      {"value", Body::Value, Then::Join, 7, std::nullopt, ""},
      {"exception", Body::Throws, Then::Join, std::nullopt, JoinError::Kind::Panicked, "réponse illisible"},
      {"aborted on a channel", Body::WaitsOnChannel, Then::AbortThenJoin, std::nullopt,
       JoinError::Kind::Cancelled, "task cancelled"},
      {"aborted on a timer", Body::Sleeps, Then::AbortThenJoin, std::nullopt, JoinError::Kind::Cancelled,
       "task cancelled"},
      {"abort after the end does nothing", Body::Value, Then::AbortThenJoin, 7, std::nullopt, ""},
      {"second join", Body::Value, Then::JoinTwice, std::nullopt, JoinError::Kind::Panicked,
       "task already joined"},
  };
  auto runtime = make_runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // tx stays in scope until the checks are over. If it went earlier, the channel would close and
    // the waiting body would return -1 before the abort.
    auto [tx, rx] = channel<int>(1);
    auto task = spawn(runtime->executor(), body(c.body, std::move(rx)));
    auto r = run(*runtime, join_after(std::move(task), c.then));
    if (c.value) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), *c.error);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// Reports once the test opens its gate: no timer races the test's own steps.
asio::awaitable<void> report_when_opened(OneshotSender<int> done, OneshotReceiver<int> gate) {
  // Gives none if the gate's sender is dropped unused. The task then ends without sending, and
  // whoever waits on done gets none as well.
  std::optional<int> opened = co_await gate.recv();
  if (opened) done.send(1);
}

TEST(TaskTest, TheHandleOwnsTheTaskUnlessDetached) {
  auto runtime = make_runtime();
  struct Case {
    const char* name;
    bool detach;
    bool finishes;
  };
  const Case cases[] = {{"dropped handle aborts", false, false}, {"detached runs on", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = oneshot<int>();
    auto [open, gate] = oneshot<int>();
    {
      // The handle lives only in this inner scope, so its destructor runs before the result is
      // awaited; detaching first is what keeps the task going.
      auto task = spawn(runtime->executor(), report_when_opened(std::move(tx), std::move(gate)));
      if (c.detach) task.detach();
    }
    // Only the detached task is let through; the aborted one's frame drops its sender, so the
    // receiver sees none instead of 1 (a task left running would keep waiting, and fail the run).
    if (c.detach) open.send(1);
    auto got = run(*runtime, rx.recv());
    EXPECT_EQ(got.has_value(), c.finishes);
  }
}

// Keeps one child's handle in its frame and lets the other go. Aborting this task destroys the
// frame and so the owned handle, which aborts that child; the detached one has no such tie.
asio::awaitable<void> parent(asio::any_io_executor ex, OneshotSender<int> owned_done,
                             OneshotReceiver<int> owned_gate, OneshotSender<int> detached_done,
                             OneshotReceiver<int> detached_gate, OneshotSender<int> spawned) {
  auto owned = spawn(ex, report_when_opened(std::move(owned_done), std::move(owned_gate)));
  spawn_detached(ex, report_when_opened(std::move(detached_done), std::move(detached_gate)));
  spawned.send(1);
  co_await sleep(3600s);
}

TEST(TaskTest, ADetachedTaskOutlivesItsCancelledSpawner) {
  auto runtime = make_runtime();
  auto [owned_tx, owned_rx] = oneshot<int>();
  auto [detached_tx, detached_rx] = oneshot<int>();
  // The owned child's gate stays shut: only its owner's end can end it.
  auto [open_owned, owned_gate] = oneshot<int>();
  auto [open_detached, detached_gate] = oneshot<int>();
  auto [spawned_tx, spawned_rx] = oneshot<int>();
  auto spawner = spawn(runtime->executor(),
                       parent(runtime->executor(), std::move(owned_tx), std::move(owned_gate), std::move(detached_tx),
                              std::move(detached_gate), std::move(spawned_tx)));
  // Waits until both children have been spawned. An abort before that would destroy the senders
  // with the parent's arguments, and the detached child would never exist.
  ASSERT_EQ(run(*runtime, spawned_rx.recv()), 1);
  spawner.abort();
  // open_owned is still held by the test, so none here cannot come from a closed gate: it means
  // the child's frame was destroyed.
  EXPECT_FALSE(run(*runtime, owned_rx.recv()).has_value());  // went with its owner
  // Opened only after the owned child is known to be gone, so the 1 that follows was sent by a
  // task that outlived its spawner.
  open_detached.send(1);
  EXPECT_EQ(run(*runtime, detached_rx.recv()), 1);
  auto r = run(*runtime, spawner.join());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
}

// The sleep of zero gives the abort a point to land at in each round. The pointer must stay valid
// until the task has ended.
asio::awaitable<int> count_on_one_strand(int* counter, int times) {
  for (int i = 0; i < times; ++i) {
    ++*counter;  // not atomic: only this task's strand touches it
    co_await sleep(0ms);
  }
  co_return *counter;
}

TEST(TaskTest, AbortFromManyThreadsAtOnceIsSafe) {
  auto runtime = make_runtime();
  std::vector<Task<int>> tasks;
  // Sized once and never grown, because each task holds a pointer to its element.
  std::vector<int> counters(32, 0);
  for (auto& counter : counters)
    tasks.push_back(spawn(runtime->executor(), count_on_one_strand(&counter, 1000000)));
  std::vector<std::thread> aborters;
  // Each of the 4 threads goes through all 32 tasks, so every task gets 4 aborts that may overlap.
  // A million rounds per task keep them busy meanwhile.
  for (int t = 0; t < 4; ++t)
    aborters.emplace_back([&tasks] {
      for (auto& task : tasks) task.abort();
    });
  for (auto& a : aborters) a.join();
  // Joining after the aborters are done also ensures that no task still writes to counters when
  // the vector is destroyed.
  for (auto& task : tasks) {
    auto r = run(*runtime, task.join());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
  }
}

TEST(TaskTest, AJoinerElsewhereLearnsThatShutdownDroppedTheTask) {
  auto runtime = make_runtime();
  auto [tx, rx] = channel<int>(1);
  auto task = spawn(runtime->executor(), body(Body::WaitsOnChannel, std::move(rx)));
  // Run by the test's thread alone, so the joiner can still be resumed once the runtime's workers
  // have stopped.
  asio::io_context elsewhere;
  auto joined = asio::co_spawn(elsewhere, task.join(), asio::use_future);
  testing::settle(elsewhere);  // the joiner waits
  runtime->shutdown();
  testing::settle(elsewhere);
  // A zero wait only asks whether the result is there: the shutdown itself must have woken the
  // joiner.
  ASSERT_EQ(joined.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto r = joined.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled()) << r.error().message();
}

// A job on the blocking pool that holds on until the test opens its gate.
struct Gate {
  // A promise can be set once, so a Gate serves a single job.
  std::promise<void> started;
  std::promise<void> open;
  // Built from open's future, so open has to be declared before it. A shared_future can be waited
  // on through the job's plain pointer to the Gate without being used up.
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<bool> ended{false};
};

// An abort ends this coroutine but not its job, which goes on using the gate. The Gate must
// therefore outlive the job, not just the task.
asio::awaitable<void> waits_on_a_job(Gate* gate) {
  auto job = [gate] {
    gate->started.set_value();
    gate->opened.wait();
    gate->ended = true;
  };
  auto out = co_await blocking(std::move(job));
  (void)out;
}

asio::awaitable<bool> settled_then_ended(Task<void> task, Gate* gate) {
  auto r = co_await task.join_settled();
  (void)r;
  // Read right after the join returns, in the same coroutine. Reading it later from the test could
  // let a job that ended just afterwards pass.
  co_return gate->ended.load();
}

TEST(TaskTest, ASettledJoinWaitsForTheBlockingJobTheAbortLeftRunning) {
  auto runtime = make_runtime();
  Gate gate;
  auto task = spawn(runtime->executor(), waits_on_a_job(&gate));
  // Makes sure that the abort meets a job already running on the pool, not one still queued.
  gate.started.get_future().wait();
  task.abort();
  while (!task.is_finished()) std::this_thread::sleep_for(1ms);  // the task ended, its job runs on
  EXPECT_FALSE(gate.ended);
  // Spawned with a future instead of going through run, since the test thread must stay free to
  // see the join wait and then to open the gate.
  auto joined = asio::co_spawn(asio::make_strand(runtime->executor()), settled_then_ended(std::move(task), &gate),
                               asio::use_future);
  // Only a safety margin: a join that did not wait would be back long before it.
  EXPECT_EQ(joined.wait_for(100ms), std::future_status::timeout);
  // From here the job can set ended and finish, which is what lets the settled join return with
  // true.
  gate.open.set_value();
  ASSERT_EQ(joined.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(joined.get());
}

TEST(TaskTest, ASettledJoinOfATaskWithoutJobsLeftIsAPlainJoin) {
  auto runtime = make_runtime();
  // One aborted on a timer, one whose job ended before the abort.
  auto [tx, rx] = channel<int>(1);
  // This body never reads its receiver; the channel is there only to fill the parameter.
  auto sleeping = spawn(runtime->executor(), body(Body::Sleeps, std::move(rx)));
  Gate gate;
  // Opened before the task is spawned, so the job does not stop at its wait and the settled join
  // finds nothing left to wait for.
  gate.open.set_value();
  auto worked = spawn(runtime->executor(), waits_on_a_job(&gate));
  auto done = run(*runtime, worked.join_settled());
  EXPECT_TRUE(done.has_value());
  EXPECT_TRUE(gate.ended);
  sleeping.abort();
  auto r = run(*runtime, sleeping.join_settled());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
}

}  // namespace
}  // namespace quelt::rt
