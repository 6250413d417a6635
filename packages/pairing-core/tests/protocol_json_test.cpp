/*
 * Feeds JSON texts to parse and checks which are accepted, which ParseError a refused one gets,
 * and what the resulting Value holds. Accepted texts are often followed through to_compact or
 * to_sorted, so reading and writing are checked against each other. ParseOptions varies the size
 * cap, the depth limit and the duplicate-key policy, while calls without it pin the defaults.
 * Later tests also build and edit a Value directly through set, append and erase. The table tests
 * put the row in a SCOPED_TRACE, since a failure would otherwise point only at the shared loop.
 */
#include "sorvane/protocol/json.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvane::protocol::json {
namespace {

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Puts depth - 1 wrappers around an innermost {}, so depth counts that empty object too: 3 gives
// {"a":{"a":{}}}. A depth of 0 or less would still give one level.
std::string nested_objects(int depth) {
  std::string s;
  for (int i = 0; i < depth - 1; ++i) s += "{\"a\":";
  s += "{}";
  for (int i = 0; i < depth - 1; ++i) s += "}";
  return s;
}

TEST(JsonParse, WellFormedTextsReadAndWriteBackCompactly) {
  struct Case {
    const char* name;
    std::string text;
    std::string compact;
  };
  const Case cases[] = {
      {"scalars in array", "[null,true,false,0,-0,12,-3,2.0,2e0,-1.5E+3,\"\"]",
       "[null,true,false,0,-0,12,-3,2.0,2e0,-1.5E+3,\"\"]"},
      {"json white space around and inside", " \t\r\n{ \"a\" : [ 1 , 2 ] }\n\r\t ", "{\"a\":[1,2]}"},
      {"member order kept", "{\"b\":1,\"a\":2}", "{\"b\":1,\"a\":2}"},
      {"empty containers", "{\"o\":{},\"a\":[]}", "{\"o\":{},\"a\":[]}"},
      {"escapes decoded and re-escaped", "\"\\u0041\\/\\b\\f\\n\\r\\t\\\"\\\\\\u001F\"",
       "\"A/\\b\\f\\n\\r\\t\\\"\\\\\\u001f\""},
      {"non-ascii escape and raw utf8", "[\"\\u00e9\",\"\xc3\xa9\",\"\\ud83d\\ude00\"]",
       "[\"\xc3\xa9\",\"\xc3\xa9\",\"\xf0\x9f\x98\x80\"]"},
      {"0x7F and max code point raw", "\"\x7f\xf4\x8f\xbf\xbf\"", "\"\x7f\xf4\x8f\xbf\xbf\""},
      {"top-level scalar", "42", "42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse(c.text);
    // Stops the test at the first refused text, because the next line dereferences the result.
    ASSERT_TRUE(v.has_value()) << parse_error_text(v.error());
    EXPECT_EQ(to_compact(*v), c.compact);
  }
}

// Unpaired surrogate escapes are InvalidUtf8, like malformed bytes, because neither gives text
// that UTF-8 can encode; an unknown or short escape is Syntax. A leading byte-order mark has its
// own kind even when the rest, {}, is valid JSON.
TEST(JsonParse, FaultsAreReportedByKind) {
  struct Case {
    const char* name;
    std::string text;
    ParseError error;
  };
  // The raw NUL row passes its length, 5, because a std::string built from the bare literal would
  // end at the NUL, and the row would then fail merely as an unterminated string.
  const Case cases[] = {
      {"empty", "", ParseError::Syntax},
      {"only white space", " \t\r\n", ParseError::Syntax},
      {"byte-order mark", "\xEF\xBB\xBF{}", ParseError::ByteOrderMark},
      {"form feed is not white space", "\f{}", ParseError::Syntax},
      {"trailing comma in array", "[1,]", ParseError::Syntax},
      {"trailing comma in object", "{\"a\":1,}", ParseError::Syntax},
      {"missing value", "{\"a\":}", ParseError::Syntax},
      {"unquoted key", "{a:1}", ParseError::Syntax},
      {"single quotes", "['a']", ParseError::Syntax},
      {"second value", "{} {}", ParseError::Syntax},
      {"trailing garbage", "{}x", ParseError::Syntax},
      {"truncated object", "{\"a\":1", ParseError::Syntax},
      {"unterminated string", "\"abc", ParseError::Syntax},
      {"raw tab in string", "\"a\tb\"", ParseError::Syntax},
      {"raw NUL in string", std::string("\"a\0b\"", 5), ParseError::Syntax},
      {"unknown escape", "\"\\x\"", ParseError::Syntax},
      {"short unicode escape", "\"\\u12\"", ParseError::Syntax},
      {"leading zero", "01", ParseError::Syntax},
      {"plus sign", "+1", ParseError::Syntax},
      {"lone minus", "-", ParseError::Syntax},
      {"bare fraction", ".5", ParseError::Syntax},
      {"empty fraction", "1.", ParseError::Syntax},
      {"empty exponent", "1e+", ParseError::Syntax},
      {"NaN", "NaN", ParseError::Syntax},
      {"misspelt literal", "tru", ParseError::Syntax},
      {"lone high surrogate", "\"\\ud800\"", ParseError::InvalidUtf8},
      {"lone low surrogate", "\"\\udc00\"", ParseError::InvalidUtf8},
      {"high then non-low", "\"\\ud800\\u0041\"", ParseError::InvalidUtf8},
      {"high then text", "\"\\ud800ab\"", ParseError::InvalidUtf8},
      {"overlong encoding", "\"\xc0\x80\"", ParseError::InvalidUtf8},
      {"encoded surrogate", "\"\xed\xa0\x80\"", ParseError::InvalidUtf8},
      {"above U+10FFFF", "\"\xf4\x90\x80\x80\"", ParseError::InvalidUtf8},
      {"truncated sequence", "\"\xc3\"", ParseError::InvalidUtf8},
      {"stray continuation", "\"\x80\"", ParseError::InvalidUtf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse(c.text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), c.error) << parse_error_text(v.error());
  }
}

// A text over the cap is refused on its length alone: the second input breaks two rules, yet
// TooLarge wins over ByteOrderMark.
TEST(JsonParse, SizeCapComesBeforeAnythingElse) {
  ParseOptions options;
  options.max_bytes = 8;
  EXPECT_TRUE(parse("[1,2,33]", options).has_value());  // exactly 8 bytes
  auto over = parse("\xEF\xBB\xBF[1,2,3]", options);      // 10 bytes, also a BOM
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), ParseError::TooLarge);

  // The default cap is the phone request cap: 262,144 bytes.
  std::string exact = "\"" + std::string(262'142, 'x') + "\"";
  // Two quotes and 262,142 letters make exactly 262,144 bytes. The space added next is legal
  // trailing white space, so only the size rule can refuse it.
  EXPECT_TRUE(parse(exact).has_value());
  EXPECT_EQ(parse(exact + " ").error(), ParseError::TooLarge);
}

// Arrays and objects are held to the same default limit: 127 levels pass and 128 do not.
TEST(JsonParse, NestingDepthCountsTheOutermostLevel) {
  EXPECT_TRUE(parse(nested_arrays(127)).has_value());
  EXPECT_EQ(parse(nested_arrays(128)).error(), ParseError::TooDeep);
  EXPECT_TRUE(parse(nested_objects(127)).has_value());
  EXPECT_EQ(parse(nested_objects(128)).error(), ParseError::TooDeep);
  // Scalars inside the deepest level do not count as a level.
  EXPECT_TRUE(parse(std::string(127, '[') + "1" + std::string(127, ']')).has_value());

  ParseOptions shallow;
  // With a limit of 2, {"a":[1]} just fits as one object plus one array; the extra bracket pair in
  // the next text makes a third level.
  shallow.max_depth = 2;
  EXPECT_TRUE(parse("{\"a\":[1]}", shallow).has_value());
  EXPECT_EQ(parse("{\"a\":[[1]]}", shallow).error(), ParseError::TooDeep);
  // Far deeper than the limit: refused without exhausting the stack.
  EXPECT_EQ(parse(nested_arrays(100'000)).error(), ParseError::TooDeep);
}

TEST(JsonParse, RepeatedKeysFollowThePolicy) {
  const std::string text = "{\"a\":1,\"b\":2,\"\\u0061\":3}";  // the third key is "a" too

  // By default the last value wins and the earlier member disappears: a and b remain, with a
  // holding 3.
  auto last = parse(text);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->members().size(), 2u);
  EXPECT_EQ(last->find("a")->as_u64(), 3u);
  EXPECT_FALSE(last->has_duplicate_keys());

  // The second text has its repeat inside an object within an array, so the check has to reach
  // nested objects, with a separate set of names for each object.
  ParseOptions refuse;
  refuse.duplicates = DuplicateKeys::Refuse;
  EXPECT_EQ(parse(text, refuse).error(), ParseError::DuplicateKey);
  EXPECT_EQ(parse("[{\"x\":{\"k\":1,\"k\":1}}]", refuse).error(), ParseError::DuplicateKey);
  EXPECT_TRUE(parse("{\"k\":{\"k\":1}}", refuse).has_value());  // same key at two depths is fine

  // KeepAll holds on to the three members in source order, and find returns the last match, 3. The
  // writers differ here: to_compact repeats both a members, but to_sorted writes a once, with the
  // value find returns.
  ParseOptions all;
  all.duplicates = DuplicateKeys::KeepAll;
  auto kept = parse(text, all);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->members().size(), 3u);
  EXPECT_EQ(kept->count("a"), 2u);
  EXPECT_TRUE(kept->has_duplicate_keys());
  EXPECT_EQ(kept->find("a")->as_u64(), 3u);
  EXPECT_EQ(to_compact(*kept), "{\"a\":1,\"b\":2,\"a\":3}");
  EXPECT_EQ(to_sorted(*kept), "{\"a\":3,\"b\":2}");
}

// The kind follows the spelling, not the value: 2.0 and 2e0 are Other and convert to nothing, and
// -0 is Negative, so it gives a signed 0 but no unsigned one. Being Unsigned does not promise a
// fit: 18446744073709551616 is 2^64, one past the unsigned range, so both conversions return
// nullopt.
TEST(JsonValue, NumbersKeepTheirLexicalKindAndConvertOnlyWhenExact) {
  struct Case {
    const char* text;
    NumberKind kind;
    std::optional<std::uint64_t> u64;
    std::optional<std::int64_t> i64;
  };
  const Case cases[] = {
      {"0", NumberKind::Unsigned, 0, 0},
      {"-0", NumberKind::Negative, std::nullopt, 0},
      {"2", NumberKind::Unsigned, 2, 2},
      {"2.0", NumberKind::Other, std::nullopt, std::nullopt},
      {"2e0", NumberKind::Other, std::nullopt, std::nullopt},
      {"-1", NumberKind::Negative, std::nullopt, -1},
      {"18446744073709551615", NumberKind::Unsigned, 18'446'744'073'709'551'615ULL, std::nullopt},
      {"18446744073709551616", NumberKind::Unsigned, std::nullopt, std::nullopt},
      {"9223372036854775807", NumberKind::Unsigned, 9'223'372'036'854'775'807ULL, INT64_MAX},
      {"-9223372036854775808", NumberKind::Negative, std::nullopt, INT64_MIN},
      {"-9223372036854775809", NumberKind::Negative, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value());
    ASSERT_TRUE(v->is_number());
    EXPECT_EQ(v->number_kind(), c.kind);
    EXPECT_EQ(v->number_text(), c.text);
    EXPECT_EQ(v->as_u64(), c.u64);
    EXPECT_EQ(v->as_i64(), c.i64);
  }
  EXPECT_EQ(parse("4294967295")->as_u32(), 4'294'967'295u);
  EXPECT_EQ(parse("4294967296")->as_u32(), std::nullopt);
  EXPECT_EQ(parse("-2147483648")->as_i32(), INT32_MIN);
  EXPECT_EQ(parse("2147483648")->as_i32(), std::nullopt);
  // A string of digits or a boolean is not coerced to a number.
  EXPECT_EQ(parse("\"2\"")->as_u64(), std::nullopt);
  EXPECT_EQ(parse("true")->as_u64(), std::nullopt);

  EXPECT_EQ(to_compact(Value::from_i64(-42)), "-42");
  EXPECT_EQ(Value::from_i64(-42).number_kind(), NumberKind::Negative);
  EXPECT_EQ(to_compact(Value::from_u64(18'446'744'073'709'551'615ULL)), "18446744073709551615");
}

// set puts the new value where the first v stood and drops the later one, so the other members
// keep their order; a name not yet present goes at the end.
TEST(JsonValue, SetReplacesEveryEarlierMemberOfTheNameEraseRemovesAll) {
  ParseOptions all;
  all.duplicates = DuplicateKeys::KeepAll;
  auto v = parse("{\"x\":1,\"v\":0,\"y\":2,\"v\":9,\"z\":3}", all);
  ASSERT_TRUE(v.has_value());
  v->set("v", Value::from_u64(2));
  EXPECT_EQ(to_compact(*v), "{\"x\":1,\"v\":2,\"y\":2,\"z\":3}");
  v->set("w", Value::from_bool(true));
  EXPECT_EQ(to_compact(*v), "{\"x\":1,\"v\":2,\"y\":2,\"z\":3,\"w\":true}");
  // append does not look for an existing x, so the object now has two and erase reports 2.
  v->append("x", Value::null());
  EXPECT_EQ(v->erase("x"), 2u);
  EXPECT_EQ(v->erase("absent"), 0u);
  EXPECT_EQ(to_compact(*v), "{\"v\":2,\"y\":2,\"z\":3,\"w\":true}");

  // set on a value that is not an object turns it into one and the old string is lost, whereas
  // find on a non-object just returns nullptr.
  Value scalar = Value::from_string("s");
  scalar.set("k", Value::null());
  EXPECT_EQ(to_compact(scalar), "{\"k\":null}");
  EXPECT_EQ(scalar.find("missing"), nullptr);
  EXPECT_EQ(Value::from_string("s").find("k"), nullptr);
}

TEST(JsonWrite, EscapingIsTheOneFixedRule) {
  struct Case {
    const char* name;
    std::string text;
    std::string written;
  };
  // The explicit length 4 keeps the leading NUL in the string. In the ill-formed row the literals
  // are split before b, which is a hex digit and would be absorbed into the escape. Both the stray
  // 0xFF and the cut-off 0xC3 become U+FFFD, bytes EF BF BD.
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"named controls", "\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {"other controls lower-case hex", std::string("\x00\x01\x1f\x0b", 4), "\"\\u0000\\u0001\\u001f\\u000b\""},
      {"solidus, DEL and non-ascii copied", "/\x7f\xc3\xa9\xe6\x97\xa5", "\"/\x7f\xc3\xa9\xe6\x97\xa5\""},
      {"ill-formed utf8 replaced", "a\xff" "b\xc3", "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\""},
      {"empty", "", "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    write_string(out, c.text);
    EXPECT_EQ(out, c.written);
  }
}

TEST(JsonWrite, SortedFormOrdersKeysByBytesAtEveryDepth) {
  auto inner = Value::empty_object();
  inner.set("z", Value::from_u64(1));
  inner.set("\xc3\xa9", Value::from_u64(2));  // non-ASCII sorts after ASCII
  inner.set("A", Value::from_u64(3));         // upper case sorts before lower case
  auto arr = Value::empty_array();
  arr.push_back(inner);
  auto v = Value::empty_object();
  v.set("list", arr);
  v.set("b", Value::from_string("x"));
  v.set("a", inner);
  EXPECT_EQ(to_sorted(v),
            "{\"a\":{\"A\":3,\"z\":1,\"\xc3\xa9\":2},\"b\":\"x\",\"list\":[{\"A\":3,\"z\":1,\"\xc3\xa9\":2}]}");
  // Runs after to_sorted and shows that sorting affects the output only: v still lists its members
  // in insertion order.
  EXPECT_EQ(to_compact(v),
            "{\"list\":[{\"z\":1,\"\xc3\xa9\":2,\"A\":3}],\"b\":\"x\",\"a\":{\"z\":1,\"\xc3\xa9\":2,\"A\":3}}");
}

// Layout is ignored, but number spelling and member order count, so 2 differs from 2.0 and swapped
// members make two objects unequal.
TEST(JsonValue, EqualityIsStructural) {
  EXPECT_EQ(*parse("{\"a\":[1,\"x\",null]}"), *parse(" { \"a\" : [ 1 , \"x\" , null ] } "));
  EXPECT_FALSE(*parse("2") == *parse("2.0"));
  EXPECT_FALSE(*parse("{\"a\":1,\"b\":2}") == *parse("{\"b\":2,\"a\":1}"));
  EXPECT_FALSE(*parse("[]") == *parse("{}"));
}

}  // namespace
}  // namespace sorvane::protocol::json
