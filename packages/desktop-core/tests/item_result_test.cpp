/*
 * Checks the JSON text that an ItemResult produces and the outcome its two factories store. Each
 * wire test builds a result with applied() or failed(), calls to_wire() and compares the text, in
 * most places byte for byte, so key order and escaping are part of what is fixed here. The last
 * test leaves the wire aside and looks at the outcome directly, where the accessor for the other
 * variant has to return null.
 */
#include "sorvane/desktop/item_result.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvane {
namespace {

// Plain letters need no JSON escaping, so the token can be spliced unchanged into the expected
// texts.
const std::string kToken(64, 'a');

TEST(ItemResultWire, AppliedAndAlreadyAppliedCarryExactlyFourKeysInByteOrder) {
  struct Case {
    const char* name;
    bool already_applied;
    const char* status;
  };
  for (const Case& c : {Case{"fresh", false, "applied"}, Case{"repeated", true, "already_applied"}}) {
    SCOPED_TRACE(c.name);
    // The time is in seconds since the Unix epoch: 1'700'000'000 is 2023-11-14T22:13:20Z. The file
    // name goes in but has no key in the expected text.
    const auto r = ItemResult::applied("op-1", "IMG_1.jpg", kToken, 1'700'000'000, c.already_applied);
    EXPECT_EQ(r.to_wire(), std::string("{\"completedAt\":\"2023-11-14T22:13:20Z\",\"operationId\":\"op-1\",\"status\":\"") +
                               c.status + "\",\"undoToken\":\"" + kToken + "\"}");
  }
}

TEST(ItemResultWire, FailedCarriesCodeMessageRetryableAndNoFilename) {
  const auto r = ItemResult::failed("op-2", "secret-name.jpg", "collision", false,
                                    "A file with that name already exists in the destination folder.");
  EXPECT_EQ(r.to_wire(),
            "{\"code\":\"collision\",\"message\":\"A file with that name already exists in the destination "
            "folder.\",\"operationId\":\"op-2\",\"retryable\":false,\"status\":\"failed\"}");
  EXPECT_EQ(r.to_wire().find("secret-name"), std::string::npos);

  const auto retry = ItemResult::failed("op-3", "photo", "unavailable", true, "Try later.");
  EXPECT_NE(retry.to_wire().find("\"retryable\":true"), std::string::npos);
}

TEST(ItemResultWire, TextsAreEscapedLikeEveryReplyAndNeverThrow) {
  // Quotation mark, backslash, tab and 0x01 escaped; "/" , 0x7F and "é" copied.
  const auto r = ItemResult::failed("op\"\\", "photo", "unknown", false, std::string("a\t\x01/\x7f\xc3\xa9"));
  EXPECT_EQ(r.to_wire(),
            "{\"code\":\"unknown\",\"message\":\"a\\t\\u0001/\x7f\xc3\xa9\",\"operationId\":\"op\\\"\\\\\","
            "\"retryable\":false,\"status\":\"failed\"}");

  // An ill-formed UTF-8 byte is replaced by U+FFFD instead of failing.
  const auto bad = ItemResult::applied("op\xff", "photo", kToken, 0, false);
  // Declared outside the assertion so that the searches below can still read what was assigned
  // inside it.
  std::string wire;
  ASSERT_NO_THROW(wire = bad.to_wire());
  EXPECT_NE(wire.find("\"operationId\":\"op\xef\xbf\xbd\""), std::string::npos);
  EXPECT_NE(wire.find("\"completedAt\":\"1970-01-01T00:00:00Z\""), std::string::npos);
}

TEST(ItemResult, FactoriesFillTheRightOutcome) {
  const auto ok = ItemResult::applied("op", "a.jpg", kToken, 5, true);
  ASSERT_NE(ok.outcome.applied(), nullptr);
  EXPECT_EQ(ok.outcome.failed(), nullptr);
  // The outcome keeps the time as the raw number of seconds; only to_wire() turns it into a date
  // text.
  EXPECT_EQ(ok.outcome.applied()->completed_at, 5);
  EXPECT_TRUE(ok.outcome.applied()->already_applied);

  const auto bad = ItemResult::failed("op", "a.jpg", "missing", false, "The photo is no longer there.");
  ASSERT_NE(bad.outcome.failed(), nullptr);
  EXPECT_EQ(bad.outcome.failed()->code, "missing");
  EXPECT_EQ(bad.outcome.failed()->message, "The photo is no longer there.");
  EXPECT_EQ(bad.filename, "a.jpg");
}

}  // namespace
}  // namespace sorvane
