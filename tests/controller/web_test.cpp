// The web control's pieces that decide who may ask and what may be read: the token and its
// carriers, and the library's paths.
#include "picture_library.h"
#include "web_auth.h"

#include <filesystem>
#include <fstream>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

// 64 lowercase hex characters carry 32 bytes. Two calls in a row must differ.
TEST(WebToken, NewTokensAreLongRandomHex) {
  std::string a = web_token_new(), b = web_token_new();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

// The rows cover a difference in the first byte, a difference in the last byte, a prefix, a longer
// string and an empty string. An empty stored token matches nothing, not even an empty one. The
// final row adds a NUL byte, so the comparison must use the full lengths, not C-string ends.
TEST(WebToken, Comparison) {
  const std::string token = "0123456789abcdef";
  struct Case {
    std::string token, given;
    bool equal;
  } cases[] = {
      {token, token, true},
      {token, "0123456789abcdeF", false}, // last byte
      {token, "x123456789abcdef", false}, // first byte
      {token, "0123456789abcde", false},  // a prefix
      {token, token + "0", false},        // longer
      {token, "", false},                 // nothing given
      {"", "", false},                    // no token: nothing matches
      {token, std::string("0123456789abcdef\0", 17), false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(web_token_equal(c.token, c.given), c.equal) << c.token << " / " << c.given;
}

// The Bearer scheme matches regardless of case and surrounding spaces are trimmed. Other schemes,
// a missing value and a null header all give "". A cookie name must match whole, not as a prefix
// or suffix, and a name without '=' gives "".
TEST(WebToken, Carriers) {
  EXPECT_EQ(web_bearer_token("Bearer abc"), "abc");
  EXPECT_EQ(web_bearer_token("bearer  abc "), "abc");
  EXPECT_EQ(web_bearer_token("Basic abc"), "");
  EXPECT_EQ(web_bearer_token("Bearer"), "");
  EXPECT_EQ(web_bearer_token(nullptr), "");
  EXPECT_EQ(web_cookie_value("a=1; wall_token_80=abc; b=2", "wall_token_80"), "abc");
  EXPECT_EQ(web_cookie_value("xwall_token_80=abc", "wall_token_80"), "");
  EXPECT_EQ(web_cookie_value("wall_token_8080=abc", "wall_token_80"), "");
  EXPECT_EQ(web_cookie_value("wall_token_80", "wall_token_80"), "");
  EXPECT_EQ(web_cookie_value(nullptr, "wall_token_80"), "");
}

// The pid in the folder name keeps separate runs apart. A 0644 file written earlier must come out
// with mode 0600 and hold only the new token and a newline.
TEST(WebToken, FileIsTheOwnersOnlyEvenOverAnOlderOne) {
  fs::path dir = fs::temp_directory_path() / ("web-token-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "web.token";
  std::ofstream(file) << "old\n";
  chmod(file.c_str(), 0644);
  std::string reason;
  ASSERT_TRUE(web_token_write(file.c_str(), "abc", reason)) << reason;
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "abc\n");
  // Writing into a folder that does not exist fails.
  EXPECT_FALSE(web_token_write((dir / "no" / "such" / "web.token").c_str(), "abc", reason));
  fs::remove_all(dir);
}

// A library with a sub-folder, a hidden file, a file that is no picture, a link inside and two
// that lead out of it.
class Library : public ::testing::Test {
protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("web-library-" + std::to_string(getpid()));
    // remove_all first clears anything left by an earlier run with the same pid.
    fs::remove_all(base);
    root = base / "library";
    fs::create_directories(root / "sub");
    fs::create_directories(base / "outside");
    for (const char *name : {"b.png", "a.JPG", ".hidden.png", "notes.txt", "sub/c.gif"})
      std::ofstream(root / name) << "x";
    std::ofstream(base / "outside" / "secret.png") << "x";
    // out and secret.png are links that lead outside the library, while inside.gif points to a
    // file within it.
    fs::create_directory_symlink(base / "outside", root / "out");
    fs::create_symlink(base / "outside" / "secret.png", root / "secret.png");
    fs::create_symlink(root / "sub" / "c.gif", root / "inside.gif");
  }
  void TearDown() override { fs::remove_all(base); }
  fs::path base, root;
};

TEST_F(Library, PathsStayInside) {
  struct Case {
    const char *relative;
    bool ok;
    const char *reason; // part of the reason when refused
  } cases[] = {
      {"", true, ""},
      {"b.png", true, ""},
      {"sub/c.gif", true, ""},
      {"sub/", true, ""},
      {"inside.gif", true, ""},
      {"../outside/secret.png", false, "leads out"},
      {"sub/../../outside", false, "leads out"},
      {"..", false, "leads out"},
      {"/etc/passwd", false, "relative"},
      {"out", false, "leads out"},
      {"out/secret.png", false, "leads out"},
      {"secret.png", false, "leads out"},
      {"missing.png", false, "no such"},
  };
  for (const Case &c : cases) {
    std::string absolute, reason;
    EXPECT_EQ(library_resolve(root, c.relative, absolute, reason), c.ok) << c.relative;
    if (c.ok)
      EXPECT_EQ(absolute.rfind(fs::canonical(root).string(), 0), 0u) << c.relative;
    else
      EXPECT_NE(reason.find(c.reason), std::string::npos) << c.relative << ": " << reason;
  }
  std::string absolute, reason;
  // An empty library root accepts nothing.
  EXPECT_FALSE(library_resolve("", "b.png", absolute, reason));
}

// The expected listing uses the root as given for "folder" and the canonical path for "file". The
// hidden file, notes.txt and both links leading out are left out, and pictures are sorted by name.
TEST_F(Library, ListingShowsOnlyPicturesAndFoldersInside) {
  std::string json, reason;
  ASSERT_TRUE(library_list(root, "", json, reason)) << reason;
  std::string real = fs::canonical(root).string();
  EXPECT_EQ(json, "{\"folder\":\"" + root.string() +
                      "\",\"path\":\"\",\"folders\":[\"sub\"],\"pictures\":["
                      "{\"name\":\"a.JPG\",\"path\":\"a.JPG\",\"file\":\"" +
                      real + "/a.JPG\"},{\"name\":\"b.png\",\"path\":\"b.png\",\"file\":\"" + real +
                      "/b.png\"},{\"name\":\"inside.gif\",\"path\":\"inside.gif\","
                      "\"file\":\"" +
                      real + "/inside.gif\"}]}");
  ASSERT_TRUE(library_list(root, "sub", json, reason)) << reason;
  EXPECT_NE(json.find("\"path\":\"sub/c.gif\""), std::string::npos) << json;
  // Listing refuses a linked folder leading out just as it refuses a .. path.
  EXPECT_FALSE(library_list(root, "out", json, reason));
  EXPECT_FALSE(library_list(root, "../outside", json, reason));
}
