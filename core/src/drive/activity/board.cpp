// The accounting board: plans, running transfers, explorations, finished transfers and speeds.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "drive/activity.hpp"
#include "rt/watch.hpp"

namespace quelt::drive::activity {

namespace {

// Keeps a mutex-guarded table of plans, explorations and running meters, which guards and
// transfers register in and remove themselves from when they end. Byte counts stay outside that
// lock: meters feed atomic counters, and sample() periodically turns the counters into time series
// from which snapshot() derives the rates. Speeds therefore appear only after sample() has been
// called repeatedly, while counts and lists are current at each snapshot. Code that changes the
// table decides under the lock whether a viewer would notice, then bumps the change counter once
// the lock is gone.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Compares against the room left above b, so the test itself cannot overflow: with a at the
// maximum minus 3 and b = 10, a exceeds the maximum minus 10 and the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

// A failed exchange reloads `seen`, so each retry adds n to the latest value and no concurrent
// addition is lost. A plain fetch_add would wrap instead of stopping at the maximum.
void saturating_add(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  std::uint64_t seen = counter.load(std::memory_order_relaxed);
  while (!counter.compare_exchange_weak(seen, saturating_add(seen, n), std::memory_order_relaxed)) {
  }
}

std::uint32_t capped_u32(std::uint64_t n) { return n > kMaxU32 ? kMaxU32 : static_cast<std::uint32_t>(n); }

void bump_counter(const rt::Watch<std::uint64_t>& changed) {
  changed.send_modify([](std::uint64_t& n) { ++n; });  // unsigned: wraps
}

}  // namespace

// Exploration ---------------------------------------------------------------------------------------

Exploration::Exploration(KnownFiles known, std::shared_ptr<rt::Watch<std::uint64_t>> changed)
    : m_known(std::move(known)), m_changed(std::move(changed)) {}

// Takes no lock: m_known is not modified after construction and the counts are atomic. A differing
// or absent version is not decisive, since a matching hash and size can still rule the file out.
void Exploration::listed(std::string_view path, std::uint64_t size, std::optional<std::string_view> version,
                         std::optional<std::string_view> sha256) {
  if (auto it = m_known.find(path); it != m_known.end()) {
    const Known& known = it->second;
    if (version && known.version && *known.version == *version) return;
    if (sha256 && known.sha256 && *known.sha256 == *sha256 && known.size == size) return;
  }
  saturating_add(m_found_bytes, size);
  // fetch_add returns the previous count, so of several concurrent callers just the one that saw 0
  // bumps. Later files raise the count silently and show up at the next snapshot.
  if (m_found.fetch_add(1, std::memory_order_relaxed) == 0 && m_changed) bump_counter(*m_changed);
}

// The shared state ----------------------------------------------------------------------------------

namespace detail {

// The sequence number tells a guard whether the entry under its link is still its own. Work is
// judged by counts rather than bytes, so a plan with one empty file to upload still has work.
struct Plan {
  std::map<std::string, std::uint64_t> downloads;
  std::uint64_t seq = 0;
  std::uint64_t upload_bytes = 0;
  std::uint32_t uploads = 0;

  bool has_work() const { return uploads > 0 || !downloads.empty(); }
};

// Shared::mutex guards these containers. The meters, explorations and byte counters they point to
// are also reached by holders outside the lock.
struct State {
  std::deque<Finished> finished;  // oldest first
  Samples up_recent{kRecentWindow};
  Samples down_recent{kRecentWindow};
  // Empty until a sample finds work in that direction. From then on it receives every sample,
  // pauses included, until idle() drops it.
  std::optional<Samples> up_long;
  std::optional<Samples> down_long;
  std::map<std::string, std::uint64_t> done_by_link;
  std::map<std::string, Plan, std::less<>> plans;
  std::map<std::string, std::shared_ptr<Exploration>, std::less<>> explorations;
  // Kept for the life of the activity: a meter counts into its pair's counter without a lock.
  std::map<LinkDirection, std::shared_ptr<std::atomic<std::uint64_t>>> link_bytes;
  std::map<LinkDirection, Samples> link_samples;
  // One sequence numbers both plans and transfers: a plan may get 1, the next transfer 2 and a
  // replacing plan 3. Since `meters` is ordered by id, walking it gives start order.
  std::uint64_t seq = 0;
  std::map<std::uint64_t, std::shared_ptr<Meter>> meters;
};

struct Shared {
  explicit Shared(Clocks c) : clocks(std::move(c)) {}

  // Adds one to the change counter; called with `mutex` released.
  void bump() const { bump_counter(*changed); }

  // The clocks and the two pointers below never change after construction, so they are read
  // without the mutex.
  const Clocks clocks;
  const std::shared_ptr<Totals> totals = std::make_shared<Totals>();
  const std::shared_ptr<rt::Watch<std::uint64_t>> changed = std::make_shared<rt::Watch<std::uint64_t>>(0);
  std::mutex mutex;
  State state;
};

}  // namespace detail

// Transfer ------------------------------------------------------------------------------------------

Transfer::Transfer(Transfer&& other) noexcept
    : m_shared(std::move(other.m_shared)), m_meter(std::move(other.m_meter)) {}

// A transfer still running here is ended as a failure before its handle is overwritten; otherwise
// its meter would stay registered. The self-check keeps a self-move from ending the live transfer.
Transfer& Transfer::operator=(Transfer&& other) noexcept {
  if (this != &other) {
    if (m_shared) end(false);
    m_shared = std::move(other.m_shared);
    m_meter = std::move(other.m_meter);
  }
  return *this;
}

Transfer::~Transfer() {
  if (m_shared) end(false);
}

void Transfer::finished() {
  if (m_shared) end(true);
}

// Callers check m_shared first, because it is dereferenced here without a test.
void Transfer::end(bool success) {
  // Emptying the member makes this a one-time step: after finished(), the destructor finds no
  // handle and does not report a failure. The local copy also keeps the mutex alive until the lock
  // is released.
  std::shared_ptr<detail::Shared> shared = std::move(m_shared);
  // The clock is a replaceable callable, so it runs before the mutex is taken. A failed transfer
  // leaves the time unused.
  const auto at = success ? shared->clocks.wall() : std::chrono::system_clock::time_point{};
  {
    std::lock_guard lock(shared->mutex);
    detail::State& state = shared->state;
    state.meters.erase(m_meter->id());
    if (success) {
      std::uint64_t& done = state.done_by_link[m_meter->link()];
      // Credits the declared size, not the bytes metered. A failed transfer adds nothing here,
      // whatever it had already moved.
      done = saturating_add(done, m_meter->size());
      state.finished.push_back(Finished{.link = m_meter->link(),
                                        .path = m_meter->path(),
                                        .at = at,
                                        .size = m_meter->size(),
                                        .direction = m_meter->direction()});
      while (state.finished.size() > kFinishedKept) state.finished.pop_front();
    }
  }
  shared->bump();
}

// PlanGuard -----------------------------------------------------------------------------------------

PlanGuard::PlanGuard(PlanGuard&& other) noexcept
    : m_shared(std::move(other.m_shared)), m_link(std::move(other.m_link)), m_seq(other.m_seq) {}

PlanGuard& PlanGuard::operator=(PlanGuard&& other) noexcept {
  if (this != &other) {
    // Has to come before the assignments, while m_link and m_seq still name the plan being given
    // up.
    release();
    m_shared = std::move(other.m_shared);
    m_link = std::move(other.m_link);
    m_seq = other.m_seq;
  }
  return *this;
}

PlanGuard::~PlanGuard() { release(); }

// The guard stays in force: planned downloads remain and are still withdrawn when it ends. If a
// newer plan holds the link, its uploads are left untouched.
void PlanGuard::uploads_queued() const {
  if (!m_shared) return;
  std::lock_guard lock(m_shared->mutex);
  auto it = m_shared->state.plans.find(m_link);
  if (it == m_shared->state.plans.end() || it->second.seq != m_seq) return;
  it->second.upload_bytes = 0;
  it->second.uploads = 0;
}

void PlanGuard::release() {
  std::shared_ptr<detail::Shared> shared = std::move(m_shared);
  if (!shared) return;
  bool had_work = false;
  {
    std::lock_guard lock(shared->mutex);
    auto it = shared->state.plans.find(m_link);
    // For example, a guard with sequence 3 finds 5 under its link after a second plan() call and
    // must leave that entry alone.
    if (it == shared->state.plans.end() || it->second.seq != m_seq) return;  // a newer plan's
    // Read before the erase. A plan already emptied through unplan() and uploads_queued()
    // disappears without a bump, as it was no longer shown.
    had_work = it->second.has_work();
    shared->state.plans.erase(it);
  }
  if (had_work) shared->bump();
}

// ExploreGuard --------------------------------------------------------------------------------------

ExploreGuard::ExploreGuard(ExploreGuard&& other) noexcept
    : m_shared(std::move(other.m_shared)),
      m_link(std::move(other.m_link)),
      m_exploration(std::move(other.m_exploration)) {}

ExploreGuard& ExploreGuard::operator=(ExploreGuard&& other) noexcept {
  if (this != &other) {
    release();
    m_shared = std::move(other.m_shared);
    m_link = std::move(other.m_link);
    m_exploration = std::move(other.m_exploration);
  }
  return *this;
}

ExploreGuard::~ExploreGuard() { release(); }

// Finds nothing to remove when plan() has already ended the exploration. Comparing pointers is
// reliable because the guard's own share keeps the old object alive, so a replacement cannot reuse
// its address.
void ExploreGuard::release() {
  std::shared_ptr<detail::Shared> shared = std::move(m_shared);
  if (!shared) return;
  bool had_found = false;
  {
    std::lock_guard lock(shared->mutex);
    auto it = shared->state.explorations.find(m_link);
    // Only this very exploration: one that replaced it is left alone.
    if (it == shared->state.explorations.end() || it->second != m_exploration) return;
    had_found = it->second->found() > 0;
    shared->state.explorations.erase(it);
  }
  if (had_found) shared->bump();
}

// Activity ------------------------------------------------------------------------------------------

Activity::Activity() : Activity(Clocks{}) {}

Activity::Activity(Clocks clocks) : m_shared(std::make_shared<detail::Shared>(std::move(clocks))) {}

rt::WatchReceiver<std::uint64_t> Activity::changes() const { return m_shared->changed->subscribe(); }

const std::shared_ptr<Totals>& Activity::totals() const { return m_shared->totals; }

ExploreGuard Activity::explore(std::string link, KnownFiles known) const {
  auto exploration = std::make_shared<Exploration>(std::move(known), m_shared->changed);
  std::shared_ptr<Exploration> replaced;  // released outside the lock
  {
    std::lock_guard lock(m_shared->mutex);
    auto& slot = m_shared->state.explorations[link];
    // The earlier guard keeps its own pointer, which no longer matches the slot, so its release
    // will not remove the new exploration.
    replaced = std::exchange(slot, exploration);
  }
  return ExploreGuard(m_shared, std::move(link), std::move(exploration));
}

PlanGuard Activity::plan(std::string link, std::map<std::string, std::uint64_t> downloads,
                         std::uint64_t upload_bytes, std::uint32_t uploads) const {
  // The bump is also needed when something visible goes away: an exploration with findings or an
  // earlier plan with work. An empty plan replacing nothing visible stays silent.
  bool bump = uploads != 0 || !downloads.empty();
  std::uint64_t seq = 0;
  std::shared_ptr<Exploration> ended;
  {
    std::lock_guard lock(m_shared->mutex);
    detail::State& state = m_shared->state;
    seq = ++state.seq;
    if (auto it = state.explorations.find(link); it != state.explorations.end()) {
      // Moved out so that, if this is the last share, the known-files map is destroyed after the
      // lock is released.
      ended = std::move(it->second);
      if (ended->found() > 0) bump = true;
      state.explorations.erase(it);
    }
    detail::Plan plan{
        .downloads = std::move(downloads), .seq = seq, .upload_bytes = upload_bytes, .uploads = uploads};
    // try_emplace leaves an existing plan intact, so its work can be checked before the next line
    // overwrites it. The new sequence number then disowns the earlier guard.
    auto [it, inserted] = state.plans.try_emplace(link);
    if (!inserted && it->second.has_work()) bump = true;
    it->second = std::move(plan);
  }
  if (bump) m_shared->bump();
  return PlanGuard(m_shared, std::move(link), seq);
}

// A plan left without downloads or uploads stays in the map until its guard ends. It no longer
// counts as moving, but it still holds back idle().
void Activity::unplan(std::string_view link, std::string_view path) const {
  std::lock_guard lock(m_shared->mutex);
  auto it = m_shared->state.plans.find(link);
  if (it == m_shared->state.plans.end()) return;
  auto& downloads = it->second.downloads;
  if (auto found = downloads.find(std::string(path)); found != downloads.end()) downloads.erase(found);
}

std::vector<std::pair<std::string, std::string>> Activity::planned_downloads() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::lock_guard lock(m_shared->mutex);
  for (const auto& [link, plan] : m_shared->state.plans)
    for (const auto& [path, size] : plan.downloads) out.emplace_back(link, path);
  return out;
}

Transfer Activity::start(std::string link, std::string path, Direction direction, std::uint64_t size,
                         std::optional<std::string> action) const {
  std::shared_ptr<Meter> meter;
  {
    std::lock_guard lock(m_shared->mutex);
    detail::State& state = m_shared->state;
    const std::uint64_t id = ++state.seq;
    // The key copies `link`, which is moved into the meter below. Transfers of the same link and
    // direction share this counter, so two parallel downloads add up to one link rate.
    auto& counter = state.link_bytes[LinkDirection(link, direction)];
    if (!counter) counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    meter = std::make_shared<Meter>(Meter::Subject{.link = std::move(link),
                                                .path = std::move(path),
                                                .id = id,
                                                .direction = direction,
                                                .size = size,
                                                .action = std::move(action)},
                                    m_shared->totals, counter);
    state.meters.emplace(id, meter);
  }
  m_shared->bump();
  return Transfer(m_shared, std::move(meter));
}

void Activity::sample() const {
  const Instant now = m_shared->clocks.monotonic();
  const Totals& totals = *m_shared->totals;
  std::lock_guard lock(m_shared->mutex);
  detail::State& state = m_shared->state;
  // Each total is loaded once, so the recent and long series receive the same value for the same
  // instant.
  const std::uint64_t up = totals.up.load(std::memory_order_relaxed);
  const std::uint64_t down = totals.down.load(std::memory_order_relaxed);
  state.up_recent.push(now, up);
  state.down_recent.push(now, down);

  bool uploading = false;
  bool downloading = false;
  // A set, so a pair with several running transfers still gets a single reading per sample.
  std::set<LinkDirection> pairs;
  for (const auto& [id, meter] : state.meters) {
    meter->sample(now);
    (meter->direction() == Direction::Upload ? uploading : downloading) = true;
    pairs.emplace(meter->link(), meter->direction());
  }
  // Planned work counts as activity too, which starts the long averages even before a transfer of
  // that direction runs.
  for (const auto& [link, plan] : state.plans) {
    uploading = uploading || plan.uploads > 0;
    downloading = downloading || !plan.downloads.empty();
  }
  if (uploading || state.up_long) {
    if (!state.up_long) state.up_long.emplace(kLongWindow);
    state.up_long->push(now, up);
  }
  if (downloading || state.down_long) {
    if (!state.down_long) state.down_long.emplace(kLongWindow);
    state.down_long->push(now, down);
  }

  // Pairs sampled earlier keep getting readings after their transfers end; without them, their
  // series would stop at the last busy moment.
  for (const auto& [pair, samples] : state.link_samples) pairs.insert(pair);
  for (const LinkDirection& pair : pairs) {
    auto counter = state.link_bytes.find(pair);
    const std::uint64_t value = counter == state.link_bytes.end() ? 0 : counter->second->load(std::memory_order_relaxed);
    state.link_samples.try_emplace(pair, kLongWindow).first->second.push(now, value);
  }
}

// The lock is held for the whole copy, so the lists agree with one another. Meters can still
// advance meanwhile, as counting does not wait for it.
Snapshot Activity::snapshot() const {
  Snapshot out;
  std::lock_guard lock(m_shared->mutex);
  const detail::State& state = m_shared->state;
  bool uploading = false;
  bool downloading = false;
  for (const auto& [id, meter] : state.meters) {
    out.running.push_back(Running{.link = meter->link(),
                                  .path = meter->path(),
                                  .id = id,
                                  .size = meter->size(),
                                  .done = meter->done(),
                                  .rate = meter->rate(),
                                  .direction = meter->direction(),
                                  .action = meter->action()});
    (meter->direction() == Direction::Upload ? uploading : downloading) = true;
  }
  out.finished.assign(state.finished.rbegin(), state.finished.rend());
  // Requires a running upload, unlike sample(), which also accepts a planned one. Between
  // transfers the current rate is therefore 0 while the long average may remain.
  if (uploading) out.up_rate = state.up_recent.average(kRecentSpan).value_or(0);
  if (downloading) out.down_rate = state.down_recent.average(kRecentSpan).value_or(0);
  out.done_by_link = state.done_by_link;
  for (const auto& [link, plan] : state.plans) {
    if (!plan.has_work()) continue;
    Planned planned{.upload_bytes = plan.upload_bytes, .uploads = plan.uploads};
    for (const auto& [path, size] : plan.downloads) planned.download_bytes = saturating_add(planned.download_bytes, size);
    planned.downloads = capped_u32(plan.downloads.size());
    out.planned.emplace(link, planned);
  }
  for (const auto& [link, exploration] : state.explorations) {
    // Loaded once, so the zero test and the reported count use the same value even if the listing
    // finds another file in between.
    const std::uint64_t found = exploration->found();
    if (found == 0) continue;
    out.left.emplace(link, Left{.bytes = exploration->found_bytes(), .count = capped_u32(found)});
  }
  if (state.up_long) out.up_average = state.up_long->average(kLongSpan);
  if (state.down_long) out.down_average = state.down_long->average(kLongSpan);
  for (const auto& [pair, samples] : state.link_samples)
    if (auto rate = samples.average(kLongSpan)) out.link_rates.emplace(pair, *rate);
  return out;
}

bool Activity::is_moving() const {
  std::lock_guard lock(m_shared->mutex);
  const detail::State& state = m_shared->state;
  if (!state.meters.empty()) return true;
  for (const auto& [link, plan] : state.plans)
    if (plan.has_work()) return true;
  for (const auto& [link, exploration] : state.explorations)
    if (exploration->found() > 0) return true;
  return false;
}

void Activity::idle() const {
  std::lock_guard lock(m_shared->mutex);
  detail::State& state = m_shared->state;
  // Stricter than is_moving(): an entry without work or findings still blocks the reset, because
  // its guard is alive and its round may go on.
  if (!state.meters.empty() || !state.plans.empty() || !state.explorations.empty()) return;
  state.done_by_link.clear();
  // The byte counters in link_bytes stay, so a later series for the pair starts from the running
  // count rather than from 0. Finished transfers and the recent series are kept as well.
  state.link_samples.clear();
  state.up_long.reset();
  state.down_long.reset();
}

}  // namespace quelt::drive::activity
