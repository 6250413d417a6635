// The port file: what a stored text remembers, and reading and writing the
// file in a temporary folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fifo_releaser.h"
#include "sorvane/pairing/port_file.h"

namespace sorvane::pairing {
namespace {

TEST(HostPortFileTest, ParseRememberedPort) {
  const struct {
    const char* name;
    std::string text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"plain", "54321", 54321},
      {"line_end", "54321\n", 54321},
      {"crlf_and_spaces", "  54321\r\n", 54321},
      {"plus", "+54321", 54321},
      {"leading_zero", "054321", 54321},
      {"one", "1", 1},
      {"max", "65535", 65535},
      {"zero", "0", std::nullopt},
      {"minus", "-1", std::nullopt},
      {"overflow", "65536", std::nullopt},
      {"huge", "99999999999999999999", std::nullopt},
      {"inner_space", "54 321", std::nullopt},
      {"letters", "abc", std::nullopt},
      {"empty", "", std::nullopt},
      {"only_space", " \n", std::nullopt},
      {"lone_plus", "+", std::nullopt},
      {"double_plus", "++1", std::nullopt},
      {"trailing_garbage", "54321x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_remembered_port(c.text), c.port);
  }
}

class HostPortFileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/host-port-file-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/pairing-port";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void put(const std::string& text) const { std::ofstream(path_, std::ios::binary) << text; }

  std::string dir_;
  std::string path_;
};

TEST_F(HostPortFileFiles, MissingOrOversizedFileRemembersNothing) {
  EXPECT_EQ(read_port_file(path_), std::nullopt);
  put(std::string(kMaxPortFileBytes - 5, ' ') + "54321");
  EXPECT_EQ(read_port_file(path_), 54321);
  put(std::string(kMaxPortFileBytes - 4, ' ') + "54321");
  EXPECT_EQ(read_port_file(path_), std::nullopt);
  // A folder in its place cannot be read.
  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  EXPECT_EQ(read_port_file(path_), std::nullopt);
}

TEST_F(HostPortFileFiles, WriteCreatesOrReplacesTheFileWithDigitsOnly) {
  ASSERT_TRUE(write_port_file(path_, 54321).has_value());
  EXPECT_EQ(contents(), "54321");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  put("65535 and a long older text");
  ASSERT_TRUE(write_port_file(path_, 443).has_value());
  EXPECT_EQ(contents(), "443");
  EXPECT_EQ(read_port_file(path_), 443);
}

// Whatever is at the name that is not a regular file remembers nothing, and
// is never waited on: a FIFO would block a plain open until a writer came.
TEST_F(HostPortFileFiles, OnlyARegularFileIsRead) {
  const std::string target = dir_ + "/elsewhere";
  std::ofstream(target) << "54321";
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  EXPECT_EQ(read_port_file(path_), std::nullopt) << "a link is not followed";

  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  testing::FifoReleaser releaser(path_, std::chrono::seconds(5));
  EXPECT_EQ(read_port_file(path_), std::nullopt);
  EXPECT_FALSE(releaser.released()) << "the read waited on the FIFO";
}

// Writing never opens what is at the name: a FIFO there is replaced by the
// new file, and a reader never sees a part of the digits.
TEST_F(HostPortFileFiles, WriteReplacesAFifoWithoutWaitingOnIt) {
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  testing::FifoReleaser releaser(path_, std::chrono::seconds(5));
  ASSERT_TRUE(write_port_file(path_, 54321).has_value());
  EXPECT_FALSE(releaser.released()) << "the write waited on the FIFO";
  struct stat st {};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(contents(), "54321");
  // Nothing is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(HostPortFileFiles, WriteRefusesALinkAndAMissingFolder) {
  const std::string target = dir_ + "/elsewhere";
  put("");
  ASSERT_EQ(rename(path_.c_str(), target.c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  EXPECT_FALSE(write_port_file(path_, 443).has_value());
  std::ifstream in(target);
  EXPECT_EQ(in.peek(), std::ifstream::traits_type::eof());  // the link's target is untouched

  EXPECT_FALSE(write_port_file(dir_ + "/missing/pairing-port", 443).has_value());
}

}  // namespace
}  // namespace sorvane::pairing
