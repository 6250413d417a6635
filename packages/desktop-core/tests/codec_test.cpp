/*
 * Pins the text format that Reader and Writer share: a header line, then one key=value line for
 * each pair, with percent, CR and LF escaped in values. The parse table fixes which texts are
 * accepted and what they yield, the writer tests fix the exact bytes produced, and the round trip
 * sends values through both, so that a change made to one side alone shows up.
 */
#include "sorvane/desktop/codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sorvane::codec {
namespace {

constexpr std::string_view kHeader = "sorvane-test-v1";

using Pairs = std::vector<Reader::Pair>;

struct ParseCase {
  const char* name;
  std::string text;
  std::optional<Pairs> expected;  // nothing: the text is rejected
};

TEST(CodecReader, ParsesOrRejectsWholeTexts) {
  const std::string h(kHeader);
  // A CR before the LF is an error after the header, which must match exactly, but is data at the
  // end of a value: "v=a\r\n" gives "a\r". One bad line rejects the whole text, so "a=1" followed
  // by "b=%zz" yields no reader at all, not a reader with one pair.
  const std::vector<ParseCase> cases = {
      {"header alone without LF", h, Pairs{}},
      {"header and one LF", h + "\n", Pairs{}},
      {"header with CR LF", h + "\r\n", std::nullopt},
      {"header of other case", "SORVANE-TEST-V1\n", std::nullopt},
      {"header that is a prefix", "sorvane-test-v\n", std::nullopt},
      {"header with a suffix", h + "x\n", std::nullopt},
      {"empty text", "", std::nullopt},
      {"empty value", h + "\nkey=\n", Pairs{{"key", ""}}},
      {"empty key", h + "\n=value\n", Pairs{{"", "value"}}},
      {"second equals stays in value", h + "\na=b=c\n", Pairs{{"a", "b=c"}}},
      {"three escapes", h + "\nv=%25%0D%0A\n", Pairs{{"v", "%\r\n"}}},
      {"lowercase escape", h + "\nv=%0a\n", std::nullopt},
      {"short escape", h + "\nv=%2\n", std::nullopt},
      {"percent at end of line", h + "\nv=abc%\n", std::nullopt},
      {"percent at end of text", h + "\nv=abc%", std::nullopt},
      {"other code", h + "\nv=%41\n", std::nullopt},
      {"escape split by LF", h + "\nv=%0\nA\n", std::nullopt},
      {"raw CR stays", h + "\nv=a\rb\n", Pairs{{"v", "a\rb"}}},
      {"raw CR at end of value stays", h + "\nv=a\r\n", Pairs{{"v", "a\r"}}},
      {"empty line between pairs", h + "\na=1\n\nb=2\n", Pairs{{"a", "1"}, {"b", "2"}}},
      {"blank line of spaces", h + "\na=1\n  \nb=2\n", std::nullopt},
      {"line without equals", h + "\na=1\nnoequals\n", std::nullopt},
      {"bad pair after good ones", h + "\na=1\nb=%zz\n", std::nullopt},
      {"last line without LF", h + "\na=1\nb=2", Pairs{{"a", "1"}, {"b", "2"}}},
      {"repeated keys all kept", h + "\nk=first\nk=second\n", Pairs{{"k", "first"}, {"k", "second"}}},
      {"multi-byte UTF-8", h + "\nname=Fotó 写真 \xF0\x9F\x93\xB7\n",
       Pairs{{"name", "Fotó 写真 \xF0\x9F\x93\xB7"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = Reader::parse(c.text, kHeader);
    // Ends the test on a mismatch, so that *c.expected is read below only when it holds pairs.
    ASSERT_EQ(reader.has_value(), c.expected.has_value());
    if (reader) {
      EXPECT_EQ(reader->pairs(), *c.expected);
    }
  }
}

TEST(CodecReader, GetReturnsTheFirstOfRepeatedKeys) {
  auto reader = Reader::parse("h\nk=first\nother=x\nk=second\n", "h");
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->get("k"), "first");
  EXPECT_EQ(reader->get("other"), "x");
  // A missing key gives nullopt, not an empty string, which keeps it apart from a key with an
  // empty value. Keys are case-sensitive, so "K" does not find "k".
  EXPECT_EQ(reader->get("missing"), std::nullopt);
  EXPECT_EQ(reader->get("K"), std::nullopt);
}

TEST(CodecWriter, EscapesExactlyThreeCharactersInValues) {
  Writer writer(kHeader);
  // The equals sign needs no escape, because the reader splits a line at its first one.
  writer.put("path", "50%\r\n=ok");
  writer.put("empty", "");
  writer.put("text", "Fotó");
  EXPECT_EQ(writer.finish(), std::string(kHeader) + "\npath=50%25%0D%0A=ok\nempty=\ntext=Fotó\n");
}

TEST(CodecWriter, HeaderAloneEndsWithLf) {
  Writer writer("h");
  EXPECT_EQ(writer.finish(), "h\n");
}

TEST(Codec, ValuesRoundTrip) {
  const std::vector<std::pair<const char*, std::string>> values = {
      {"plain", "IMG_0001.jpg"},
      {"empty", ""},
      {"all escapes", "%%\r\r\n\n%0A%25"},
      {"looks escaped already", "%25 is a percent"},
      {"equals and spaces", " a = b "},
      {"only LF", "\n"},
      {"CR LF pair", "line one\r\nline two"},
      {"multi-byte", "Ünïcødé \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"bytes that are not UTF-8", std::string("\xFF\xFE\x80", 3)},
  };
  // A percent in the input is itself escaped, so "%25" is written as "%2525" and decodes once,
  // back to "%25".
  for (const auto& [name, value] : values) {
    SCOPED_TRACE(name);
    Writer writer(kHeader);
    writer.put("a", value);
    // The pair that follows shows that line breaks in the first value do not spill into the next
    // line.
    writer.put("b", "after");
    const std::string text = writer.finish();
    auto reader = Reader::parse(text, kHeader);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->pairs(), (Pairs{{"a", value}, {"b", "after"}}));
  }
}

TEST(CodecReader, RejectsAnotherHeader) {
  Writer writer("sorvane-intent-v1");
  writer.put("root", "/x");
  EXPECT_FALSE(Reader::parse(writer.finish(), "sorvane-outcome-v1"));
}

}  // namespace
}  // namespace sorvane::codec
