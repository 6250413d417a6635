// Reading a descriptor to its end under a cap: sizes around the first read,
// the cap and the growth steps; a pipe that delivers in pieces; read errors.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sorvane/base/read_to_end.h"
#include "sorvane/base/unique_fd.h"

namespace sorvane {
namespace {

// An unlinked temporary file holding `size` bytes (0, 1, 2, ...), positioned
// at its start.
UniqueFd file_of(std::size_t size) {
  // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char name[] = "/tmp/read-to-end-XXXXXX";
  UniqueFd fd(::mkstemp(name));
  EXPECT_TRUE(fd.valid());
  ::unlink(name);
  std::vector<std::uint8_t> bytes(size);
  // The cast keeps the low eight bits, so the pattern repeats every 256 bytes: byte 300 holds 44.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(::write(fd.get(), bytes.data(), size), static_cast<ssize_t>(size));
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

TEST(ReadToEnd, HoldsTheFileOrTheCapWhicheverIsSmaller) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t limit;
    std::size_t first_read;
    std::size_t held;
  };
  // In each row `held` is min(size, limit). With a limit of 4097, a caller that allows 4096 bytes
  // learns from 4097 held bytes that the file is too large.
  const Case cases[] = {
      {"empty file", 0, 100, 1, 0},
      {"first read sized to the file plus one", 1000, 5000, 1001, 1000},
      {"file grew past the first read", 1000, 5000, 10, 1000},
      {"several growth steps", 300'000, 1'000'000, 1, 300'000},
      {"exactly the cap", 4096, 4096, 4096, 4096},
      {"cap plus one tells an oversized file", 5000, 4097, 4097, 4097},
      {"cap below the first read", 5000, 10, 65'536, 10},
      {"zero cap", 10, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd fd = file_of(c.size);
    std::vector<std::uint8_t> out = {9, 9, 9};  // replaced, not appended to
    // Reaching the cap still counts as success; the caller has to compare sizes to notice it.
    ASSERT_TRUE(read_to_end(fd.get(), out, c.limit, c.first_read).has_value());
    ASSERT_EQ(out.size(), c.held);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<std::uint8_t>(i));
  }
}

TEST(ReadToEnd, ReadsAPipeThatDeliversInPiecesIntoAString) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  // The thread takes over the write end and closes it after the last piece. A pipe reports its end
  // only once no write descriptor is open, so a copy left open here would keep read_to_end
  // waiting.
  std::thread feeder([fd = writer.release()] {
    for (int i = 0; i < 20; ++i) {
      const std::string piece(1000, static_cast<char>('a' + i));
      ASSERT_EQ(::write(fd, piece.data(), piece.size()), 1000);
    }
    ::close(fd);
  });
  std::string out;
  // The first read of 16 bytes is smaller than one 1000-byte piece, so a short read must not be
  // taken for the end.
  const auto read = read_to_end(reader.get(), out, 1'000'000, 16);
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a
  // joinable thread terminates the program.
  feeder.join();
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(out.size(), 20'000u);
  EXPECT_EQ(out.front(), 'a');
  EXPECT_EQ(out.back(), 't');
}

TEST(ReadToEnd, AReadErrorIsReturned) {
  // Opening a directory read-only succeeds; it is the read that fails, with EISDIR.
  UniqueFd directory(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory.valid());
  std::vector<std::uint8_t> out;
  const auto read = read_to_end(directory.get(), out, 100);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), IoError::os(EISDIR));
  EXPECT_TRUE(out.empty());

  const auto closed = read_to_end(-1, out, 100);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), IoError::os(EBADF));
}

}  // namespace
}  // namespace sorvane
