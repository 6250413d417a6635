#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "sorvane/pairing/range.h"

namespace sorvane::media {
namespace {

constexpr std::uint64_t kSpan16M = 16'777'216;
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

struct RangeCase {
  const char* name;
  std::optional<std::string_view> range;
  std::uint64_t length;
  std::uint64_t max_span;
  std::optional<RangeSpan> expected;  // none: unsatisfiable
};

class ResolveRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ResolveRange, AnswersTheSpanOrRefuses) {
  const RangeCase& c = GetParam();
  const auto got = resolve_range(c.range, c.length, c.max_span);
  if (c.expected) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *c.expected);
  } else {
    EXPECT_FALSE(got.has_value());
  }
}

const RangeCase kCases[] = {
    // A 1,000-byte file under the default span limit.
    {"NoHeaderIsWholeFile", std::nullopt, 1000, kSpan16M, RangeSpan{0, 999}},
    {"OpenEnded", "bytes=0-", 1000, kSpan16M, RangeSpan{0, 999}},
    {"FirstByte", "bytes=0-0", 1000, kSpan16M, RangeSpan{0, 0}},
    {"EndPastFileIsCut", "bytes=0-99999", 1000, kSpan16M, RangeSpan{0, 999}},
    {"Suffix", "bytes=-500", 1000, kSpan16M, RangeSpan{500, 999}},
    {"SuffixLongerThanFile", "bytes=-2000", 1000, kSpan16M, RangeSpan{0, 999}},
    {"SuffixEqualToFile", "bytes=-1000", 1000, kSpan16M, RangeSpan{0, 999}},
    {"LastByte", "bytes=999-999", 1000, kSpan16M, RangeSpan{999, 999}},
    {"SpacesEverywhere", " bytes= 3 - 7 ", 1000, kSpan16M, RangeSpan{3, 7}},
    {"TabsAround", "\tbytes=3-7\t", 1000, kSpan16M, RangeSpan{3, 7}},
    {"LeadingZeros", "bytes=0003-0007", 1000, kSpan16M, RangeSpan{3, 7}},
    {"NineteenDigitEnd", "bytes=1-9999999999999999999", 1000, kSpan16M, RangeSpan{1, 999}},
    {"EmptySuffix", "bytes=-0", 1000, kSpan16M, std::nullopt},
    {"StartAtLength", "bytes=1000-", 1000, kSpan16M, std::nullopt},
    {"StartPastLengthWithEnd", "bytes=1000-1001", 1000, kSpan16M, std::nullopt},
    {"Reversed", "bytes=5-2", 1000, kSpan16M, std::nullopt},
    {"SeveralRanges", "bytes=0-1,5-6", 1000, kSpan16M, std::nullopt},
    {"UpperCaseUnit", "Bytes=0-1", 1000, kSpan16M, std::nullopt},
    {"SpaceBeforeEquals", "bytes =0-1", 1000, kSpan16M, std::nullopt},
    {"OtherUnit", "items=0-1", 1000, kSpan16M, std::nullopt},
    {"PlusSign", "bytes=+3-7", 1000, kSpan16M, std::nullopt},
    {"MinusInsideNumber", "bytes=3--7", 1000, kSpan16M, std::nullopt},
    {"Comma", "bytes=1,0-7", 1000, kSpan16M, std::nullopt},
    {"Empty", "", 1000, kSpan16M, std::nullopt},
    {"OnlyUnit", "bytes=", 1000, kSpan16M, std::nullopt},
    {"NoDash", "bytes=5", 1000, kSpan16M, std::nullopt},
    {"DashAlone", "bytes=-", 1000, kSpan16M, std::nullopt},
    {"TwentyDigits", "bytes=0-00000000000000000001", 1000, kSpan16M, std::nullopt},
    {"Hex", "bytes=0x1-2", 1000, kSpan16M, std::nullopt},
    {"InnerSpaceInNumber", "bytes=1 2-20", 1000, kSpan16M, std::nullopt},
    // Empty files are never satisfiable.
    {"EmptyFileNoHeader", std::nullopt, 0, kSpan16M, std::nullopt},
    {"EmptyFileOpenEnded", "bytes=0-", 0, kSpan16M, std::nullopt},
    // A 20 MiB file: the span limit cuts a plain reply, a stream has none.
    {"CappedNoHeader", std::nullopt, 20'971'520, kSpan16M, RangeSpan{0, 16'777'215}},
    {"CappedFromOffset", "bytes=100-", 20'971'520, kSpan16M, RangeSpan{100, 16'777'315}},
    {"StreamedNoHeader", std::nullopt, 20'971'520, kNoLimit, RangeSpan{0, 20'971'519}},
    // A zero span limit still answers one byte.
    {"ZeroSpanLimit", "bytes=5-", 1000, 0, RangeSpan{5, 5}},
    // Near the top of the number range the end saturates instead of wrapping.
    {"HugeFileNoLimit", "bytes=9999999999999999998-", kNoLimit, kNoLimit,
     RangeSpan{9'999'999'999'999'999'998ULL, kNoLimit - 1}},
    {"HugeFileSmallLimit", "bytes=9999999999999999998-", kNoLimit, 4,
     RangeSpan{9'999'999'999'999'999'998ULL, 10'000'000'000'000'000'001ULL}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ResolveRange, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RangeCase>& info) { return info.param.name; });

TEST(RangeHeaderText, VisibleAsciiAndTabOnly) {
  EXPECT_TRUE(is_visible_header_text(""));
  EXPECT_TRUE(is_visible_header_text("bytes=0-1"));
  EXPECT_TRUE(is_visible_header_text("\t ~"));
  EXPECT_FALSE(is_visible_header_text(std::string("bytes=\x80-1")));
  EXPECT_FALSE(is_visible_header_text(std::string("bytes=0-1\x7f")));
  EXPECT_FALSE(is_visible_header_text(std::string("bytes=0-1\r")));
  EXPECT_FALSE(is_visible_header_text(std::string("a\0b", 3)));
}

TEST(RangeHeaderText, ContentRangeTexts) {
  EXPECT_EQ(content_range(RangeSpan{0, 1023}, 4096), "bytes 0-1023/4096");
  EXPECT_EQ(content_range(RangeSpan{0, 0}, 1), "bytes 0-0/1");
  EXPECT_EQ(unsatisfied_content_range(1000), "bytes */1000");
  EXPECT_EQ(unsatisfied_content_range(0), "bytes */0");
}

}  // namespace
}  // namespace sorvane::media
