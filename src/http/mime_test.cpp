#include "http/mime.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace http {
namespace {

TEST(MimeTest, BuiltinTypes) {
  struct Case {
    const char* name;
    const char* type;
  };
  constexpr Case kCases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"OLD.HTM", "text/html; charset=utf-8"},
      {"js/main.js", "text/javascript; charset=utf-8"},
      {"mod.MJS", "text/javascript; charset=utf-8"},
      {"site.css", "text/css; charset=utf-8"},
      {"data.json", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"photo.JPG", "image/jpeg"},
      {"photo.jpeg", "image/jpeg"},
      {"anim.gif", "image/gif"},
      {"pic.webp", "image/webp"},
      {"pic.avif", "image/avif"},
      {"app.wasm", "application/wasm"},
      {"doc.pdf", "application/pdf"},
      {"feed.xml", "text/xml; charset=utf-8"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"archive.tar.woff2", "font/woff2"},
      // No extension, or a dot only in a folder name: no type.
      {"README", ""},
      {"dir.d/file", ""},
      {"trailing.", ""},
      {"x.no-such-extension-here", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(TypeByExtension(c.name), c.type) << c.name;
}

TEST(MimeTest, SystemFilesFillTheRestAndTextGetsCharset) {
  if (access("/etc/mime.types", R_OK) != 0) GTEST_SKIP() << "no /etc/mime.types here";
  // Debian's table names these; the built-in one does not.
  EXPECT_EQ(TypeByExtension("a.tar"), "application/x-tar");
  EXPECT_EQ(TypeByExtension("a.TAR"), "application/x-tar");
  EXPECT_EQ(TypeByExtension("tool.py"), "text/x-python; charset=utf-8");
  EXPECT_EQ(TypeByExtension("pkg.deb"), "application/vnd.debian.binary-package");
}

TEST(MimeTest, SharedMimeInfoGlobs) {
  if (access("/usr/share/mime/globs2", R_OK) != 0) GTEST_SKIP() << "no shared-mime-info here";
  // Only the glob list knows these on Debian 12.
  EXPECT_EQ(TypeByExtension("build.groovy"), "text/x-groovy; charset=utf-8");
  EXPECT_EQ(TypeByExtension("stub.PYI"), "text/x-python3; charset=utf-8");
}

}  // namespace
}  // namespace http
