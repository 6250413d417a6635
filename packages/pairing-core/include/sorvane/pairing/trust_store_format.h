// The on-disk format of the trust store, "pairing.sqlite3": its identity, its
// schema and every statement the store runs. Nothing here may change without a
// new user_version: existing databases are read with exactly these texts.
//
// Times are whole seconds since 1970 (64-bit integers); hashes are 32-byte
// BLOBs (see secret.h); ids and names are UTF-8 TEXT. Every value travels as a
// bound parameter (?1, ?2, ...), never inside a statement text.
#pragma once

#include <cstdint>
#include <string_view>

#include "sorvane/base/sqlite.h"

namespace sorvane::pairing::trust_format {

inline constexpr std::string_view kFileName = "pairing.sqlite3";

// SQLite application_id: the ASCII bytes "SVPR" (0x53565052).
inline constexpr std::int32_t kApplicationId = sqlite::application_id("SVPR");
inline constexpr std::int32_t kUserVersion = 1;

inline constexpr int kBusyTimeoutMs = 5000;

// Limits enforced by the store.
inline constexpr std::uint64_t kMinInvitationLifetime = 1;
inline constexpr std::uint64_t kMaxInvitationLifetime = 3600;
inline constexpr std::size_t kMaxSourcesPerInvitation = 64;
inline constexpr std::size_t kMaxSourceIdBytes = 128;
inline constexpr std::int64_t kMaxActiveInvitations = 8;
inline constexpr std::int64_t kMaxUnrevokedDevices = 64;
inline constexpr std::size_t kMinTokenBytes = 32;
inline constexpr std::size_t kMaxTokenBytes = 512;
inline constexpr std::size_t kMaxDeviceNameChars = 64;
inline constexpr std::size_t kMaxDeviceIdBytes = 64;
inline constexpr std::size_t kMinCredentialBytes = 32;
inline constexpr std::size_t kMaxCredentialBytes = 512;
// Invitations expired or consumed longer ago than this are purged.
inline constexpr std::int64_t kPurgeAfterSecs = 86400;

// ---- Opening ------------------------------------------------------------

inline constexpr sqlite::SqlText kReadUserVersion = "PRAGMA user_version";
inline constexpr sqlite::SqlText kReadApplicationId = "PRAGMA application_id";
inline constexpr sqlite::SqlText kCountUserTables =
    "SELECT count(*) FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite_%'";

// The four tables, created together in this order.
inline constexpr sqlite::SqlText kCreateSchema =
    "CREATE TABLE invitations_v1("
    "id INTEGER PRIMARY KEY, "
    "token_hash BLOB NOT NULL UNIQUE CHECK(length(token_hash)=32), "
    "created_at INTEGER NOT NULL, "
    "expires_at INTEGER NOT NULL, "
    "consumed_at INTEGER, "
    "consumed_by TEXT);\n"
    "CREATE TABLE invitation_sources_v1("
    "invitation_id INTEGER NOT NULL REFERENCES invitations_v1(id) ON DELETE CASCADE, "
    "source_id TEXT NOT NULL, "
    "PRIMARY KEY(invitation_id, source_id)) WITHOUT ROWID;\n"
    "CREATE TABLE devices_v1("
    "device_id TEXT PRIMARY KEY NOT NULL, "
    "name TEXT NOT NULL, "
    "credential_hash BLOB NOT NULL CHECK(length(credential_hash)=32), "
    "created_at INTEGER NOT NULL, "
    "expires_at INTEGER NOT NULL, "
    "revoked_at INTEGER) WITHOUT ROWID;\n"
    "CREATE TABLE device_sources_v1("
    "device_id TEXT NOT NULL REFERENCES devices_v1(device_id) ON DELETE CASCADE, "
    "source_id TEXT NOT NULL, "
    "PRIMARY KEY(device_id, source_id)) WITHOUT ROWID;";

// Pragmas cannot take bound parameters; these are the constants above.
inline constexpr sqlite::SqlText kSetApplicationId = "PRAGMA application_id=1398165586";
inline constexpr sqlite::SqlText kSetUserVersion = "PRAGMA user_version=1";

inline constexpr sqlite::SqlText kConnectionPragmas =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;";

// ---- Invitations ----------------------------------------------------------

// ?1 = now - 86400.
inline constexpr sqlite::SqlText kPurgeInvitations =
    "DELETE FROM invitations_v1 WHERE expires_at < ?1 OR (consumed_at IS NOT NULL AND consumed_at < ?1)";
// ?1 = now.
inline constexpr sqlite::SqlText kCountActiveInvitations =
    "SELECT count(*) FROM invitations_v1 WHERE consumed_at IS NULL AND expires_at > ?1";
// (token_hash, now, expires_at).
inline constexpr sqlite::SqlText kInsertInvitation =
    "INSERT INTO invitations_v1(token_hash, created_at, expires_at) VALUES (?1, ?2, ?3)";
// (invitation id, source id).
inline constexpr sqlite::SqlText kInsertInvitationSource =
    "INSERT OR IGNORE INTO invitation_sources_v1(invitation_id, source_id) VALUES (?1, ?2)";

// ---- Redemption -----------------------------------------------------------

// (token_hash, now).
inline constexpr sqlite::SqlText kFindActiveInvitation =
    "SELECT id FROM invitations_v1 WHERE token_hash=?1 AND consumed_at IS NULL AND expires_at > ?2";
inline constexpr sqlite::SqlText kCountUnrevokedDevices = "SELECT count(*) FROM devices_v1 WHERE revoked_at IS NULL";
// (now, device id, invitation id).
inline constexpr sqlite::SqlText kConsumeInvitation =
    "UPDATE invitations_v1 SET consumed_at=?1, consumed_by=?2 WHERE id=?3 AND consumed_at IS NULL";
// (device id, name, credential_hash, now, expires_at).
inline constexpr sqlite::SqlText kInsertDevice =
    "INSERT INTO devices_v1(device_id, name, credential_hash, created_at, expires_at) VALUES (?1,?2,?3,?4,?5)";
// (device id, invitation id).
inline constexpr sqlite::SqlText kCopyInvitationGrants =
    "INSERT INTO device_sources_v1(device_id, source_id)\n"
    "SELECT ?1, source_id FROM invitation_sources_v1 WHERE invitation_id=?2";
// (device id).
inline constexpr sqlite::SqlText kDeviceSourcesSorted =
    "SELECT source_id FROM device_sources_v1 WHERE device_id=?1 ORDER BY source_id";

// ---- Devices and grants ---------------------------------------------------

inline constexpr sqlite::SqlText kListDevices =
    "SELECT device_id, name, created_at, expires_at, revoked_at FROM devices_v1 ORDER BY created_at, device_id";
// (now, device id).
inline constexpr sqlite::SqlText kRevokeDevice =
    "UPDATE devices_v1 SET revoked_at=?1 WHERE device_id=?2 AND revoked_at IS NULL";
// (source id, now).
inline constexpr sqlite::SqlText kGrantToLiveDevices =
    "INSERT OR IGNORE INTO device_sources_v1(device_id, source_id)\n"
    "SELECT device_id, ?1 FROM devices_v1 WHERE revoked_at IS NULL AND expires_at > ?2";
// (source id, now).
inline constexpr sqlite::SqlText kGrantToActiveInvitations =
    "INSERT OR IGNORE INTO invitation_sources_v1(invitation_id, source_id)\n"
    "SELECT id, ?1 FROM invitations_v1 WHERE consumed_at IS NULL AND expires_at > ?2";
// (device id, source id, now).
inline constexpr sqlite::SqlText kGrantToDevice =
    "INSERT OR IGNORE INTO device_sources_v1(device_id, source_id)\n"
    "SELECT device_id, ?2 FROM devices_v1 WHERE device_id=?1 AND revoked_at IS NULL AND expires_at > ?3";
// (device id, source id, now).
inline constexpr sqlite::SqlText kCountLiveGrant =
    "SELECT COUNT(*) FROM device_sources_v1 s JOIN devices_v1 d ON d.device_id = s.device_id\n"
    "WHERE s.device_id=?1 AND s.source_id=?2 AND d.revoked_at IS NULL AND d.expires_at > ?3";

// ---- Authentication -------------------------------------------------------

// (device id).
inline constexpr sqlite::SqlText kDeviceCredential =
    "SELECT credential_hash, expires_at, revoked_at FROM devices_v1 WHERE device_id=?1";
// (device id).
inline constexpr sqlite::SqlText kDeviceSources = "SELECT source_id FROM device_sources_v1 WHERE device_id=?1";

}  // namespace sorvane::pairing::trust_format
