// The operation journal's state machine, claim tokens, bounds and undo
// receipts, on a real operations database in a temporary folder.

#include "sorvane/desktop/journal.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sorvane/base/sqlite.h"
#include "temp_dir.h"

namespace sorvane::journal {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Kind = JournalError::Kind;
using Reviewed = std::vector<std::pair<std::string, std::string>>;

// The bound is inclusive: a text of this many bytes is accepted and one byte more is refused.
constexpr std::size_t kMiB = 1'048'576;

// The text of an expected value or of its error, so cases compare as texts.
template <typename T>
std::string result_text(const std::expected<T, JournalError>& r) {
  // Success drops the value and failure keeps only the kind, so the state table can list answers
  // of calls with different return types side by side.
  return r ? "ok" : std::string(kind_name(r.error().kind()));
}

// Uppercase digits are refused as well. The length test comes first, so an empty text is not taken
// for valid.
bool is_lower_hex64(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Gives each test its own folder, database and journal, so ids can be reused between tests. The
// helpers read the stored row back through the same connection the journal uses, which checks what
// was written and not only what a call returned.
class JournalTest : public ::testing::Test {
 public:  // the state table's operations call the helpers
  void SetUp() override {
    auto opened = open(dir_.path());
    // A fatal failure here makes GoogleTest skip the test body, so no test goes on to use the
    // empty optionals.
    ASSERT_TRUE(opened) << opened.error().text();
    // The connection has to move into the member before the journal is built on it: the local
    // result ends with this function, while the journal goes on using the connection.
    conn_.emplace(std::move(*opened));
    journal_.emplace(*conn_);
  }

  OperationJournal& journal() { return *journal_; }
  sqlite::Connection& conn() { return *conn_; }

  // An unknown id and a failed read both give nullopt, but the failed read also marks the test as
  // failed.
  std::optional<OperationRecord> row(const std::string& id) {
    auto r = read(conn(), id);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::nullopt;
  }

  // Reads the column with its own SQL, so the check does not depend on the token the journal hands
  // out. The row has to exist; nullopt then means that the column is NULL.
  std::optional<std::string> stored_token(const std::string& id) {
    auto stmt = conn().prepare("SELECT claim_token FROM operations_v1 WHERE id=?1");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind(1, id));
    auto stepped = stmt->step();
    EXPECT_TRUE(stepped && *stepped);
    return stmt->column_optional_text(0);
  }

  // The whole row including its token, to prove a refused call changed nothing.
  std::string dump(const std::string& id) {
    auto r = row(id);
    // A missing row has a text of its own, so a call that wrongly created one is noticed when
    // dumps are compared.
    if (!r) return "-";
    return r->intent + "|" + r->digest + "|" + std::string(state_text(r->state)) + "|" +
           r->outcome.value_or("NULL") + "|" + stored_token(id).value_or("NULL");
  }

  // Only for ids that are already stored, because the row is used without a check.
  std::string digest_of(const std::string& id) { return row(id)->digest; }

  // Drives a new entry to `state`; its live claim when it has one.
  std::optional<ExecutionClaim> make(const std::string& id, OperationState state) {
    // The entry gets to its state through the journal's own calls, in the order enqueue, approve,
    // claim, record, and stops at the state asked for. The state table relies on the exact texts
    // "intent of <id>" and "outcome of <id>" when it repeats a call with equal content.
    auto entered = journal().enqueue(id, "intent of " + id);
    EXPECT_TRUE(entered);
    if (state == OperationState::Pending) return std::nullopt;
    EXPECT_TRUE(journal().approve_reviewed(Reviewed{{id, entered->digest}}));
    if (state == OperationState::Approved) return std::nullopt;
    auto claimed = journal().claim(id);
    EXPECT_TRUE(claimed && claimed->claimed());
    // Copied out, because the result it points into ends with this function.
    ExecutionClaim claim = *claimed->claimed();
    if (state == OperationState::Applied) {
      EXPECT_TRUE(journal().record_applied(claim, "outcome of " + id));
    }
    if (state == OperationState::NeedsAttention) {
      EXPECT_TRUE(journal().record_needs_attention(claim, "reason"));
    }
    // For applied and needs_attention the claim is already settled, but its token still equals the
    // one in the row. That lets the table test a second call under the right token.
    return claim;
  }

  // A claim for `id` with a token that was never stored.
  static ExecutionClaim forged(const std::string& id) {
    // The token has the right length and only hex digits, so a refusal is due to the mismatch and
    // not to the form. Only the id of the record is filled in.
    ExecutionClaim claim;
    claim.record.id = id;
    claim.claim_token = std::string(64, 'f');
    return claim;
  }

  // Members are destroyed in reverse order: first the journal, then the connection it uses, then
  // the folder that holds the open file. Declaring them in another order would break that.
  TempDir dir_;
  std::optional<sqlite::Connection> conn_;
  std::optional<OperationJournal> journal_;
};

// Every operation against every starting state: the answer and the state the
// row is left in. A refusal must leave the row exactly as it was.
TEST_F(JournalTest, StateMachineTable) {
  struct Entry {
    std::string id;
    std::optional<ExecutionClaim> claim;  // the live claim, when the state has one
  };
  using Op = std::function<std::string(JournalTest&, const Entry&)>;
  // The position in both arrays is the starting state, in the same order as the starts array
  // below. Changing one order means changing all three.
  struct Row {
    const char* name;
    Op op;
    // Per starting state: no row, pending, approved, in_flight, applied, needs_attention.
    std::array<const char*, 6> answer;
    std::array<const char*, 6> after;  // state text afterwards, "-" for no row
  };
  // A start without a claim still needs one to pass in, so it gets a forged one. In the rows named
  // "token matches", only in_flight, applied and needs_attention therefore use a real token.
  auto live_or_forged = [](const Entry& e) { return e.claim ? *e.claim : forged(e.id); };

  const std::vector<Row> rows = {
      {"enqueue, same intent",
       [](JournalTest& t, const Entry& e) { return result_text(t.journal().enqueue(e.id, "intent of " + e.id)); },
       {"ok", "ok", "ok", "ok", "ok", "ok"},
       {"pending", "pending", "approved", "in_flight", "applied", "needs_attention"}},
      {"enqueue, other intent",
       [](JournalTest& t, const Entry& e) { return result_text(t.journal().enqueue(e.id, "other intent")); },
       {"ok", "IdReusedWithDifferentIntent", "IdReusedWithDifferentIntent", "IdReusedWithDifferentIntent",
        "IdReusedWithDifferentIntent", "IdReusedWithDifferentIntent"},
       {"pending", "pending", "approved", "in_flight", "applied", "needs_attention"}},
      {"approve_reviewed, digest equal",
       [](JournalTest& t, const Entry& e) {
         // Without a row there is no digest to read. The zeros only fill the argument, and the
         // answer is UnknownOperation.
         auto r = t.row(e.id);
         const std::string digest = r ? r->digest : std::string(64, '0');
         return result_text(t.journal().approve_reviewed(Reviewed{{e.id, digest}}));
       },
       {"UnknownOperation", "ok", "ok", "InvalidTransition", "InvalidTransition", "InvalidTransition"},
       {"-", "approved", "approved", "in_flight", "applied", "needs_attention"}},
      {"approve_reviewed, digest differs",
       [](JournalTest& t, const Entry& e) {
         // The digest is judged before the state: an applied entry answers ApprovalMismatch here
         // but InvalidTransition when the digest is right.
         return result_text(t.journal().approve_reviewed(Reviewed{{e.id, std::string(64, '0')}}));
       },
       {"UnknownOperation", "ApprovalMismatch", "ApprovalMismatch", "ApprovalMismatch", "ApprovalMismatch",
        "ApprovalMismatch"},
       {"-", "pending", "approved", "in_flight", "applied", "needs_attention"}},
      {"claim",
       [](JournalTest& t, const Entry& e) -> std::string {
         // A claim that cannot be had is not an error when the entry is in_flight, applied or
         // needs_attention; it comes back as a successful result of another variant. A pending
         // entry is an error, because nobody has approved it.
         auto r = t.journal().claim(e.id);
         if (!r) return std::string(kind_name(r.error().kind()));
         if (r->claimed()) return "Claimed";
         if (std::holds_alternative<ClaimOutcome::AlreadyApplied>(r->value)) return "AlreadyApplied";
         return "Busy";
       },
       {"UnknownOperation", "InvalidTransition", "Claimed", "Busy", "AlreadyApplied", "Busy"},
       {"-", "pending", "in_flight", "in_flight", "applied", "needs_attention"}},
      {"record_applied, token matches, same outcome",
       [=](JournalTest& t, const Entry& e) {
         // From applied this is a repeat of the call that make() already did, with the same token
         // and the same text, and it succeeds without a change.
         return result_text(t.journal().record_applied(live_or_forged(e), "outcome of " + e.id));
       },
       {"UnknownOperation", "InvalidTransition", "InvalidTransition", "ok", "ok", "InvalidTransition"},
       {"-", "pending", "approved", "applied", "applied", "needs_attention"}},
      {"record_applied, token matches, another outcome",
       [=](JournalTest& t, const Entry& e) {
         // From in_flight any outcome is the first one and is accepted. From applied the text
         // differs from the stored one, so the call is refused and the first outcome stays.
         return result_text(t.journal().record_applied(live_or_forged(e), "another outcome"));
       },
       {"UnknownOperation", "InvalidTransition", "InvalidTransition", "ok", "InvalidTransition",
        "InvalidTransition"},
       {"-", "pending", "approved", "applied", "applied", "needs_attention"}},
      {"record_applied, token differs",
       [](JournalTest& t, const Entry& e) {
         // The outcome text equals the stored one, yet applied still refuses: repeating a result
         // needs the token as well.
         return result_text(t.journal().record_applied(forged(e.id), "outcome of " + e.id));
       },
       {"UnknownOperation", "InvalidTransition", "InvalidTransition", "InvalidTransition", "InvalidTransition",
        "InvalidTransition"},
       {"-", "pending", "approved", "in_flight", "applied", "needs_attention"}},
      {"release_unapplied, token matches",
       [=](JournalTest& t, const Entry& e) {
         // An id without a row answers InvalidTransition here, while record_applied answers
         // UnknownOperation for the same case. Callers cannot use this call to learn whether an
         // entry exists.
         return result_text(t.journal().release_unapplied(live_or_forged(e), "note"));
       },
       {"InvalidTransition", "InvalidTransition", "InvalidTransition", "ok", "InvalidTransition",
        "InvalidTransition"},
       {"-", "pending", "approved", "approved", "applied", "needs_attention"}},
      {"release_unapplied, token differs",
       [](JournalTest& t, const Entry& e) { return result_text(t.journal().release_unapplied(forged(e.id), "note")); },
       {"InvalidTransition", "InvalidTransition", "InvalidTransition", "InvalidTransition", "InvalidTransition",
        "InvalidTransition"},
       {"-", "pending", "approved", "in_flight", "applied", "needs_attention"}},
      {"record_needs_attention, token matches",
       [=](JournalTest& t, const Entry& e) {
         // An entry already in needs_attention refuses a new reason even under its own token, so
         // the first reason stays.
         return result_text(t.journal().record_needs_attention(live_or_forged(e), "why"));
       },
       {"InvalidTransition", "InvalidTransition", "InvalidTransition", "ok", "InvalidTransition",
        "InvalidTransition"},
       {"-", "pending", "approved", "needs_attention", "applied", "needs_attention"}},
      {"record_needs_attention, token differs",
       [](JournalTest& t, const Entry& e) {
         return result_text(t.journal().record_needs_attention(forged(e.id), "why"));
       },
       {"InvalidTransition", "InvalidTransition", "InvalidTransition", "InvalidTransition", "InvalidTransition",
        "InvalidTransition"},
       {"-", "pending", "approved", "in_flight", "applied", "needs_attention"}},
      {"begin_recovery",
       [](JournalTest& t, const Entry& e) -> std::string {
         // Only in_flight gives a claim. The state text stays in_flight while the token is
         // replaced, so the after column alone does not show the change.
         auto r = t.journal().begin_recovery(e.id);
         if (!r) return std::string(kind_name(r.error().kind()));
         return *r ? "claim" : "nothing";
       },
       {"UnknownOperation", "nothing", "nothing", "claim", "nothing", "nothing"},
       {"-", "pending", "approved", "in_flight", "applied", "needs_attention"}},
      {"record_undo",
       [](JournalTest& t, const Entry& e) {
         // The request id is built from the entry's id, so receipts of earlier combinations cannot
         // collide with this one. The undo is kept as a separate receipt and the entry stays
         // applied.
         return result_text(t.journal().record_undo("undo-" + e.id, e.id, "receipt"));
       },
       {"UnknownOperation", "InvalidTransition", "InvalidTransition", "InvalidTransition", "ok",
        "InvalidTransition"},
       {"-", "pending", "approved", "in_flight", "applied", "needs_attention"}},
  };

  // The order has to match the columns of answer and after in every row above.
  const std::array<std::optional<OperationState>, 6> starts = {
      std::nullopt,           OperationState::Pending, OperationState::Approved, OperationState::InFlight,
      OperationState::Applied, OperationState::NeedsAttention};
  // Each combination gets an id of its own: 14 rows times 6 starts use op-0 to op-83. No
  // combination sees what an earlier one left behind.
  int serial = 0;
  for (const Row& r : rows) {
    for (std::size_t s = 0; s < starts.size(); ++s) {
      const std::string id = "op-" + std::to_string(serial++);
      SCOPED_TRACE(std::string(r.name) + " from " + (starts[s] ? std::string(state_text(*starts[s])) : "no row"));
      Entry entry{id, starts[s] ? make(id, *starts[s]) : std::nullopt};
      // Taken after make() and before the call, so it holds the starting state with its token and
      // outcome.
      const std::string before = dump(id);
      const std::string answer = r.op(*this, entry);
      EXPECT_EQ(answer, r.answer[s]);
      auto now = row(id);
      EXPECT_EQ(now ? std::string(state_text(now->state)) : "-", r.after[s]);
      // These three answers may change the row. Every other answer, including Busy, AlreadyApplied
      // and nothing, has to leave token and outcome as they were, which the state text alone would
      // not show. A claim on an in_flight entry, for example, answers Busy and must not replace
      // the running worker's token.
      if (answer != "ok" && answer != "Claimed" && answer != "claim") {
        EXPECT_EQ(dump(id), before);
      }
    }
  }
}

TEST_F(JournalTest, EnqueueStoresThePendingIntentWithItsBlake3Digest) {
  auto record = journal().enqueue("op-1", "abc");
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->id, "op-1");
  EXPECT_EQ(record->intent, "abc");
  // The hash covers the three bytes "abc" and nothing else: were the id mixed in, the value would
  // differ. Its 32 bytes are written as 64 lowercase hex digits.
  EXPECT_EQ(record->digest, "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_EQ(record->state, OperationState::Pending);
  EXPECT_EQ(record->outcome, std::nullopt);
  // The returned record has to equal the row read back, so enqueue cannot report something it did
  // not store.
  EXPECT_EQ(row("op-1"), *record);
  EXPECT_EQ(stored_token("op-1"), std::nullopt);
}

TEST_F(JournalTest, RepeatedEnqueueReturnsTheStoredEntryUnchanged) {
  auto claim = make("op-1", OperationState::Applied);
  ASSERT_TRUE(claim);
  auto again = journal().enqueue("op-1", "intent of op-1");
  ASSERT_TRUE(again);
  // A repeat does not put the entry back to pending. The caller sees how far it has come and what
  // the outcome was.
  EXPECT_EQ(again->state, OperationState::Applied);
  EXPECT_EQ(again->outcome, "outcome of op-1");

  // One byte changed: refused, row untouched.
  const std::string before = dump("op-1");
  // The text has the same length and differs only in its last character, so comparing lengths
  // would not be enough.
  auto changed = journal().enqueue("op-1", "intent of op-2");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind(), Kind::IdReusedWithDifferentIntent);
  EXPECT_EQ(dump("op-1"), before);
}

TEST_F(JournalTest, BoundsAreCheckedBeforeAnythingIsWritten) {
  // Both values sit exactly on their limits; the refused cases below go one byte over or are
  // empty.
  const std::string id256(256, 'i');
  const std::string intent_max(kMiB, 'x');
  auto at_limits = journal().enqueue(id256, intent_max);
  ASSERT_TRUE(at_limits) << at_limits.error().text();
  EXPECT_EQ(at_limits->intent.size(), kMiB);

  struct Case {
    const char* name;
    std::string id;
    std::string intent;
  };
  const std::vector<Case> refused = {
      {"empty id", "", "intent"},
      {"257-byte id", std::string(257, 'i'), "intent"},
      {"empty intent", "op-empty", ""},
      {"intent one byte over 1 MiB", "op-big", std::string(kMiB + 1, 'x')},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = journal().enqueue(c.id, c.intent);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::InvalidInput);
    // The refusal has to come before the insert. Reading with an id that enqueue refuses is
    // allowed and just finds nothing.
    EXPECT_EQ(row(c.id), std::nullopt);
  }

  // The claim is live and its token is right, so the size of the text is the only reason left for
  // the refusals below.
  auto claim = make("op-c", OperationState::InFlight);
  ASSERT_TRUE(claim);
  const std::string over(kMiB + 1, 'o');
  // All six calls run while the vector is being built, before the loop looks at the first result.
  const std::vector<std::pair<const char*, std::expected<void, JournalError>>> texts = {
      {"empty outcome", journal().record_applied(*claim, "")},
      {"outcome over 1 MiB", journal().record_applied(*claim, over)},
      {"empty note", journal().release_unapplied(*claim, "")},
      {"note over 1 MiB", journal().release_unapplied(*claim, over)},
      {"empty reason", journal().record_needs_attention(*claim, "")},
      {"reason over 1 MiB", journal().record_needs_attention(*claim, over)},
  };
  for (const auto& [name, r] : texts) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::InvalidInput);
  }
  EXPECT_EQ(row("op-c")->state, OperationState::InFlight);
  // None of the refused calls used up the claim, so the same token can still settle the entry
  // below.
  EXPECT_EQ(stored_token("op-c"), claim->claim_token);
  // At the limit the outcome is accepted.
  ASSERT_TRUE(journal().record_applied(*claim, std::string(kMiB, 'o')));

  // The entry is applied by now, the one state that accepts an undo, so again only the sizes can
  // be at fault.
  const std::vector<std::pair<const char*, std::expected<void, JournalError>>> undo = {
      {"empty request id", journal().record_undo("", "op-c", "receipt")},
      {"257-byte request id", journal().record_undo(std::string(257, 'r'), "op-c", "receipt")},
      {"empty receipt", journal().record_undo("req", "op-c", "")},
      {"receipt over 1 MiB", journal().record_undo("req", "op-c", over)},
  };
  for (const auto& [name, r] : undo) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::InvalidInput);
  }
  // An empty request id matches no receipt, so this searches by operation alone and shows that
  // none of the refused calls stored one.
  auto none = journal().find_undo("", "op-c");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_TRUE(journal().record_undo(std::string(256, 'r'), "op-c", std::string(kMiB, 'r')));
}

TEST_F(JournalTest, ApprovalIsAllOrNothing) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(journal().enqueue(id, std::string("intent ") + id));
  // The first two pairs are right and the third carries the digest of another entry. The mismatch
  // has to take back the approvals of a and b as well.
  const Reviewed wrong_third = {{"a", digest_of("a")}, {"b", digest_of("b")}, {"c", digest_of("a")}};
  auto r = journal().approve_reviewed(wrong_third);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::ApprovalMismatch);
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(row(id)->state, OperationState::Pending) << id;

  // The known entry comes first, so its approval would stay behind if the call stopped at the
  // unknown id without a rollback.
  const Reviewed unknown_last = {{"a", digest_of("a")}, {"ghost", digest_of("a")}};
  auto unknown = journal().approve_reviewed(unknown_last);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), Kind::UnknownOperation);
  EXPECT_EQ(row("a")->state, OperationState::Pending);

  // A pair may appear twice; the second time it is already approved.
  const Reviewed twice = {{"a", digest_of("a")}, {"b", digest_of("b")}, {"a", digest_of("a")}};
  ASSERT_TRUE(journal().approve_reviewed(twice));
  EXPECT_EQ(row("a")->state, OperationState::Approved);
  EXPECT_EQ(row("b")->state, OperationState::Approved);
  // An entry that is not on the list is left alone, even though its digest was offered in the
  // refused call above.
  EXPECT_EQ(row("c")->state, OperationState::Pending);
  // Approval hands out no token; that happens only in claim().
  EXPECT_EQ(stored_token("a"), std::nullopt);
}

TEST_F(JournalTest, ApprovalListSizeIsBounded) {
  ASSERT_TRUE(journal().enqueue("a", "intent"));
  // An empty list is refused and does not count as a success with nothing to do.
  auto empty = journal().approve_reviewed(Reviewed{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), Kind::InvalidInput);

  // Every pair is valid and repeats are allowed, so only the count of 10'001 can cause the
  // refusal.
  Reviewed too_many(10'001, {"a", digest_of("a")});
  auto over = journal().approve_reviewed(too_many);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), Kind::InvalidInput);
  EXPECT_EQ(row("a")->state, OperationState::Pending);

  // The first pair approves the entry and the other 9'999 find it approved already, which is
  // accepted.
  Reviewed at_limit(10'000, {"a", digest_of("a")});
  EXPECT_TRUE(journal().approve_reviewed(at_limit));
  EXPECT_EQ(row("a")->state, OperationState::Approved);
}

TEST_F(JournalTest, ClaimMakesAFreshTokenEachTime) {
  make("op-1", OperationState::Approved);
  auto first = journal().claim("op-1");
  ASSERT_TRUE(first);
  // This pointer leads into the result above, which therefore has to stay alive and unchanged for
  // as long as the claim is used.
  const ExecutionClaim* claim = first->claimed();
  ASSERT_NE(claim, nullptr);
  EXPECT_TRUE(is_lower_hex64(claim->claim_token)) << claim->claim_token;
  EXPECT_EQ(stored_token("op-1"), claim->claim_token);
  EXPECT_EQ(claim->record.state, OperationState::InFlight);
  // The record inside the claim is the row as it is after the claim, with the new state already in
  // it.
  EXPECT_EQ(first->record(), *row("op-1"));

  // Released and claimed again: a different token; the old claim is dead.
  ASSERT_TRUE(journal().release_unapplied(*claim, "file was busy"));
  auto released = row("op-1");
  EXPECT_EQ(released->state, OperationState::Approved);
  EXPECT_EQ(released->outcome, "file was busy");
  EXPECT_EQ(stored_token("op-1"), std::nullopt);
  // The release cleared the stored token, so the old claim matches nothing and cannot settle the
  // entry later.
  auto stale = journal().record_applied(*claim, "outcome");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), Kind::InvalidTransition);

  auto second = journal().claim("op-1");
  ASSERT_TRUE(second && second->claimed());
  // With a reused token the first holder could settle work that now belongs to the second one.
  EXPECT_NE(second->claimed()->claim_token, claim->claim_token);
  EXPECT_EQ(stored_token("op-1"), second->claimed()->claim_token);
  // The release note stays visible on the claimed record until an outcome replaces it.
  EXPECT_EQ(second->claimed()->record.outcome, "file was busy");
}

TEST_F(JournalTest, RecordAppliedIsIdempotentUnderTheSameClaimOnly) {
  auto claim = make("op-1", OperationState::InFlight);
  ASSERT_TRUE(claim);
  ASSERT_TRUE(journal().record_applied(*claim, "outcome A"));
  const std::string applied = dump("op-1");
  EXPECT_EQ(row("op-1")->outcome, "outcome A");
  EXPECT_EQ(stored_token("op-1"), claim->claim_token);  // kept

  // A caller that does not know whether its first call got through may repeat it. The answer is
  // success and the row stays byte for byte the same.
  EXPECT_TRUE(journal().record_applied(*claim, "outcome A"));
  EXPECT_EQ(dump("op-1"), applied);
  auto other = journal().record_applied(*claim, "outcome B");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), Kind::InvalidTransition);
  EXPECT_EQ(dump("op-1"), applied);

  // A new claim on finished work returns the stored outcome and no token, so the caller can report
  // the result without doing the work again.
  auto again = journal().claim("op-1");
  ASSERT_TRUE(again);
  ASSERT_TRUE(std::holds_alternative<ClaimOutcome::AlreadyApplied>(again->value));
  EXPECT_EQ(again->record().outcome, "outcome A");
  EXPECT_EQ(again->claimed(), nullptr);
}

TEST_F(JournalTest, NeedsAttentionKeepsTheTokenAndIsFinal) {
  auto claim = make("op-1", OperationState::InFlight);
  ASSERT_TRUE(claim);
  ASSERT_TRUE(journal().record_needs_attention(*claim, "file moved but not recorded"));
  auto r = row("op-1");
  EXPECT_EQ(r->state, OperationState::NeedsAttention);
  EXPECT_EQ(r->outcome, "file moved but not recorded");
  EXPECT_EQ(stored_token("op-1"), claim->claim_token);

  // Busy covers this state as well as a running claim, so a caller cannot conclude from it that a
  // worker is still active.
  auto busy = journal().claim("op-1");
  ASSERT_TRUE(busy);
  EXPECT_TRUE(std::holds_alternative<ClaimOutcome::Busy>(busy->value));
  // The call succeeds with no value. Recovery takes over only entries that are in_flight and does
  // not reopen this one.
  auto recovery = journal().begin_recovery("op-1");
  ASSERT_TRUE(recovery);
  EXPECT_EQ(*recovery, std::nullopt);
}

TEST_F(JournalTest, RecoveryReplacesTheToken) {
  auto old_claim = make("op-1", OperationState::InFlight);
  ASSERT_TRUE(old_claim);
  auto recovered = journal().begin_recovery("op-1");
  ASSERT_TRUE(recovered && *recovered);
  // The two stars pass through the expected value and then the optional. The reference points into
  // the result above, which has to outlive it.
  const ExecutionClaim& fresh = **recovered;
  EXPECT_TRUE(is_lower_hex64(fresh.claim_token));
  EXPECT_NE(fresh.claim_token, old_claim->claim_token);
  // The stored token is already the new one when the call returns, so from here on only the new
  // claim counts.
  EXPECT_EQ(stored_token("op-1"), fresh.claim_token);
  EXPECT_EQ(fresh.record, *row("op-1"));
  EXPECT_EQ(fresh.record.state, OperationState::InFlight);

  // The worker still holding the old claim can no longer settle anything.
  for (const auto& [name, r] : std::vector<std::pair<const char*, std::expected<void, JournalError>>>{
           {"record_applied", journal().record_applied(*old_claim, "late outcome")},
           {"release_unapplied", journal().release_unapplied(*old_claim, "late note")},
           {"record_needs_attention", journal().record_needs_attention(*old_claim, "late reason")},
       }) {
    // All three ways to settle an entry compare the token, so none of them can be used to get
    // round the recovery.
    SCOPED_TRACE(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::InvalidTransition);
  }
  EXPECT_EQ(row("op-1")->state, OperationState::InFlight);

  // The late calls above did not disturb the new claim; it can still finish the entry.
  ASSERT_TRUE(journal().record_applied(fresh, "recovered outcome"));
  EXPECT_EQ(row("op-1")->outcome, "recovered outcome");
}

TEST_F(JournalTest, UndoReceiptsAreOnePerOperationAndPerRequest) {
  make("a", OperationState::Applied);
  make("b", OperationState::Applied);
  ASSERT_TRUE(journal().record_undo("req-a", "a", "moved back to a.jpg"));
  EXPECT_EQ(row("a")->state, OperationState::Applied);

  // An empty request id matches no receipt, so the row is found through the operation.
  auto found = journal().find_undo("", "a");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, (UndoRecord{"a", "req-a", "moved back to a.jpg"}));
  // Here it is the other way round: no receipt belongs to "zzz", so the row is found through the
  // request.
  auto by_request = journal().find_undo("req-a", "zzz");
  ASSERT_TRUE(by_request && *by_request);
  EXPECT_EQ((*by_request)->operation_id, "a");

  // Even the same request for the same operation is refused, unlike a repeated record_applied.
  // Whoever retries has to look for an existing receipt with find_undo() first.
  for (const auto& [name, r] : std::vector<std::pair<const char*, std::expected<void, JournalError>>>{
           {"same operation, new request", journal().record_undo("req-a2", "a", "again")},
           {"same operation, same request", journal().record_undo("req-a", "a", "again")},
           {"request reused for another operation", journal().record_undo("req-a", "b", "receipt b")},
       }) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::InvalidTransition);
  }
  // The refused reuse of the request id left no receipt for b.
  EXPECT_EQ(*journal().find_undo("", "b"), std::nullopt);
  // The text "again" from the refused calls did not replace the first receipt.
  EXPECT_EQ(**journal().find_undo("", "a"), (UndoRecord{"a", "req-a", "moved back to a.jpg"}));

  auto nothing = journal().find_undo("unknown-request", "unknown-op");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, std::nullopt);
}

// With one row matching the request id and another the operation id, the
// answer is the asked operation's row, whatever order the rows were written in.
TEST_F(JournalTest, FindUndoPrefersTheAskedOperation) {
  for (const char* id : {"a", "b"}) make(id, OperationState::Applied);
  // The receipt of b is written first. Below, the query for a wants the later row and the one for
  // b the earlier row, so an answer that just followed the order of writing would get one of them
  // wrong.
  ASSERT_TRUE(journal().record_undo("req-b", "b", "receipt b"));
  ASSERT_TRUE(journal().record_undo("req-a", "a", "receipt a"));

  for (int repeat = 0; repeat < 3; ++repeat) {
    auto for_a = journal().find_undo("req-b", "a");
    ASSERT_TRUE(for_a && *for_a);
    EXPECT_EQ((*for_a)->operation_id, "a");
    auto for_b = journal().find_undo("req-a", "b");
    ASSERT_TRUE(for_b && *for_b);
    EXPECT_EQ((*for_b)->operation_id, "b");
  }
  // Only the request matches: that row, though it belongs to another operation.
  auto other = journal().find_undo("req-a", "c");
  ASSERT_TRUE(other && *other);
  EXPECT_EQ((*other)->operation_id, "a");
}

TEST_F(JournalTest, ReadOfAnUnknownIdIsNotAnError) {
  auto r = read(conn(), "nobody");
  // The read itself succeeded; that there is no such row is told by the empty optional inside.
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
}

TEST_F(JournalTest, AnUnknownStateTextIsADatabaseError) {
  // Only a damaged or foreign writer can store such a row: the table's CHECK
  // has to be switched off to make one.
  ASSERT_TRUE(conn().exec("PRAGMA ignore_check_constraints=ON"));
  ASSERT_TRUE(conn().exec(
      "INSERT INTO operations_v1(id,intent,digest,state,claim_token) VALUES('bad','i','d','exploded','t')"));
  // Switched back on before the calls under test, so they meet the table with its normal rules and
  // only the row is unusual.
  ASSERT_TRUE(conn().exec("PRAGMA ignore_check_constraints=OFF"));

  auto r = read(conn(), "bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Database);
  auto claimed = journal().claim("bad");
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().kind(), Kind::Database);
  // The unreadable state is what gets reported, although the stored digest 'd' is not the hash of
  // "i" either.
  auto again = journal().enqueue("bad", "i");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::Database);
  EXPECT_TRUE(conn().autocommit());  // every failed transaction was rolled back
}

TEST_F(JournalTest, AFailedTransactionLeavesTheConnectionUsable) {
  make("a", OperationState::Approved);
  // The id does not exist, so the claim fails inside its transaction. SQLite does not nest
  // transactions: one left open would make the next BEGIN on this connection fail.
  auto r = journal().claim("ghost");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::UnknownOperation);
  EXPECT_TRUE(conn().autocommit());
  // Proves in practice what autocommit reports: the same connection can start and finish another
  // transaction.
  EXPECT_TRUE(journal().claim("a"));
}

TEST(JournalErrorText, NamesTheVariant) {
  // Only the Database kind carries a detail, SQLite's own message in parentheses. The other kinds
  // print their bare name.
  const std::vector<std::pair<JournalError, std::string>> cases = {
      {JournalError(Kind::InvalidInput), "operation journal error: InvalidInput"},
      {JournalError(Kind::UnknownOperation), "operation journal error: UnknownOperation"},
      {JournalError(Kind::IdReusedWithDifferentIntent), "operation journal error: IdReusedWithDifferentIntent"},
      {JournalError(Kind::ApprovalMismatch), "operation journal error: ApprovalMismatch"},
      {JournalError(Kind::InvalidTransition), "operation journal error: InvalidTransition"},
      {JournalError(Kind::UnsupportedSchema), "operation journal error: UnsupportedSchema"},
      {JournalError::database(sqlite::Error{5, 5, "database is locked"}),
       "operation journal error: Database(database is locked)"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

// These texts are what the state column holds, and the CHECK of the table is written against them.
// A changed spelling would make existing rows unreadable.
TEST(OperationStateText, RoundTrips) {
  for (const auto& [state, text] : std::vector<std::pair<OperationState, std::string>>{
           {OperationState::Pending, "pending"},
           {OperationState::Approved, "approved"},
           {OperationState::InFlight, "in_flight"},
           {OperationState::Applied, "applied"},
           {OperationState::NeedsAttention, "needs_attention"},
       }) {
    EXPECT_EQ(state_text(state), text);
    EXPECT_EQ(parse_state(text), state);
  }
  // Matching is exact, upper and lower case included. An unknown text gives no state and is not
  // mapped to a default, so a damaged row surfaces as an error.
  EXPECT_EQ(parse_state("Pending"), std::nullopt);
  EXPECT_EQ(parse_state(""), std::nullopt);
}

}  // namespace
}  // namespace sorvane::journal
