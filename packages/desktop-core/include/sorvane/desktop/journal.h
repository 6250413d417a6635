// The operation journal: the durable memory of every file change.
//
// An intent record is entered under a journal id (pending); an approval binds
// the exact intent text the user reviewed through its BLAKE3 digest
// (approved); before the file is touched the entry is claimed with a fresh
// random token (in_flight); afterwards exactly one of record_applied
// (applied), release_unapplied (approved again, token cleared) or
// record_needs_attention (needs_attention) settles it. An undo leaves a
// receipt. applied and needs_attention are final; no row is ever deleted.
//
// Every state change is one IMMEDIATE transaction (read, check, write) or one
// conditional UPDATE, so a change interrupted by a crash is found again
// in_flight and a retried request never applies a change twice. A claim
// token is matched by every operation that settles a claim; begin_recovery
// replaces it, after which a worker holding the old claim can record nothing.
//
// Intent, outcome, note, reason and receipt texts are opaque here: the
// journal bounds their length and compares bytes, nothing more.
//
// Thread-safety: OperationJournal is a view over a connection the caller
// owns and adds no state or lock of its own. The caller holds the desktop
// workspace's journal mutex for the whole of each call (and across one
// operation's claim, file change and record while applying a batch); the
// connection must outlive the view. Across processes, SQLite's write lock
// (taken by BEGIN IMMEDIATE) and the 5-second busy timeout serialise writers.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "sorvane/base/sqlite.h"

namespace sorvane::journal {

// The state of one entry, stored as its text ("pending", "approved",
// "in_flight", "applied", "needs_attention").
enum class OperationState { Pending, Approved, InFlight, Applied, NeedsAttention };

// The stored text of a state.
std::string_view state_text(OperationState state);
// The state of a stored text; nothing for any other text.
std::optional<OperationState> parse_state(std::string_view text);

// One operations_v1 row as read (the claim token is not part of it).
struct OperationRecord {
  std::string id;
  std::string intent;  // intent record text, exactly as entered
  std::string digest;  // BLAKE3 of intent, 64 lowercase hex characters
  OperationState state = OperationState::Pending;
  // The outcome record once applied; the release note or attention reason
  // otherwise; absent before any of these.
  std::optional<std::string> outcome;

  friend bool operator==(const OperationRecord&, const OperationRecord&) = default;
};

// The right to change the file of one entry.
struct ExecutionClaim {
  OperationRecord record;   // the entry as it stood when the claim was made
  std::string claim_token;  // 64 lowercase hex characters, as stored

  friend bool operator==(const ExecutionClaim&, const ExecutionClaim&) = default;
};

// The result of a successful OperationJournal::claim.
struct ClaimOutcome {
  // The entry was approved and is now in_flight under a new token.
  struct Claimed {
    ExecutionClaim claim;
  };
  // The entry is applied; nothing changed.
  struct AlreadyApplied {
    OperationRecord record;
  };
  // The entry is in_flight or needs_attention; nothing changed.
  struct Busy {
    OperationRecord record;
  };

  std::variant<Claimed, AlreadyApplied, Busy> value;

  // The entry in every case (for Claimed, the claimed record).
  const OperationRecord& record() const;
  // The claim when the outcome is Claimed, else null.
  const ExecutionClaim* claimed() const;
};

// One undo_receipts_v1 row.
struct UndoRecord {
  std::string operation_id;
  std::string request_id;
  std::string receipt;

  friend bool operator==(const UndoRecord&, const UndoRecord&) = default;
};

// The error of every journal operation and of journal::open.
class JournalError {
 public:
  enum class Kind {
    Database,                     // the database layer failed (or held an unknown state text)
    InvalidInput,                 // an argument outside its length or count bounds
    UnknownOperation,             // no operations_v1 row has the id
    IdReusedWithDifferentIntent,  // enqueue of an existing id with another intent
    ApprovalMismatch,             // the approved digest differs from the stored one
    InvalidTransition,            // not allowed in the row's state, token mismatch, receipt refused
    UnsupportedSchema,            // journal::open refuses the file
  };

  // Any kind but Database.
  explicit JournalError(Kind kind) : kind_(kind) {}
  // Kind::Database carrying the database layer's error.
  static JournalError database(const sqlite::Error& error);

  Kind kind() const { return kind_; }
  // SQLite's primary result code for Database, 0 otherwise.
  int sqlite_code() const { return sqlite_code_; }
  // The database layer's description for Database, empty otherwise.
  const std::string& detail() const { return detail_; }

  // "operation journal error: <Kind>", and for Database
  // "operation journal error: Database(<description>)".
  std::string text() const;

  friend bool operator==(const JournalError&, const JournalError&) = default;

 private:
  Kind kind_;
  int sqlite_code_ = 0;
  std::string detail_;
};

// The variant's name as it appears in texts ("Database", "InvalidInput", ...).
std::string_view kind_name(JournalError::Kind kind);

// Opens (creating, migrating) "operations.sqlite3" inside `data_folder`, which
// must exist. A new or empty file is initialised, a version-1 file migrated,
// a version-2 file completed; a file of another application, a newer version
// or an unknown database is refused with UnsupportedSchema and left exactly
// as it was. Every other failure is Database. The connection has a 5-second
// busy timeout, synchronous FULL and foreign keys on; the file is in WAL mode.
std::expected<sqlite::Connection, JournalError> open(const std::filesystem::path& data_folder);

// Reads one entry; nothing when no row has the id (not an error).
std::expected<std::optional<OperationRecord>, JournalError> read(sqlite::Connection& connection,
                                                                 std::string_view id);

// Length bounds, in bytes, checked before the database is touched.
inline constexpr std::size_t kMaxIdBytes = 256;           // enqueue's id, undo request id
inline constexpr std::size_t kMaxTextBytes = 1'048'576;   // intent, outcome, note, reason, receipt
inline constexpr std::size_t kMaxReviewedEntries = 10'000;

class OperationJournal {
 public:
  // `connection` must remain live while this view is in use.
  explicit OperationJournal(sqlite::Connection& connection) : conn_(&connection) {}

  OperationJournal(const OperationJournal&) = delete;
  OperationJournal& operator=(const OperationJournal&) = delete;

  // Enters an intent as pending. The same id with the same intent returns the
  // stored entry unchanged, whatever its state; another intent gives
  // IdReusedWithDifferentIntent. id: 1..256 bytes; intent: 1 byte..1 MiB.
  std::expected<OperationRecord, JournalError> enqueue(std::string_view id, std::string_view intent);

  // Approves every (id, digest) pair, all or nothing, in one transaction. The
  // digest is compared before the state: a wrong digest is ApprovalMismatch
  // whatever the state; in_flight, applied, needs_attention are
  // InvalidTransition. 1..10,000 pairs.
  std::expected<void, JournalError> approve_reviewed(
      std::span<const std::pair<std::string, std::string>> reviewed);

  // approved -> in_flight under a new token (Claimed); applied gives
  // AlreadyApplied; in_flight and needs_attention give Busy; pending is
  // InvalidTransition.
  std::expected<ClaimOutcome, JournalError> claim(std::string_view id);

  // in_flight -> applied with `outcome` stored, when the stored token equals
  // the claim's. Repeating the same outcome under the same claim succeeds and
  // changes nothing. outcome: 1 byte..1 MiB.
  std::expected<void, JournalError> record_applied(const ExecutionClaim& claim, std::string_view outcome);

  // in_flight -> approved, token cleared, `note` kept in the outcome column, so
  // the entry can be claimed again. An unknown id is InvalidTransition.
  std::expected<void, JournalError> release_unapplied(const ExecutionClaim& claim, std::string_view note);

  // in_flight -> needs_attention with `reason` in the outcome column; the token
  // stays. An unknown id is InvalidTransition.
  std::expected<void, JournalError> record_needs_attention(const ExecutionClaim& claim,
                                                           std::string_view reason);

  // For an in_flight entry: replaces its token and returns the new claim (the
  // old claim stops matching at this commit). Any other state: nothing, and
  // nothing changes.
  std::expected<std::optional<ExecutionClaim>, JournalError> begin_recovery(std::string_view id);

  // Stores the receipt of undoing an applied entry; at most one receipt per
  // operation and one operation per request id (else InvalidTransition). The
  // entry stays applied. request_id: 1..256 bytes; receipt: 1 byte..1 MiB.
  std::expected<void, JournalError> record_undo(std::string_view request_id, std::string_view operation_id,
                                                std::string_view receipt);

  // The receipt stored under `request_id` or for `operation_id`. When both
  // exist as different rows, the row of `operation_id` is the answer. Pass
  // the empty text as request_id to look up by operation alone.
  std::expected<std::optional<UndoRecord>, JournalError> find_undo(std::string_view request_id,
                                                                   std::string_view operation_id);

 private:
  sqlite::Connection* conn_;
};

}  // namespace sorvane::journal
