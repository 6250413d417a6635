// TempDir: a fresh temporary folder for one test, removed with everything in
// it when the fixture goes away (permissions are restored first, links are
// removed, never followed).
//
// Thread-safety: one owner; the helpers may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sorvane::testing {

class TempDir {
 public:
  // Creates "<$TMPDIR or /tmp>/sorvane-test-XXXXXX"; aborts the test program
  // when it cannot.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's absolute path (as created; no trailing "/").
  const std::string& path() const { return path_; }
  // path() + "/" + relative.
  std::string join(std::string_view relative) const;

  // Writes `content` to the file `relative` (created or truncated); parent
  // folders must exist. Abort on failure, as for every helper below.
  void write_file(std::string_view relative, std::string_view content) const;
  // Appends `content` to the existing file `relative`.
  void append_file(std::string_view relative, std::string_view content) const;
  // The whole content of the file `relative`.
  std::string read_file(std::string_view relative) const;
  // Creates the folder `relative` and any missing parents.
  void make_dir(std::string_view relative) const;
  // Creates the symbolic link `relative` pointing at `target` (taken as is).
  void make_symlink(std::string_view target, std::string_view relative) const;
  // True when `relative` exists (not following a final link).
  bool exists(std::string_view relative) const;

 private:
  std::string path_;
};

// Sets the modification time of `path` (a link itself, not what it points
// at) to `secs` seconds and `nanos` nanoseconds since 1970, leaving its access
// time; false when the file system refuses.
bool set_mtime(const std::string& path, std::int64_t secs, long nanos = 0);

}  // namespace sorvane::testing
