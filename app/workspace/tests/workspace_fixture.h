// Test support for the workspace: a temporary folder holding a data folder
// and real photo folders of small JPEG files, a Desktop opened on them, and
// helpers to record decisions the way a phone's change does.
//
// Thread-safety: one test thread; the Desktop itself may be shared with the
// threads a test starts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sorvane/base/sqlite.h"
#include "sorvane/protocol/records.h"
#include "sorvane/workspace/desktop.h"
#include "temp_dir.h"

namespace sorvane::workspace::testing {

using sorvane::testing::TempDir;

// A complete baseline JPEG of `width` x `height` pixels; `seed` varies the
// pixels, so two seeds give two different files.
std::string jpeg_bytes(std::uint32_t width, std::uint32_t height, std::uint8_t seed = 0);

// A small ISO media file (ftyp, then a moov) whose movie header lasts
// `duration_ms`, with one track header of `width` x `height` when both are
// given.
std::string movie_bytes(std::uint32_t duration_ms, std::optional<std::uint32_t> width = std::nullopt,
                        std::optional<std::uint32_t> height = std::nullopt);

// A poster maker that never finds a frame.
std::optional<std::vector<std::uint8_t>> no_poster(const std::filesystem::path& video, std::uint32_t size);

class WorkspaceFixture {
 public:
  WorkspaceFixture() = default;

  const TempDir& dir() const { return dir_; }
  // "<temp>/data".
  std::string data_folder() const { return dir_.join("data"); }

  // Makes the folder `name` (relative to the temporary folder, parents made)
  // holding one small JPEG per file name (each with different content), and
  // answers its absolute path.
  std::string photo_folder(std::string_view name, std::initializer_list<std::string_view> files) const;

  // Opens a Desktop on data_folder(), with `user_trash` as the user's Trash
  // folder (none: only the staged one), failing the test when it cannot.
  std::shared_ptr<Desktop> open(DesktopOptions options = {},
                                std::optional<std::string> user_trash = std::nullopt) const;

 private:
  TempDir dir_;
};

// A database file in its own temporary folder, looked at (or changed) through
// a connection of the test's own, beside the store under test.
class DatabaseFile {
 public:
  explicit DatabaseFile(std::string_view name) : path_(dir_.join(name)), name_(name) {}

  const TempDir& dir() const { return dir_; }
  const std::string& path() const { return path_; }
  // The file's bytes.
  std::string bytes() const { return dir_.read_file(name_); }
  sqlite::Connection raw() const;
  // The first column of the first row of `sql` as a number (-1 on failure).
  std::int64_t number(sqlite::SqlText sql) const;
  // The first column of the first row of `sql` as text.
  std::string text(sqlite::SqlText sql) const;
  // Runs SQL of the test's own making; answers "" or SQLite's message.
  std::string exec(const char* sql) const;

 private:
  TempDir dir_;
  std::string path_;
  std::string name_;
};

// Runs SQL of the test's own making on the database at `path`; "" or SQLite's message.
std::string exec_sql(const std::string& path, const char* sql);

// The image id of the entry named `name` in `listing`; empty when none.
std::string image_id_of(const browser::FolderListing& listing, std::string_view name);

// A decision on `image_id` of the folder, as a phone sends it: its own
// revision, an expected image revision, an action and a destination id.
protocol::PendingDecision decision(std::string_view folder_id, std::string_view image_id,
                                   protocol::DecisionAction action = protocol::DecisionAction::Delete,
                                   std::optional<std::string> destination = std::nullopt,
                                   std::uint64_t revision = 1);

// Writes `change` to the folder's session under the sessions lock, as a
// phone's decision does (store first, then memory).
std::expected<void, WorkspaceError> commit_change(Desktop& desktop, std::string_view folder_id,
                                                  const SessionChange& change);
// commit_change with one decision to write.
std::expected<void, WorkspaceError> record_decision(Desktop& desktop, const protocol::PendingDecision& decision);

// A copy of the folder's session; none when it has none (or the lock is poisoned).
std::optional<Session> session_of(Desktop& desktop, std::string_view folder_id);

}  // namespace sorvane::workspace::testing
