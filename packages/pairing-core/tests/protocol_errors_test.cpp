/*
 * Pins the exact form of error replies and of the envelope that replies carry. One table ties each
 * code's enum value to its text, message and status, and checks that the text parses back to the
 * same code. The later tests compare whole replies as sorted JSON, so the expected strings do not
 * depend on the order in which members were added.
 */
#include "sorvane/protocol/errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace sorvane::protocol {
namespace {

TEST(ErrorCodes, TableOfTextsMessagesAndStatuses) {
  struct Row {
    ErrorCode code;
    const char* text;
    const char* message;
    std::uint16_t status;
  };
  // Rows must stand in enum order, because the loop compares each code's numeric value with its
  // row index: Revoked is row 1, so its value must be 1.
  const Row rows[] = {
      {ErrorCode::Unauthorized, "unauthorized", "Not authorized.", 403},
      {ErrorCode::Revoked, "revoked", "This device is no longer trusted.", 401},
      {ErrorCode::InvalidMessage, "invalid_message", "The message was not accepted.", 400},
      {ErrorCode::VersionMismatch, "version_mismatch", "Unsupported protocol version.", 400},
      {ErrorCode::StaleRevision, "stale_revision", "The session changed; refresh and retry.", 409},
      {ErrorCode::Unavailable, "unavailable", "This operation is not available.", 503},
      {ErrorCode::InvalidName, "invalid_name", "That folder name is not allowed.", 400},
      {ErrorCode::AlreadyExists, "already_exists", "A folder with that name already exists.", 409},
      {ErrorCode::TooManyFolders, "too_many_folders", "There are too many folders already.", 409},
      {ErrorCode::PosterUnavailable, "poster_unavailable", "No preview frame could be made for this video.", 503},
  };
  // A code added to the count without a row here stops the build instead of going untested.
  static_assert(std::size(rows) == kErrorCodeCount);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.text);
    EXPECT_EQ(static_cast<std::size_t>(r.code), i);
    EXPECT_EQ(error_code_text(r.code), r.text);
    EXPECT_EQ(error_code_message(r.code), r.message);
    EXPECT_EQ(error_code_status(r.code), r.status);
    // This also fails when parsing finds nothing, since an empty optional never equals a code.
    EXPECT_EQ(parse_error_code(r.text), r.code);
  }
  // Matching is case-sensitive, and unknown text gives no code rather than a default one.
  EXPECT_FALSE(parse_error_code("Unauthorized").has_value());
  EXPECT_FALSE(parse_error_code("").has_value());
}

TEST(ErrorReply, IsByteExactInSortedForm) {
  EXPECT_EQ(json::to_sorted(error_message(kUnknownRequestId, ErrorCode::Unavailable)),
            R"({"code":"unavailable","message":"This operation is not available.","requestId":"unknown","type":"error","version":2})");
  EXPECT_EQ(json::to_sorted(error_message("unknown", ErrorCode::Unauthorized)),
            R"({"code":"unauthorized","message":"Not authorized.","requestId":"unknown","type":"error","version":2})");
  // Every code gives exactly five members.
  for (std::size_t i = 0; i < kErrorCodeCount; ++i) {
    // The cast relies on codes running from 0 without gaps, which the table test checks.
    EXPECT_EQ(error_message("r", static_cast<ErrorCode>(i)).members().size(), 5u);
  }
  // A request id is a text like any other: escaped, never trusted.
  EXPECT_EQ(json::to_sorted(error_message("a\"b", ErrorCode::Revoked)),
            R"({"code":"revoked","message":"This device is no longer trusted.","requestId":"a\"b","type":"error","version":2})");
}

TEST(Envelope, ReplacesEnvelopeMembersAndKeepsTheRest) {
  auto reply = json::Value::empty_object();
  reply.set("version", json::Value::from_u64(1));
  reply.set("requestId", json::Value::from_string("a"));
  reply.set("type", json::Value::from_string("sessions"));
  const auto out = envelope("req-7", reply);
  // A version or requestId added beside the old one, not in its place, would raise this count
  // above 3.
  EXPECT_EQ(out.members().size(), 3u);
  EXPECT_EQ(json::to_sorted(out), R"({"requestId":"req-7","type":"sessions","version":2})");

  // Replaced whatever their kind, even when given twice.
  json::ParseOptions all;
  // Both version members must survive parsing to reach envelope: four members go in, and
  // requestId, version and x come out.
  all.duplicates = json::DuplicateKeys::KeepAll;
  auto odd = json::parse(R"({"version":"2","requestId":null,"version":[1],"x":{}})", all);
  ASSERT_TRUE(odd.has_value());
  const auto fixed = envelope("pair", *odd);
  EXPECT_EQ(fixed.members().size(), 3u);
  EXPECT_EQ(json::to_sorted(fixed), R"({"requestId":"pair","version":2,"x":{}})");

  const auto bare = envelope("r", json::Value::empty_object());
  // No type is made up when the reply has none.
  EXPECT_EQ(bare.members().size(), 2u);
  EXPECT_EQ(json::to_sorted(bare), R"({"requestId":"r","version":2})");

  // A non-object reply cannot carry an envelope; it becomes an empty object.
  EXPECT_EQ(json::to_sorted(envelope("r", json::Value::from_string("x"))), R"({"requestId":"r","version":2})");
}

}  // namespace
}  // namespace sorvane::protocol
