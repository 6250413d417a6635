// The embedded interface: every file served with its type, the shell script
// embedded byte for byte, nothing outside the interface served.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sorvane/app/assets.h"

namespace sorvane::app {
namespace {

TEST(Assets, TheStartPageIsServedAtTheRootAndByName) {
  auto root = find_asset("/");
  auto index = find_asset("/index.html");
  ASSERT_TRUE(root.has_value());
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(root->bytes(), index->bytes());
  EXPECT_EQ(index->content_type(), "text/html; charset=utf-8");
  EXPECT_NE(index->bytes().find("id=\"root\""), std::string_view::npos);
}

TEST(Assets, PathsOutsideTheInterfaceAreNotServed) {
  // These are near misses: a name without its leading slash, a bare folder, paths with dot
  // segments. /assets/../index.html would reach the start page if dot segments were resolved, so
  // the lookup has to take the path as written.
  for (const char* path : {"", "index.html", "/missing.js", "/../shell.js", "/shell.js", "/web/index.html",
                           "/assets/", "/assets/../index.html"}) {
    EXPECT_FALSE(find_asset(path).has_value()) << path;
  }
}

TEST(Assets, ShellScriptIsEmbeddedUnchanged) {
  // Binary mode keeps line ends as they are on disk, which a byte for byte comparison needs.
  std::ifstream in(SORVANE_SHELL_JS, std::ios::binary);
  std::stringstream source;
  source << in.rdbuf();
  // A file that could not be opened reads as empty; without this check an empty script would then
  // pass as equal.
  ASSERT_FALSE(source.str().empty());
  EXPECT_EQ(shell_script(), source.str());
}

TEST(Assets, ContentTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The last extension of the last path segment decides: archive.tar.gz counts as gz, and the dot
  // in dir.js/file belongs to a folder, so both get the general type.
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-3f2a.js", "text/javascript; charset=utf-8"},
      {"/assets/index-3f2a.css", "text/css; charset=utf-8"},
      {"/site.webmanifest", "application/manifest+json"},
      {"/favicon.ico", "image/x-icon"},
      {"/icon-192.png", "image/png"},
      {"/logo.svg", "image/svg+xml"},
      {"/font.woff2", "font/woff2"},
      {"/README", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace sorvane::app
