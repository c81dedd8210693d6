/*
 * Checks static file serving over real HTTP. The fixture fills a temporary folder, sets up three
 * routes that pass a path to serve_file from different places (a multi-segment URL path, a single
 * URL name, a query value) and starts a server on them. The tests then compare status, headers and
 * body as a client receives them. Files are looked up when a request arrives, so a test may add
 * more after the server has started. The content type and date helpers are also called directly,
 * without a server.
 */
#include "net/static_files.h"

#include "test_server.h"
#include "testkit/temp_dir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace bexlo::net {
namespace {

using testing::RawConnection;
using testing::raw_header;
using testing::TestServer;
using testkit::TempDir;

// <temp>/root is served; <temp>/secret.txt sits next to it, outside.
class StaticFiles : public ::testing::Test {
 protected:
  StaticFiles() {
    testkit::write_file(root() / "ten.txt", "0123456789");
    testkit::write_file(root() / "index.html", "<p>hi</p>");
    testkit::write_file(root() / "sub" / "deep.js", "let x;");
    testkit::write_file(root() / "empty.bin", "");
    // The name is résumé.txt in UTF-8, with each é as the two bytes C3 A9. AttachmentNames asks
    // for it percent-encoded.
    testkit::write_file(root() / "r\xC3\xA9sum\xC3\xA9.txt", "accent");
    testkit::write_file(temp_ / "secret.txt", "secret");
    // Three links lead out of the root: to an absolute path, to a sibling file and to the parent
    // folder. The fourth stays inside and must still be served, so links as such are not refused.
    std::filesystem::create_symlink("/etc/passwd", root() / "passwd");
    std::filesystem::create_symlink(temp_ / "secret.txt", root() / "secret-link.txt");
    std::filesystem::create_symlink(temp_.path(), root() / "outside-dir");
    std::filesystem::create_symlink(root() / "ten.txt", root() / "inside-link.txt");
    std::filesystem::create_directories(root() / "folder");

    Router router;
    router.get("/files/{path...}", [this](Request& request) { return serve_file(request, root(), request.param("path")); });
    router.get("/download/{name}", [this](Request& request) {
      ServeOptions options;
      options.attachment = true;
      // An empty name means the file's own: without ?as= the header is expected to say ten.txt.
      options.download_name = request.query("as").value_or("");
      return serve_file(request, root(), request.param("name"), options);
    });
    router.get("/raw", [this](Request& request) {
      // The query value does not pass through the matching of {path...}, so here serve_file has to
      // refuse bad paths by itself. Without ?path= it gets an empty string.
      return serve_file(request, root(), request.query("path").value_or(""));
    });
    server_.emplace(std::move(router));
  }

  std::filesystem::path root() const { return temp_ / "root"; }
  TestServer& server() { return *server_; }

  // Members are destroyed in reverse order, so the server and its thread end before the folder is
  // removed. The handlers capture this and call root(), which needs temp_ alive.
  TempDir temp_;
  std::optional<TestServer> server_;
};

TEST_F(StaticFiles, WholeFileWithHeaders) {
  auto response = server().get("/files/ten.txt");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, "0123456789");
  EXPECT_EQ(response.header("Content-Length"), "10");
  EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(response.header("Content-Disposition"), "");
  // The struct keyword is required, because the function of the same name hides the type.
  struct stat info {};
  ASSERT_EQ(::stat((root() / "ten.txt").c_str(), &info), 0);
  EXPECT_EQ(response.header("Last-Modified"), http_date(info.st_mtime));

  EXPECT_EQ(server().get("/files/sub/deep.js").body, "let x;");
  EXPECT_EQ(server().get("/files/inside-link.txt").body, "0123456789");
  auto empty = server().get("/files/empty.bin");
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.header("Content-Length"), "0");
}

TEST_F(StaticFiles, HeadSendsTheSameHeadersWithoutABody) {
  RawConnection raw(server().port());
  // Both requests go out in one write, so the answers must come back in order on one connection.
  // If a body followed the first head, its ten bytes would stand in front of the second status
  // line and the 206 check would fail.
  raw.send("HEAD /files/ten.txt HTTP/1.1\r\nHost: t\r\n\r\nHEAD /files/ten.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=2-4\r\n\r\n");
  std::string whole = raw.read_head();
  EXPECT_EQ(whole.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(raw_header(whole, "Content-Length"), "10");
  EXPECT_EQ(raw_header(whole, "Accept-Ranges"), "bytes");
  std::string ranged = raw.read_head();
  EXPECT_EQ(ranged.substr(0, 12), "HTTP/1.1 206");
  EXPECT_EQ(raw_header(ranged, "Content-Length"), "3");
  EXPECT_EQ(raw_header(ranged, "Content-Range"), "bytes 2-4/10");
}

TEST_F(StaticFiles, ByteRanges) {
  struct RangeCase {
    std::string range;
    unsigned status;
    std::string body;
    std::string content_range;
  };
  // The ranges are asked of ten bytes, numbered 0 to 9. An end past the file is cut back, so 8-100
  // gives bytes 8-9, and a suffix of 100 gives the whole file as a 206. A start at 10 or later, or
  // a suffix of 0, selects nothing and gives 416 with the size. Reversed, unparsable, non-byte and
  // multiple ranges are ignored: the whole file comes with 200.
  const std::vector<RangeCase> cases = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=5-", 206, "56789", "bytes 5-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=-100", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=9-9", 206, "9", "bytes 9-9/10"},
      {"Bytes=1-2", 206, "12", "bytes 1-2/10"},
      {"bytes= 3 - 4 ", 206, "34", "bytes 3-4/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=10-20", 416, "", "bytes */10"},
      {"bytes=-0", 416, "", "bytes */10"},
      {"bytes=3-1", 200, "0123456789", ""},
      {"bytes=a-b", 200, "0123456789", ""},
      {"items=0-1", 200, "0123456789", ""},
      {"bytes=0-1,3-4", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto response = server().get("/files/ten.txt", {{"Range", c.range}});
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.header("Content-Range"), c.content_range);
    EXPECT_EQ(response.header("Content-Length"), std::to_string(c.body.size()));
  }
  // A file of zero bytes has no byte 0, so even the open range from 0 cannot be met.
  auto empty = server().get("/files/empty.bin", {{"Range", "bytes=0-"}});
  EXPECT_EQ(empty.status, 416u);
  EXPECT_EQ(empty.header("Content-Range"), "bytes */0");
}

TEST_F(StaticFiles, AttachmentNames) {
  auto plain = server().get("/download/ten.txt");
  EXPECT_EQ(plain.header("Content-Disposition"), "attachment; filename=\"ten.txt\"");
  EXPECT_EQ(plain.body, "0123456789");

  // The plain filename gets one underscore per character, not per byte, so é becomes a single one.
  // The exact name travels in filename*, percent-encoded.
  auto accented = server().get("/download/r%C3%A9sum%C3%A9.txt");
  EXPECT_EQ(accented.status, 200u);
  EXPECT_EQ(accented.header("Content-Disposition"),
            "attachment; filename=\"r_sum_.txt\"; filename*=UTF-8''r%C3%A9sum%C3%A9.txt");

  // The query decodes to my "q" €.txt. Quotes are escaped with a backslash in the quoted form, and
  // the three bytes of the euro sign become one underscore.
  auto renamed = server().get("/download/ten.txt?as=my%20%22q%22%20%E2%82%AC.txt");
  EXPECT_EQ(renamed.header("Content-Disposition"),
            "attachment; filename=\"my \\\"q\\\" _.txt\"; filename*=UTF-8''my%20%22q%22%20%E2%82%AC.txt");

  // A backslash must be doubled inside a quoted string. The name is plain ASCII, so no filename*
  // is added.
  EXPECT_EQ(content_disposition("inline", "a\\b.txt"), "inline; filename=\"a\\\\b.txt\"");
}

TEST_F(StaticFiles, NothingOutsideTheRootAndOnlyRegularFiles) {
  // Some of these spellings lead to a file inside the root, such as sub/../ten.txt, ./ten.txt and
  // sub//deep.js. They get 404 as well: dot segments and empty segments are refused, not resolved.
  const std::vector<std::string> targets = {
      "/files/../secret.txt",          "/files/%2e%2e/secret.txt",     "/files/..%2Fsecret.txt",
      "/files/sub/..%2F..%2Fsecret.txt", "/files/sub/%2E%2E/%2E%2E/secret.txt", "/files/%2Fetc%2Fpasswd",
      "/files//etc/passwd",            "/files/passwd",                 "/files/secret-link.txt",
      "/files/outside-dir/secret.txt", "/files/folder",                 "/files/sub",
      "/files/missing.txt",            "/files/ten.txt%00.png",         "/files/./ten.txt",
      "/raw?path=/etc/passwd",         "/raw?path=..%2Fsecret.txt",     "/raw?path=sub//deep.js",
      "/raw?path=",                    "/raw?path=sub/../ten.txt",      "/raw?path=ten.txt%00",
      "/download/passwd",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    auto response = server().get(target);
    EXPECT_EQ(response.status, 404u);
    EXPECT_EQ(response.json(), (Json{{"error", "Not Found"}}));
  }
  // The same route serves a plain path, so the refusals above are due to the paths and not to a
  // broken route.
  EXPECT_EQ(server().get("/raw?path=sub/deep.js").status, 200u);
}

TEST_F(StaticFiles, ContentTypesOverHttp) {
  testkit::write_file(root() / "photo.JPG", "j");
  testkit::write_file(root() / "talk.mp4", "m");
  testkit::write_file(root() / "noext", "n");
  EXPECT_EQ(server().get("/files/index.html").header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(server().get("/files/photo.JPG").header("Content-Type"), "image/jpeg");
  EXPECT_EQ(server().get("/files/talk.mp4").header("Content-Type"), "video/mp4");
  EXPECT_EQ(server().get("/files/noext").header("Content-Type"), "application/octet-stream");
}

TEST(ContentTypes, Table) {
  // The last extension decides, without regard to case: a.js.map counts as map. A dot in a folder
  // name does not count, and .hidden is a name without an extension.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.js", "text/javascript; charset=utf-8"},
      {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.json", "application/json"},
      {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.ico", "image/x-icon"},
      {"a.pdf", "application/pdf"},
      {"a.zip", "application/zip"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"a.md", "text/markdown; charset=utf-8"},
      {"a.srt", "text/plain; charset=utf-8"},
      {"a.vtt", "text/vtt; charset=utf-8"},
      {"a.csv", "text/csv; charset=utf-8"},
      {"a.mp3", "audio/mpeg"},
      {"a.wav", "audio/wav"},
      {"a.ogg", "audio/ogg"},
      {"a.m4a", "audio/mp4"},
      {"a.mp4", "video/mp4"},
      {"a.webm", "video/webm"},
      {"a.mov", "video/quicktime"},
      {"a.mkv", "video/x-matroska"},
      {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"a.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"a.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"a.woff", "font/woff"},
      {"a.woff2", "font/woff2"},
      {"a.ttf", "font/ttf"},
      {"a.otf", "font/otf"},
      {"a.wasm", "application/wasm"},
      {"a.js.map", "application/json"},
      {"dir.v2/A.PNG", "image/png"},
      {"a.unknown", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
      {".hidden", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(content_type_for(name), type);
  }
}

TEST(HttpDate, FormatsInGmt) {
  // The day of the month is padded to two digits, and zero is the Unix epoch.
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
}  // namespace bexlo::net
