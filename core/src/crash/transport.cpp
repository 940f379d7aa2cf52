/*
 * Delivers envelopes by HTTP POST, one at a time in the order they were queued. send appends to
 * m_queue; run takes the front item, gives its text to post and passes the outcome to the item's
 * callback. m_mutex guards the queue and the busy, closed and abandon flags. m_stop_request is
 * atomic instead, because libcurl's progress callback reads it in mid-transfer, when the lock is
 * not held.
 */
#include "crash/transport.hpp"

#include <curl/curl.h>

#include <memory>
#include <utility>
#include <vector>

namespace quelt::crash {
namespace {

constexpr long kConnectTimeoutMs = 5000;
constexpr long kRequestTimeoutMs = 15000;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl treats a return other than the byte count it passed as a write error, so the full size
// is reported.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

// A non-zero return makes libcurl abort the transfer, which post then reports as Failed.
int progress(void* abandon, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(abandon)->load() ? 1 : 0;
}

}  // namespace

Transport::Transport(Dsn dsn)
    : m_dsn(std::move(dsn)), m_url(m_dsn.envelope_url()), m_auth(m_dsn.auth_header(kClientName)) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  m_worker = std::thread([this] { run(); });
}

Transport::~Transport() {
  close(std::chrono::milliseconds(0));
  if (m_worker.joinable()) m_worker.join();
}

bool Transport::send(std::string envelope, Done done) {
  {
    std::lock_guard lock(m_mutex);
    if (!m_closed && m_queue.size() < kQueueCapacity) {
      m_queue.push_back({std::move(envelope), std::move(done)});
      m_changed.notify_all();
      return true;
    }
  }
  if (done) done(Delivery::Failed);
  return false;
}

bool Transport::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [this] { return m_queue.empty() && !m_busy; });
}

void Transport::close(std::chrono::milliseconds timeout) {
  // Leftovers are moved here so that their callbacks run after m_mutex is released and may call
  // the transport again.
  std::vector<Item> abandoned;
  {
    std::unique_lock lock(m_mutex);
    m_closed = true;
    m_changed.wait_for(lock, timeout, [this] { return m_queue.empty() && !m_busy; });
    m_abandon = true;
    for (auto& item : m_queue) abandoned.push_back(std::move(item));
    m_queue.clear();
    m_changed.notify_all();
  }
  m_stop_request.store(true);
  for (auto& item : abandoned) {
    if (item.done) item.done(Delivery::Failed);
  }
}

void Transport::run() {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(m_mutex);
      m_changed.wait(lock, [this] { return m_abandon || !m_queue.empty(); });
      if (m_abandon) return;
      item = std::move(m_queue.front());
      m_queue.pop_front();
      // Set under the same lock as the pop: otherwise flush could see an empty queue while this
      // item is still unsent.
      m_busy = true;
    }
    Delivery delivery = post(item.envelope);
    if (item.done) item.done(delivery);
    {
      std::lock_guard lock(m_mutex);
      // Cleared only after the callback has returned, so a successful flush means the callbacks
      // have run too.
      m_busy = false;
      m_changed.notify_all();
    }
  }
}

Delivery Transport::post(const std::string& envelope) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Delivery::Failed;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const std::string& line :
       {std::string("Content-Type: application/x-sentry-envelope"), "X-Sentry-Auth: " + m_auth}) {
    // Success returns the list's head, on the second pass the pointer headers already holds, so
    // ownership is released before reset, which would otherwise free the list. On null, headers
    // still owns the old list.
    curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
    if (appended == nullptr) return Delivery::Failed;
    (void)headers.release();
    headers.reset(appended);
  }
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, m_url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // straight to the collector, whatever the environment says
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl does not copy this buffer: the envelope, held by run's item, must outlive
  // curl_easy_perform.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, envelope.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, kClientName);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &m_stop_request);
  if (curl_easy_perform(h) != CURLE_OK) return Delivery::Failed;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status < 300) return Delivery::Sent;
  // So 400 is Refused, while 429, 503 or a redirect, which is not followed, ends as Failed.
  if (status >= 400 && status < 500 && status != 429) return Delivery::Refused;
  return Delivery::Failed;
}

}  // namespace quelt::crash
