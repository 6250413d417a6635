// ItemResult: how one operation of an approved batch ended (applied, already
// applied, or failed with a code, a retryable flag and one sentence for users),
// and its wire form, which a phone receives inside its "batch_result" reply.
//
// Thread-safety: plain value types; to_wire is a pure function of the record.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace sorvane {

// What happened to one operation.
struct ItemOutcome {
  struct Applied {
    // The operation's journal digest (64 lowercase hexadecimal characters); a
    // phone presents it again to undo the operation.
    std::string undo_token;
    // Seconds since 1970, the completion time recorded in the history.
    std::int64_t completed_at = 0;
    // True when an earlier request had applied it and nothing was done now.
    bool already_applied = false;

    friend bool operator==(const Applied&, const Applied&) = default;
  };
  struct Failed {
    std::string message;  // one sentence for users
    // One of "missing", "modified", "collision", "permission_denied",
    // "unsupported", "unavailable", "unknown", "idempotency_conflict".
    std::string code;
    bool retryable = false;  // repeating the same request later can succeed

    friend bool operator==(const Failed&, const Failed&) = default;
  };

  std::variant<Applied, Failed> value;

  ItemOutcome(Applied a) : value(std::move(a)) {}  // NOLINT(google-explicit-constructor)
  ItemOutcome(Failed f) : value(std::move(f)) {}   // NOLINT(google-explicit-constructor)

  const Applied* applied() const { return std::get_if<Applied>(&value); }
  const Failed* failed() const { return std::get_if<Failed>(&value); }

  friend bool operator==(const ItemOutcome&, const ItemOutcome&) = default;
};

struct ItemResult {
  std::string operation_id;  // as the batch gave it (not the journal id)
  std::string filename;      // shown to users; "photo" when the file cannot be found
  ItemOutcome outcome;

  static ItemResult applied(std::string operation_id, std::string filename, std::string undo_token,
                            std::int64_t completed_at, bool already_applied);
  // Copies the three texts.
  static ItemResult failed(std::string operation_id, std::string filename, std::string code, bool retryable,
                           std::string message);

  // The wire form: one flat JSON object as compact text, keys in ascending
  // byte order, no key ever null, the file name never included.
  //   applied: {"completedAt":UTC text,"operationId":S,"status":"applied"|
  //             "already_applied","undoToken":S}
  //   failed:  {"code":S,"message":S,"operationId":S,"retryable":B,
  //             "status":"failed"}
  // The completion time is written by clock::format_utc. Texts are escaped as
  // every reply to a phone is (quotation mark, backslash and bytes below 0x20
  // only); an ill-formed UTF-8 sequence is replaced by U+FFFD. Never fails.
  std::string to_wire() const;

  friend bool operator==(const ItemResult&, const ItemResult&) = default;
};

}  // namespace sorvane
