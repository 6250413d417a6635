// The journal's operations. Each is one IMMEDIATE transaction over
// primary-key lookups (read, check, write, commit) or one conditional UPDATE
// whose WHERE clause carries the whole check. A failure after the begin rolls
// back (sqlite::Transaction's destructor), so the database is exactly as it
// was before the call.
//
// Every statement is compiled once per connection and kept by it
// (prepare_cached): a batch runs the same few statements thousands of times,
// and compiling them again each time cost more than running them. A kept
// statement is reset when it is given back, so it holds no lock between calls.

#include <sqlite3.h>

#include <string>

#include "sorvane/base/text.h"
#include "sorvane/desktop/hashing.h"
#include "sorvane/desktop/journal.h"
#include "sorvane/desktop/journal_format.h"

namespace sorvane::journal {
namespace {

using sqlite::Connection;
using sqlite::Transaction;

JournalError db(const sqlite::Error& error) { return JournalError::database(error); }
JournalError fail(JournalError::Kind kind) { return JournalError(kind); }

// Empty text is refused as well as text that is too long. The size is in bytes, not characters,
// and a text of exactly max bytes passes.
bool within(std::string_view text, std::size_t max) { return !text.empty() && text.size() <= max; }

// Runs one fixed statement with its parameters bound as ?1, ?2, ...
template <typename... Args>
std::expected<void, JournalError> execute(Connection& conn, sqlite::SqlText sql, const Args&... args) {
  // Success means the statement ran, not that it touched a row. A caller that needs a row changed
  // has to look at changes() straight afterwards.
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(db(stmt.error()));
  if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(db(bound.error()));
  if (auto done = stmt->run(); !done) return std::unexpected(db(done.error()));
  return {};
}

// An immediate transaction takes SQLite's write lock at the start, so no other connection can
// change a row between the check a method makes and the write that relies on it.
std::expected<Transaction, JournalError> begin(Connection& conn) {
  auto tx = Transaction::begin(conn, Transaction::Kind::Immediate);
  if (!tx) return std::unexpected(db(tx.error()));
  return std::move(*tx);
}

std::expected<void, JournalError> commit(Transaction& tx) {
  if (auto done = tx.commit(); !done) return std::unexpected(db(done.error()));
  return {};
}

// A column that is not stored as the expected type is a database-layer fault,
// as is a state text outside the five.
JournalError column_fault(const char* what) {
  return db(sqlite::Error{SQLITE_MISMATCH, SQLITE_MISMATCH, std::string("unexpected column type: ") + what});
}

// For methods that need the entry to be there: the empty result that read() gives for an unknown
// id becomes an UnknownOperation error here.
std::expected<OperationRecord, JournalError> existing(Connection& conn, std::string_view id) {
  auto row = read(conn, id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(fail(JournalError::Kind::UnknownOperation));
  return std::move(**row);
}

// 32 random bytes from SQLite, as 64 lowercase hexadecimal characters.
std::expected<std::string, JournalError> new_claim_token(Connection& conn) {
  auto stmt = conn.prepare_cached(format::kNewClaimToken);
  if (!stmt) return std::unexpected(db(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row || stmt->column_type(0) != SQLITE_TEXT) return std::unexpected(column_fault("claim token"));
  return stmt->column_text(0);
}

std::string blake3_hex(std::string_view bytes) { return hex_lower(hashing::blake3(bytes)); }

}  // namespace

// An unknown id is an empty optional, not an error. No transaction is opened here, so the methods
// below can call it inside their own and undo_operation can call it with none.
std::expected<std::optional<OperationRecord>, JournalError> read(Connection& connection, std::string_view id) {
  auto stmt = connection.prepare_cached(format::kReadOperation);
  if (!stmt) return std::unexpected(db(stmt.error()));
  if (auto bound = stmt->bind(1, id); !bound) return std::unexpected(db(bound.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return std::optional<OperationRecord>();

  // The types are checked before any value is fetched, because SQLite converts a number or blob to
  // text on request and a damaged row would otherwise pass as a sound one.
  for (int column = 0; column < 4; ++column) {
    if (stmt->column_type(column) != SQLITE_TEXT) return std::unexpected(column_fault("operations_v1 text column"));
  }
  // The outcome is the one column that may be NULL, and it then reaches the record as an empty
  // optional.
  const int outcome_type = stmt->column_type(4);
  if (outcome_type != SQLITE_TEXT && outcome_type != SQLITE_NULL) {
    return std::unexpected(column_fault("operations_v1.outcome"));
  }
  const auto state = parse_state(stmt->column_text(3));
  if (!state) {
    return std::unexpected(db(sqlite::Error{SQLITE_ERROR, SQLITE_ERROR, "invalid operation state in operations_v1"}));
  }
  OperationRecord record;
  record.id = stmt->column_text(0);
  record.intent = stmt->column_text(1);
  record.digest = stmt->column_text(2);
  record.state = *state;
  record.outcome = stmt->column_optional_text(4);
  return std::optional<OperationRecord>(std::move(record));
}

// Repeating a call is harmless. Enqueuing id "a" with intent "x" twice gives the same entry both
// times, while "a" with intent "y" afterwards fails with IdReusedWithDifferentIntent and leaves
// the first entry as it was.
std::expected<OperationRecord, JournalError> OperationJournal::enqueue(std::string_view id, std::string_view intent) {
  if (!within(id, kMaxIdBytes) || !within(intent, kMaxTextBytes)) {
    return std::unexpected(fail(JournalError::Kind::InvalidInput));
  }
  // Hashing comes before the transaction, so the write lock is not held while the intent is
  // digested.
  const std::string digest = blake3_hex(intent);

  auto tx = begin(*conn_);
  if (!tx) return std::unexpected(tx.error());
  if (auto done = execute(*conn_, format::kInsertOperation, id, intent, digest); !done) {
    return std::unexpected(done.error());
  }
  // The insert's row count is not consulted. The row read back inside the same transaction
  // decides, whether it was written just now or was there before.
  auto stored = existing(*conn_, id);
  if (!stored) return std::unexpected(stored.error());
  // Whatever its state, an entry of the same intent is returned unchanged.
  if (stored->intent != intent || stored->digest != digest) {
    // A stored digest that differs ends here too, even when the intent text matches.
    return std::unexpected(fail(JournalError::Kind::IdReusedWithDifferentIntent));
  }
  if (auto done = commit(*tx); !done) return std::unexpected(done.error());
  return std::move(*stored);
}

// All the reviewed entries are approved or none is. If the third of five pairs fails its check,
// returning early destroys the transaction and the first two approvals are rolled back with it.
std::expected<void, JournalError> OperationJournal::approve_reviewed(
    std::span<const std::pair<std::string, std::string>> reviewed) {
  if (reviewed.empty() || reviewed.size() > kMaxReviewedEntries) {
    return std::unexpected(fail(JournalError::Kind::InvalidInput));
  }
  auto tx = begin(*conn_);
  if (!tx) return std::unexpected(tx.error());
  for (const auto& [id, digest] : reviewed) {
    auto stored = existing(*conn_, id);
    if (!stored) return std::unexpected(stored.error());
    // The digest comes first: an approval of other bytes than the stored
    // intent is a mismatch whatever the entry's state.
    if (stored->digest != digest) return std::unexpected(fail(JournalError::Kind::ApprovalMismatch));
    // An entry that is already approved passes, so sending the same review again succeeds. Once an
    // entry has been claimed or has finished, it can't be approved through here.
    if (stored->state != OperationState::Pending && stored->state != OperationState::Approved) {
      return std::unexpected(fail(JournalError::Kind::InvalidTransition));
    }
    if (auto done = execute(*conn_, format::kApprove, id); !done) return std::unexpected(done.error());
  }
  return commit(*tx);
}

// Hands an approved operation to one executor. Competing callers are serialised by the write lock:
// the first gets Claimed with a fresh token, and one that comes later finds the state moved on and
// gets Busy or AlreadyApplied with the record instead.
std::expected<ClaimOutcome, JournalError> OperationJournal::claim(std::string_view id) {
  auto tx = begin(*conn_);
  if (!tx) return std::unexpected(tx.error());
  auto stored = existing(*conn_, id);
  if (!stored) return std::unexpected(stored.error());

  ClaimOutcome outcome;
  switch (stored->state) {
    case OperationState::Pending:
      // A pending entry is an error rather than an outcome, since it has to be approved before
      // anything may carry it out.
      return std::unexpected(fail(JournalError::Kind::InvalidTransition));
    case OperationState::Approved: {
      // The token is the proof of ownership that record_applied, release_unapplied and
      // record_needs_attention later compare with the stored one.
      auto token = new_claim_token(*conn_);
      if (!token) return std::unexpected(token.error());
      if (auto done = execute(*conn_, format::kClaim, id, *token); !done) return std::unexpected(done.error());
      // Read again so that the claim carries the row as the update left it, not the approved
      // version fetched above.
      auto claimed = existing(*conn_, id);
      if (!claimed) return std::unexpected(claimed.error());
      outcome.value = ClaimOutcome::Claimed{ExecutionClaim{std::move(*claimed), std::move(*token)}};
      break;
    }
    case OperationState::Applied:
      outcome.value = ClaimOutcome::AlreadyApplied{std::move(*stored)};
      break;
    // Both states answer Busy; a caller that must tell them apart can look at the state in the
    // returned record.
    case OperationState::InFlight:
    case OperationState::NeedsAttention:
      outcome.value = ClaimOutcome::Busy{std::move(*stored)};
      break;
  }
  // The claim is handed out only after the commit succeeds. Otherwise an executor could start work
  // under a token the journal had rolled back.
  if (auto done = commit(*tx); !done) return std::unexpected(done.error());
  return outcome;
}

// Stores the result of work done under a claim. The order is bounds, entry, token, then state, so
// a caller with an outdated token is refused before the stored outcome is compared with its own.
std::expected<void, JournalError> OperationJournal::record_applied(const ExecutionClaim& claim,
                                                                   std::string_view outcome) {
  if (!within(outcome, kMaxTextBytes)) return std::unexpected(fail(JournalError::Kind::InvalidInput));
  const std::string& id = claim.record.id;

  auto tx = begin(*conn_);
  if (!tx) return std::unexpected(tx.error());
  auto stored = existing(*conn_, id);
  if (!stored) return std::unexpected(stored.error());

  // OperationRecord has no token in what read() fills, so the token is fetched separately, within
  // the same transaction and thus from the same version of the row.
  auto stmt = conn_->prepare_cached(format::kReadClaimToken);
  if (!stmt) return std::unexpected(db(stmt.error()));
  if (auto bound = stmt->bind(1, id); !bound) return std::unexpected(db(bound.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return std::unexpected(fail(JournalError::Kind::UnknownOperation));
  const std::optional<std::string> token = stmt->column_optional_text(0);
  // If begin_recovery has replaced token A with token B, an executor still holding A is turned
  // away here and can't overwrite what the recovery decides. A NULL token matches no claim.
  if (!token || *token != claim.claim_token) return std::unexpected(fail(JournalError::Kind::InvalidTransition));

  if (stored->state == OperationState::InFlight) {
    // The token stays stored: it names the claim the outcome came from.
    if (auto done = execute(*conn_, format::kRecordApplied, id, outcome); !done) return std::unexpected(done.error());
    return commit(*tx);
  }
  // Covers a caller that lost the answer to its first call. Repeating outcome "x" over a stored
  // "x" succeeds without a write, while "y" over a stored "x" falls through to InvalidTransition.
  if (stored->state == OperationState::Applied && stored->outcome && *stored->outcome == outcome) {
    return commit(*tx);  // the same record repeated under the same claim
  }
  return std::unexpected(fail(JournalError::Kind::InvalidTransition));
}

// Gives a claim back with a note. Parameters are bound by position, so the id, note and token must
// stay in the order the SQL numbers them.
std::expected<void, JournalError> OperationJournal::release_unapplied(const ExecutionClaim& claim,
                                                                      std::string_view note) {
  if (!within(note, kMaxTextBytes)) return std::unexpected(fail(JournalError::Kind::InvalidInput));
  if (auto done = execute(*conn_, format::kReleaseUnapplied, claim.record.id, note, claim.claim_token); !done) {
    return std::unexpected(done.error());
  }
  // SQLite's count belongs to the latest completed write on this connection, so it must be read
  // before another write runs. Zero rows means the condition did not hold, and an unknown id is
  // reported as InvalidTransition as well, not as UnknownOperation.
  if (conn_->changes() != 1) return std::unexpected(fail(JournalError::Kind::InvalidTransition));
  return {};
}

// Works as release_unapplied does, with one conditional update and no separate read, and it
// likewise needs a non-empty text and the current token.
std::expected<void, JournalError> OperationJournal::record_needs_attention(const ExecutionClaim& claim,
                                                                           std::string_view reason) {
  if (!within(reason, kMaxTextBytes)) return std::unexpected(fail(JournalError::Kind::InvalidInput));
  if (auto done = execute(*conn_, format::kRecordNeedsAttention, claim.record.id, reason, claim.claim_token);
      !done) {
    return std::unexpected(done.error());
  }
  if (conn_->changes() != 1) return std::unexpected(fail(JournalError::Kind::InvalidTransition));
  return {};
}

// Takes over an operation left in flight by giving it a new token, which makes the earlier
// holder's claim worthless. An entry in another state yields an empty optional, meaning there is
// nothing to recover, while an unknown id is an error.
std::expected<std::optional<ExecutionClaim>, JournalError> OperationJournal::begin_recovery(std::string_view id) {
  auto tx = begin(*conn_);
  if (!tx) return std::unexpected(tx.error());
  auto stored = existing(*conn_, id);
  if (!stored) return std::unexpected(stored.error());
  if (stored->state != OperationState::InFlight) {
    // Nothing has been written yet, so the transaction is simply ended and the write lock
    // released.
    tx->rollback();
    return std::optional<ExecutionClaim>();
  }
  auto token = new_claim_token(*conn_);
  if (!token) return std::unexpected(token.error());
  if (auto done = execute(*conn_, format::kReplaceClaimToken, id, *token); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = commit(*tx); !done) return std::unexpected(done.error());
  // The record read before the update still serves, unlike in claim(): the entry was already in
  // flight and the replaced token is not part of the record.
  return std::optional<ExecutionClaim>(ExecutionClaim{std::move(*stored), std::move(*token)});
}

// Keeps the proof that an operation was undone. undo_operation calls this after the file is back
// in place, so a failure here leaves a restored file without a receipt, and a retry has to
// recognise that from the file itself.
std::expected<void, JournalError> OperationJournal::record_undo(std::string_view request_id,
                                                                std::string_view operation_id,
                                                                std::string_view receipt) {
  if (!within(request_id, kMaxIdBytes) || !within(receipt, kMaxTextBytes)) {
    return std::unexpected(fail(JournalError::Kind::InvalidInput));
  }
  auto tx = begin(*conn_);
  if (!tx) return std::unexpected(tx.error());
  auto stored = existing(*conn_, operation_id);
  if (!stored) return std::unexpected(stored.error());
  // Only the receipt is added; the entry stays applied. Whether an operation was undone is
  // therefore learned from find_undo, not from its state.
  if (stored->state != OperationState::Applied) return std::unexpected(fail(JournalError::Kind::InvalidTransition));
  if (auto done = execute(*conn_, format::kInsertUndoReceipt, operation_id, request_id, receipt); !done) {
    return std::unexpected(done.error());
  }
  // Nothing inserted: the operation already has a receipt, or the request id
  // belongs to another operation.
  if (conn_->changes() != 1) return std::unexpected(fail(JournalError::Kind::InvalidTransition));
  return commit(*tx);
}

// The receipt found may belong to a different operation, because the request id can match on its
// own. Callers must compare operation_id, as undo_operation does, before taking the result as
// their own undo.
std::expected<std::optional<UndoRecord>, JournalError> OperationJournal::find_undo(std::string_view request_id,
                                                                                   std::string_view operation_id) {
  auto stmt = conn_->prepare_cached(format::kFindUndoReceipt);
  if (!stmt) return std::unexpected(db(stmt.error()));
  if (auto bound = stmt->bind_all(request_id, operation_id); !bound) return std::unexpected(db(bound.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return std::optional<UndoRecord>();
  for (int column = 0; column < 3; ++column) {
    if (stmt->column_type(column) != SQLITE_TEXT) return std::unexpected(column_fault("undo_receipts_v1"));
  }
  // The fields are filled by position, so the query's column order and the order of UndoRecord's
  // members have to change together.
  return std::optional<UndoRecord>(UndoRecord{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2)});
}

}  // namespace sorvane::journal
