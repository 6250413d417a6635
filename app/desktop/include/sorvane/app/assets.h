// The web interface embedded in the executable: the built interface (or the
// placeholder page that stands in for it) and the shell script, compressed
// into a GResource at build time. The window and sorvane-devserver serve the
// same files from here.
//
// Thread-safety: every function may be called from any thread. The bytes an
// Asset views live as long as the Asset; shell_script's for the process.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

namespace sorvane::app {

class Asset {
 public:
  Asset(std::shared_ptr<const void> owner, std::string_view bytes, std::string_view content_type)
      : owner_(std::move(owner)), bytes_(bytes), content_type_(content_type) {}
  std::string_view bytes() const { return bytes_; }
  std::string_view content_type() const { return content_type_; }

 private:
  std::shared_ptr<const void> owner_;  // keeps the decompressed bytes
  std::string_view bytes_;
  std::string_view content_type_;
};

// The asset served at `path` (an absolute URL path; "/" is "/index.html"), or
// nothing when the interface has no such file.
std::optional<Asset> find_asset(std::string_view path);

// The script that defines window.sorvaneShell (shell/shell.js).
std::string_view shell_script();

// The Content-Type sent for a file of that path, by its extension;
// "application/octet-stream" for an unknown one.
std::string_view content_type_for(std::string_view path);

}  // namespace sorvane::app
