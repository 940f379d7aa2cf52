// GLib objects behind RAII holders, and GLib's time zones as the core's time-zone type (g++ 12's
// <chrono> has no time-zone database).
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelt::util {

// How a reference-counted GLib type is referenced and released. GObject-derived types use the
// primary template; other boxed types get a specialisation.
template <class T>
struct GRefTraits {
  static T* ref(T* p) { return static_cast<T*>(g_object_ref(p)); }
  static void unref(T* p) { g_object_unref(p); }
};

template <>
struct GRefTraits<GTimeZone> {
  static GTimeZone* ref(GTimeZone* p) { return g_time_zone_ref(p); }
  static void unref(GTimeZone* p) { g_time_zone_unref(p); }
};

template <>
struct GRefTraits<GDateTime> {
  static GDateTime* ref(GDateTime* p) { return g_date_time_ref(p); }
  static void unref(GDateTime* p) { g_date_time_unref(p); }
};

// One counted reference to a GLib object: copying takes a reference, destruction releases it.
template <class T>
class GRef {
 public:
  GRef() = default;
  // Takes over a reference the caller owns (the result of a *_new or transfer-full call).
  static GRef adopt(T* p) { return GRef(p); }
  // Takes a new reference to an object the caller does not own.
  static GRef share(T* p) { return GRef(p ? GRefTraits<T>::ref(p) : nullptr); }

  GRef(const GRef& other) : m_ptr(other.m_ptr ? GRefTraits<T>::ref(other.m_ptr) : nullptr) {}
  GRef(GRef&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
  GRef& operator=(GRef other) noexcept {
    std::swap(m_ptr, other.m_ptr);
    return *this;
  }
  ~GRef() {
    if (m_ptr) GRefTraits<T>::unref(m_ptr);
  }

  T* get() const { return m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }
  // Gives up the reference to the caller.
  T* release() { return std::exchange(m_ptr, nullptr); }

 private:
  explicit GRef(T* p) : m_ptr(p) {}
  T* m_ptr = nullptr;
};

// A GError owned by its holder: freed with it.
struct GErrorFree {
  void operator()(GError* error) const {
    if (error != nullptr) g_error_free(error);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// The user data of a GLib C callback: a T made here, reached from the callback with `of`, and
// deleted by GLib through the matching release once the source, handler or object data goes.
//
//   g_signal_connect_data(button, "clicked", G_CALLBACK(on_clicked), GUserData<Action>::make(std::move(a)),
//                         GUserData<Action>::release_closure, GConnectFlags(0));
template <class T>
struct GUserData {
  template <class... Args>
  static gpointer make(Args&&... args) {
    return new T(std::forward<Args>(args)...);
  }
  static T& of(gpointer data) { return *static_cast<T*>(data); }
  // A GDestroyNotify: sources, idle and timeout callbacks, object data.
  static void release(gpointer data) { delete static_cast<T*>(data); }
  // A GClosureNotify: signal handlers.
  static void release_closure(gpointer data, GClosure*) { delete static_cast<T*>(data); }
};

// A time zone with its daylight-saving rules. Immutable, cheap to copy, usable from any thread.
class TimeZone {
 public:
  // The user's zone: TZ when set, else /etc/localtime. Never changes the process environment.
  static TimeZone local();
  static TimeZone utc();
  // An IANA name ("Europe/Paris") or a POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3"); none when
  // the zone is unknown or the rule does not parse.
  static std::optional<TimeZone> named(const std::string& identifier);

  // The offset from UTC in seconds in force at the instant `t` (seconds since the epoch).
  std::int32_t offset_at(std::int64_t t) const;

  // The instants whose wall-clock reading in this zone is `local` (seconds since the epoch as if the
  // zone were UTC), earliest first: none in a daylight-saving gap, two in a fold.
  std::vector<std::int64_t> instants_of(std::int64_t local) const;

  GTimeZone* get() const { return m_zone.get(); }

 private:
  explicit TimeZone(GRef<GTimeZone> zone) : m_zone(std::move(zone)) {}
  GRef<GTimeZone> m_zone;
};

}  // namespace quelt::util
