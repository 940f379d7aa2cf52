// The resumable progress of one queued drive action (UploadState), kept as one JSON text per
// action in drive_upload, and the handle that loads, saves and forgets it (UploadStore). A step
// whose outcome could be lost saves the state first, so the next attempt of the action goes on
// from there instead of starting over.
//
//   remote::UploadStore store(engine_state);  // the engine's connection, locked per statement
//   CO_TRY(auto state, store.load(action.key));
//   UploadState next = state.value_or(UploadState{});
//   next.job_id = id;
//   CO_TRY_VOID(store.save(action.key, next));
//
// Threading: any thread; each call holds the connection's mutex for its one statement, never
// across a wait.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"
#include "sqlite.hpp"

namespace quelt::drive::remote {

// The engine's state-database connection behind the plain mutex that the engine, its drive lanes
// and the upload store take for one statement or a short group of them, never across a wait.
class LockedConnection {
 public:
  explicit LockedConnection(sqlite::Connection conn) : m_conn(std::move(conn)) {}

  class Guard {
   public:
    sqlite::Connection& operator*() const { return *m_conn; }
    sqlite::Connection* operator->() const { return m_conn; }

   private:
    friend class LockedConnection;
    Guard(std::mutex& mutex, sqlite::Connection& conn) : m_lock(mutex), m_conn(&conn) {}
    std::unique_lock<std::mutex> m_lock;
    sqlite::Connection* m_conn;
  };

  Guard lock() { return Guard(m_mutex, m_conn); }

 private:
  std::mutex m_mutex;
  sqlite::Connection m_conn;
};

// What one queued action has learnt and done so far. Members are written in this order.
struct UploadState {
  std::string upload_id;                   // "uploadId": the upload reservation's id
  std::string version_id;                  // "versionId": the announced file version
  std::optional<std::string> nonce_prefix;  // "noncePrefix": base64 of the 8-byte nonce prefix
  std::optional<std::string> put_url;       // "putUrl": one PUT of the whole encrypted file
  std::uint64_t part_count = 0;             // "partCount"
  std::uint64_t part_plain_bytes = 0;       // "partPlainBytes"
  std::map<std::string, std::string> headers;          // "headers": sent with every storage PUT
  std::map<std::uint64_t, std::string> part_urls;      // "partUrls": part number -> address
  std::map<std::uint64_t, std::string> parts;          // "parts": part number -> stored ETag
  bool sent = false;                        // "sent": every part is stored; go to completion
  bool attempted = false;                   // "attempted": the whole-file request went once
  std::optional<std::string> nas_upload;    // "nasUpload": the source's resumable upload
  std::optional<std::string> job_id;        // "jobId": the server job the action waits for
  std::uint32_t locked = 0;                 // "locked": consecutive 423 answers
  std::uint32_t failed = 0;                 // "failed": times the source reported "FAILED"

  // Compact JSON of all fifteen members.
  std::string serialize() const;
  // Missing members take their defaults, unknown ones are skipped; a repeated member, a wrong type
  // (null for a non-optional member, a negative or fractional count) or a part number that is not
  // decimal text is a Json error.
  static Result<UploadState> deserialize(std::string_view text);

  bool operator==(const UploadState&) const = default;
};

// The drive_upload rows, through the engine's connection. Copies share the connection.
class UploadStore {
 public:
  explicit UploadStore(std::shared_ptr<LockedConnection> state) : m_state(std::move(state)) {}

  // The stored state of the action `key` (hyphenated lowercase); none without a row or when its
  // text does not read (the action then starts over); a database failure is the error.
  Result<std::optional<UploadState>> load(std::string_view key) const;
  // Creates or replaces the row.
  Result<void> save(std::string_view key, const UploadState& state) const;
  // Deletes the row; no row is no error.
  Result<void> forget(std::string_view key) const;

 private:
  std::shared_ptr<LockedConnection> m_state;
};

}  // namespace quelt::drive::remote
