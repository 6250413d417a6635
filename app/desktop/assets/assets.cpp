/*
 * Serves files compiled into the executable as a GResource. find_asset checks a URL path, maps it
 * under the web/ folder of the resource root and pairs the bytes with a content type chosen by
 * extension; shell_script reads one fixed resource beside that folder. Both fetch through lookup,
 * which owns the GBytes, and view, which points into them without copying, so a view is valid only
 * while an owner holds the bytes.
 */
#include "sorvane/app/assets.h"

#include <gio/gio.h>

#include <array>
#include <string>
#include <utility>

// Made by glib-compile-resources (see CMakeLists.txt): the embedded files
// under kResourceRoot.
extern "C" GResource* sorvane_desktop_get_resource(void);

namespace sorvane::app {

namespace {

// Must end in "/", since names are appended to it directly.
constexpr std::string_view kResourceRoot = "/app/sorvane/desktop/";

std::shared_ptr<GBytes> lookup(const std::string& resource_path) {
  GBytes* bytes = g_resource_lookup_data(sorvane_desktop_get_resource(), resource_path.c_str(),
                                         G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  // No GError is requested, so a missing resource and a failed read both come back as null.
  if (bytes == nullptr) return nullptr;
  // The lookup returned a reference of our own; the deleter gives it back when the last owner
  // goes.
  return std::shared_ptr<GBytes>(bytes, g_bytes_unref);
}

std::string_view view(const std::shared_ptr<GBytes>& bytes) {
  gsize size = 0;
  const void* data = g_bytes_get_data(bytes.get(), &size);
  return {static_cast<const char*>(data), size};
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Searching after the last slash keeps a dot in a folder name from counting: "v1.2/readme" has
  // no extension, while "app.js.map" gives ".map".
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view extension = name.substr(dot);
  for (const auto& [ext, type] : kTypes) {
    // The match is case-sensitive, so ".PNG" gets the fallback type.
    if (extension == ext) return type;
  }
  return "application/octet-stream";
}

std::optional<Asset> find_asset(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  std::string relative(path == "/" ? std::string_view("index.html") : path.substr(1));
  // The resource tree is a flat key lookup, so ".." cannot leave it; refuse it
  // anyway so a path means one file only.
  if (relative.empty() || relative.ends_with('/') || relative.find("..") != std::string::npos) return std::nullopt;
  // For example, "/app.js" becomes "/app/sorvane/desktop/web/app.js".
  auto bytes = lookup(std::string(kResourceRoot) + "web/" + relative);
  if (bytes == nullptr) return std::nullopt;
  const std::string_view data = view(bytes);
  // Moving the pointer leaves the bytes in place, so `data` stays valid inside the Asset; the
  // content type views a literal, not `relative`.
  return Asset(std::move(bytes), data, content_type_for(relative));
}

std::string_view shell_script() {
  // Looked up once; the bytes stay for the process.
  static const std::shared_ptr<GBytes> script = lookup(std::string(kResourceRoot) + "shell.js");
  // A failed lookup is remembered too, so every later call then returns an empty view.
  return script == nullptr ? std::string_view() : view(script);
}

}  // namespace sorvane::app
