/*
 * Checks text and byte conversions, mostly through tables of inputs and expected results:
 * repairing and cutting UTF-8, escaping path bytes, hex and base64url. Reversible encodings are
 * run in both directions, and their decoders are also given malformed texts they have to refuse.
 * The last tests check the fixed bits of random UUIDs and the wording of I/O errors.
 */
#include <gtest/gtest.h>

#include <string>

#include "sorvane/base/base64url.h"
#include "sorvane/base/io_error.h"
#include "sorvane/base/random.h"
#include "sorvane/base/text.h"

namespace sorvane {
namespace {

// U+FFFD in UTF-8. It takes three bytes, which matters where a cut is counted in bytes.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // E2 82 is a correct start of a longer character, so both bytes become one replacement. C0 can
  // start nothing and A0 may not follow ED, so there each byte gets its own. Literals such as
  // "a\x80" "b" are split because a hex escape would otherwise swallow the following b.
  const Case cases[] = {
      {"ascii", "photo.jpg", "photo.jpg"},
      {"valid multibyte", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"lone continuation", "a\x80" "b", "a" + kFffd + "b"},
      {"truncated three-byte", "\xE2\x82", kFffd},
      {"truncated then ascii", "\xE2\x82" "a", kFffd + "a"},
      {"overlong two-byte", "\xC0\xAF", kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"F5 lead", "\xF5", kFffd},
      {"four-byte valid", "\xF0\x9F\x93\xB7", "\xF0\x9F\x93\xB7"},
      {"four-byte cut", "\xF0\x9F\x93", kFffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.name;
    // Repair leaves valid text alone, so a text is valid exactly when it comes back unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.name;
  }
}

TEST(Utf8Prefix, CutsOnlyBetweenCharacters) {
  struct Case {
    const char* name;
    std::string in;
    // Counts bytes, not characters: "a" plus the four-byte camera needs 5, and a limit of 4 falls
    // back to "a".
    std::size_t max;
    std::string out;
  };
  const std::string e_acute = "\xC3\xA9";
  const std::string camera = "\xF0\x9F\x93\xB7";
  const Case cases[] = {
      {"fits", "photo.jpg", 9, "photo.jpg"},
      {"ascii cut", "photo.jpg", 5, "photo"},
      {"nothing kept", "photo.jpg", 0, ""},
      {"two-byte fits whole", "a" + e_acute, 3, "a" + e_acute},
      {"two-byte not halved", "a" + e_acute, 2, "a"},
      {"four-byte not cut", "a" + camera + "b", 4, "a"},
      {"four-byte kept", "a" + camera + "b", 5, "a" + camera},
      {"replacement characters", kFffd + kFffd, 5, kFffd},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.in, c.max), c.out) << c.name;
}

TEST(PathBytes, EscapedFormRoundTripsEveryByte) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // Since "%" is itself escaped, a file really named "%E9" becomes "%25E9" and cannot be confused
  // with the single byte E9. The NUL row passes a length because the string would otherwise end at
  // its first byte.
  const Case cases[] = {
      {"empty", "", ""},
      {"plain ASCII stays", "/home/u/Holiday Photos/a=b.jpg", "/home/u/Holiday Photos/a=b.jpg"},
      {"Latin-1 byte", "/p/caf\xe9", "/p/caf%E9"},
      {"valid UTF-8 is escaped too", "caf\xC3\xA9", "caf%C3%A9"},
      {"percent", "100%", "100%25"},
      {"line breaks and DEL", "a\nb\rc\x7F", "a%0Ab%0Dc%7F"},
      {"NUL and 0xFF", std::string("\x00\xFF", 2), "%00%FF"},
      {"an escape-like name", "%E9", "%25E9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_path_bytes(c.bytes), c.text);
    EXPECT_EQ(unescape_path_bytes(c.text), c.bytes);
  }
  std::string every;
  for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
  const std::string escaped = escape_path_bytes(every);
  for (const char c : escaped) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << static_cast<int>(c);
  EXPECT_EQ(unescape_path_bytes(escaped), every);
}

TEST(PathBytes, OnlyTheEscapedFormIsRead) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Refusing these keeps one text for each byte string: "%41" would be a second spelling of "A",
  // and "caf%e9" of "caf%E9".
  const Case cases[] = {
      {"lowercase hex", "caf%e9"},
      {"one digit", "caf%E"},
      {"percent at the end", "caf%"},
      {"not hex", "caf%G9"},
      {"escape of a byte that stays", "%41"},
      {"raw byte that must be escaped", "caf\xe9"},
      {"raw line break", "a\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape_path_bytes(c.text), std::nullopt) << c.name;
}

TEST(Hex, RoundTripsAndRefusesBadText) {
  const std::string bytes("\x00\x7f\xff\x10", 4);
  EXPECT_EQ(hex_lower(bytes), "007fff10");
  // Decoding takes uppercase digits too, although hex_lower writes lowercase.
  auto back = hex_decode("007FFF10");
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), bytes);
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Base64Url, EncodesWithoutPaddingAndDecodesStrictly) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  // FB FF splits into the six-bit values 62, 63 and, padded with two zero bits, 60, giving "-",
  // "_" and "8".
  const Case cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> v(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(base64url::encode(v), c.text);
    auto back = base64url::decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, v);
  }
  // "Z" carries only six bits, too few for a byte. "Zh" leaves non-zero bits after its one byte,
  // whose only accepted form is "Zg".
  for (const char* bad : {"Zg==", "Z", "Zm9v+", "Zm/v", "Zh", "Zm9 "}) {
    EXPECT_FALSE(base64url::decode(bad)) << bad;
  }
}

TEST(Uuid, IsVersionFourLowercase) {
  auto id = uuid_v4();
  ASSERT_TRUE(id);
  ASSERT_EQ(id->size(), 36u);
  EXPECT_EQ((*id)[8], '-');
  EXPECT_EQ((*id)[14], '4');
  // This digit holds the top bits of byte 8, fixed at binary 10, so it can only be 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
  EXPECT_NE(*id, *uuid_v4());
  // Repeated because unset random bits would pass both masks by chance once in 64 tries.
  for (int i = 0; i < 32; ++i) {
    auto bytes = uuid_v4_bytes();
    ASSERT_TRUE(bytes);
    EXPECT_EQ((*bytes)[6] & 0xF0, 0x40);
    EXPECT_EQ((*bytes)[8] & 0xC0, 0x80);
  }
}

TEST(IoError, TextsFollowTheFixedForms) {
  // A system error appends its number to the system's message, while a custom one shows just its
  // own text.
  EXPECT_EQ(IoError::os(1).text(), "Operation not permitted (os error 1)");
  EXPECT_TRUE(IoError::os(2).is_not_found());
  EXPECT_EQ(IoError::custom(IoError::Kind::InvalidData, "invalid timestamp").text(), "invalid timestamp");
}

}  // namespace
}  // namespace sorvane
