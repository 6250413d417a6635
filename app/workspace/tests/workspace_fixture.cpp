/*
 * Builds test inputs in memory and drives the workspace through its own entry points. Encoded
 * pictures are written into the fixture's temporary folder, a Desktop opens on the data folder
 * beside them, and decisions reach a session by commit under the sessions lock. The SQL helpers
 * open a new connection on each call, so they see what has been committed to the file. Checks use
 * EXPECT, which fails the test but lets it run on, so callers may still receive a fallback such as
 * null, -1 or an empty string.
 */
#include "workspace_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <vector>

#include "sorvane/desktop/poster.h"
#include "sorvane/desktop/preview_decode.h"
#include "sorvane/workspace/bridge.h"

namespace sorvane::workspace::testing {

std::string jpeg_bytes(std::uint32_t width, std::uint32_t height, std::uint8_t seed) {
  // Smooth gradients: large pictures stay small files.
  browser::RgbImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // The cast wraps modulo 256: with width 16, x = 15 and seed 1 this is 239 + 31 = 270, stored
      // as 14.
      image.pixels[i++] = static_cast<std::uint8_t>(x * 255 / width + seed * 31);
      image.pixels[i++] = static_cast<std::uint8_t>(y * 255 / height);
      // Blue is constant over the picture; 57 is odd, so each of the 256 seeds gives another value
      // before encoding.
      image.pixels[i++] = static_cast<std::uint8_t>(seed * 57);
    }
  }
  browser::BoundedOutput out(std::size_t{64} << 20);
  EXPECT_TRUE(browser::encode_jpeg(image, 90, out).has_value());
  const std::vector<std::uint8_t> bytes = out.take();
  return std::string(bytes.begin(), bytes.end());
}

namespace {

void put32(std::string& out, std::uint32_t v) {
  // Most significant byte first, as ISO media boxes need: 1000 becomes 00 00 03 E8.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

std::string box(const char* type, const std::string& body) {
  std::string out;
  // The size counts its own 4 bytes and the 4 of the type, so a 100-byte body gives 108.
  put32(out, static_cast<std::uint32_t>(8 + body.size()));
  out.append(type, 4);
  return out + body;
}

}  // namespace

std::string movie_bytes(std::uint32_t duration_ms, std::optional<std::uint32_t> width,
                        std::optional<std::uint32_t> height) {
  std::string mvhd(12, '\0');  // version 0, flags, creation and modification times
  put32(mvhd, 1000);            // ticks per second
  put32(mvhd, duration_ms);
  // The 20 bytes so far are padded to the fixed length of a version 0 body; rate, volume and
  // matrix stay zero.
  mvhd.resize(100, '\0');
  std::string moov = box("mvhd", mvhd);
  if (width && height) {
    std::string tkhd(76, '\0');  // version 0; the size follows the matrix
    // Sizes are 16.16 fixed point: 640 is stored as 0x02800000, and values above 65535 lose their
    // high bits.
    put32(tkhd, *width << 16);
    put32(tkhd, *height << 16);
    moov += box("trak", box("tkhd", tkhd));
  }
  // The explicit length keeps the zero bytes inside the literal; without it the string would end
  // after the first "isom".
  return box("ftyp", std::string("isom\0\0\2\0isom", 12)) + box("moov", moov);
}

std::optional<std::vector<std::uint8_t>> no_poster(const std::filesystem::path&, std::uint32_t) {
  return std::nullopt;
}

std::string WorkspaceFixture::photo_folder(std::string_view name, std::initializer_list<std::string_view> files) const {
  dir_.make_dir(name);
  std::uint8_t seed = 0;
  for (std::string_view file : files) {
    // Seeds start at 1, so no file here uses the default seed 0 until the 8-bit counter wraps at
    // the 256th file.
    dir_.write_file(std::string(name) + "/" + std::string(file), jpeg_bytes(16, 12, ++seed));
  }
  return dir_.join(name);
}

std::shared_ptr<Desktop> WorkspaceFixture::open(DesktopOptions options, std::optional<std::string> user_trash) const {
  auto desktop = Desktop::open_with_user_trash(data_folder(), std::move(user_trash), std::move(options));
  EXPECT_TRUE(desktop) << (desktop ? "" : error_text(desktop.error()));
  return desktop ? *desktop : nullptr;
}

sqlite::Connection DatabaseFile::raw() const {
  auto conn = sqlite::Connection::open(path_, sqlite::Connection::default_flags());
  EXPECT_TRUE(conn);
  return std::move(*conn);
}

std::int64_t DatabaseFile::number(sqlite::SqlText sql) const {
  auto conn = raw();
  auto value = conn.query_int(sql);
  EXPECT_TRUE(value);
  return value ? *value : -1;
}

std::string DatabaseFile::text(sqlite::SqlText sql) const {
  auto conn = raw();
  // Declared after the connection, so the statement is destroyed before the connection closes.
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt);
  if (!stmt) return {};
  auto row = stmt->step();
  // Two checks: the step itself may fail, or succeed without finding a row.
  EXPECT_TRUE(row && *row);
  return row && *row ? stmt->column_text(0) : std::string();
}

std::string DatabaseFile::exec(const char* sql) const { return exec_sql(path_, sql); }

std::string exec_sql(const std::string& path, const char* sql) {
  auto conn = sqlite::Connection::open(path, sqlite::Connection::default_flags());
  if (!conn) return conn.error().message;
  char* message = nullptr;
  // Runs several statements in turn and stops at the first error; earlier ones that committed stay
  // in effect.
  const int rc = sqlite3_exec(conn->raw(), sql, nullptr, nullptr, &message);
  std::string text = rc == SQLITE_OK ? "" : (message != nullptr ? message : "error");
  // SQLite allocated the message, so it is freed here, after the copy into text; freeing null does
  // nothing.
  sqlite3_free(message);
  return text;
}

std::string image_id_of(const browser::FolderListing& listing, std::string_view name) {
  for (const browser::ImageEntry& entry : listing.entries) {
    if (entry.name == name) return entry.id;
  }
  return {};
}

protocol::PendingDecision decision(std::string_view folder_id, std::string_view image_id,
                                   protocol::DecisionAction action, std::optional<std::string> destination,
                                   std::uint64_t revision) {
  protocol::PendingDecision out;
  out.image = protocol::ImageRef{protocol::SourceRef{protocol::SourceKind::Computer, std::string(folder_id)},
                                 std::string(image_id)};
  out.revision = revision;
  // Derived from the id, not the picture's bytes: "a1" gives "rev-a1".
  out.expected_image_revision = "rev-" + std::string(image_id);
  out.action = action;
  if (destination) out.destination = protocol::DestinationRef{protocol::DestinationKind::Folder, *destination};
  return out;
}

std::expected<void, WorkspaceError> commit_change(Desktop& desktop, std::string_view folder_id,
                                                  const SessionChange& change) {
  // The guard lives until return, so lookup and commit happen under one lock.
  auto sessions = bridge::lock(desktop.open_sessions());
  if (!sessions) return std::unexpected(sessions.error());
  auto it = (*sessions)->find(folder_id);
  if (it == (*sessions)->end()) return std::unexpected(WorkspaceError::FolderNotOpen);
  return it->second.commit(desktop.folder_memory(), folder_id, change);
}

std::expected<void, WorkspaceError> record_decision(Desktop& desktop, const protocol::PendingDecision& decision) {
  SessionChange change;
  change.upsert = decision;
  return commit_change(desktop, decision.image.source.id, change);
}

std::optional<Session> session_of(Desktop& desktop, std::string_view folder_id) {
  auto sessions = desktop.open_sessions().lock();
  if (!sessions) return std::nullopt;
  auto it = (*sessions)->find(folder_id);
  if (it == (*sessions)->end()) return std::nullopt;
  return it->second;
}

}  // namespace sorvane::workspace::testing
