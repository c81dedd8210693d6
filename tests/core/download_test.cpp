/*
 * Runs the download functions against a local HTTP server that records the requests it gets. Bytes
 * collect in a .part file next to the destination, and the destination appears only once the
 * transfer is complete and any requested size and hash match. A broken transfer keeps its part,
 * and the next call asks the server for the bytes after it; a file that fails a check is removed
 * together with its part. Failures are thrown as std::runtime_error.
 */
#include "core/download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "testkit/http_file_server.h"
#include "testkit/temp_dir.h"

namespace bexlo {
namespace {

using testkit::HttpFileServer;

// Makes each byte depend on its position, so a resumed piece joined at the wrong offset is
// noticed. The bytes start 0, 131, 6, and byte 7 is 917 + 1 = 918, which masks to 150. Without the
// i / 7 term the text would repeat every 256 bytes and hide shifts of that length.
std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return text;
}

// The += operator appends to the name without a separator, so f.bin becomes f.bin.part and keeps
// its own extension.
std::filesystem::path part_of(std::filesystem::path path) { return path += ".part"; }

// SHA-256 of "abc".
constexpr const char* kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Download, FetchesIntoNewFolderWithProgressAndEnsureFetchesOnce) {
  HttpFileServer server;
  const std::string body = pattern(300000);
  server.set("/model.bin", HttpFileServer::Route::file(body));
  testkit::TempDir dir;
  // Neither models nor deep exists yet, so the download has to create both.
  const auto dest = dir.path() / "models" / "deep" / "model.bin";

  std::vector<download::Progress> seen;
  download::Options options;
  options.on_progress = [&](const download::Progress& p) { seen.push_back(p); };
  EXPECT_EQ(download::ensure_file(server.url("/model.bin"), dest, options), dest);
  // The destination exists by now, so this call returns its path without a request; the GET count
  // of 1 below proves it.
  EXPECT_EQ(download::ensure_file(server.url("/model.bin"), dest, options), dest);

  EXPECT_EQ(testkit::read_file(dest), body);
  EXPECT_FALSE(std::filesystem::exists(part_of(dest)));
  EXPECT_EQ(server.gets("/model.bin"), 1);
  ASSERT_FALSE(seen.empty());
  // The last report must show the finished transfer, with received equal to the total of 300000.
  EXPECT_EQ(seen.back().received, body.size());
  EXPECT_EQ(seen.back().total, body.size());
}

TEST(Download, CutTransferLeavesOnlyThePartAndALaterCallResumes) {
  HttpFileServer server;
  const std::string body = pattern(50000);
  // The route breaks off after 4000 bytes, so the first retry has to ask for byte 4000 onwards.
  server.set("/f", HttpFileServer::Route::file(body).cut(4000));
  testkit::TempDir dir;
  const auto dest = dir / "f.bin";

  EXPECT_THROW(download::fetch_file(server.url("/f"), dest), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(dest));
  ASSERT_TRUE(std::filesystem::exists(part_of(dest)));
  // Read from disk because the length depends on how many retries ran before the call gave up. The
  // later call must resume from exactly this byte.
  const auto kept = std::filesystem::file_size(part_of(dest));
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, body.size());
  // Within one call the transfer is resumed a few times before giving up.
  const auto first_ranges = server.ranges("/f");
  ASSERT_GE(first_ranges.size(), 2u);
  // With no part on disk the first request carries no range.
  EXPECT_EQ(first_ranges[0], "");
  EXPECT_EQ(first_ranges[1], "bytes=4000-");

  // The route now serves the whole body, so the next call can finish from the kept part.
  server.set("/f", HttpFileServer::Route::file(body));
  download::Options options;
  options.sha256_hex = std::nullopt;
  options.expected_size = body.size();
  download::fetch_file(server.url("/f"), dest, options);
  EXPECT_EQ(testkit::read_file(dest), body);
  EXPECT_FALSE(std::filesystem::exists(part_of(dest)));
  EXPECT_EQ(server.ranges("/f").back(), "bytes=" + std::to_string(kept) + "-");
}

TEST(Download, ServerWithoutRangesRestartsFromTheFirstByte) {
  HttpFileServer server;
  const std::string body = pattern(20000);
  server.set("/f", HttpFileServer::Route::file(body).without_ranges());
  testkit::TempDir dir;
  const auto dest = dir / "f.bin";
  // These 29 bytes make the first request start at byte 29. The server ignores the range and sends
  // the whole file, so the part must be overwritten from the start; appending would leave the
  // stale bytes in front.
  testkit::write_file(part_of(dest), "stale bytes from another file");

  download::fetch_file(server.url("/f"), dest);
  EXPECT_EQ(testkit::read_file(dest), body);
  EXPECT_EQ(server.ranges("/f").front(), "bytes=29-");
}

TEST(Download, PartLongerThanTheFileOnTheServerStartsOver) {
  HttpFileServer server;
  server.set("/f", HttpFileServer::Route::file("abc"));
  testkit::TempDir dir;
  const auto dest = dir / "f.bin";
  // The part has 24 bytes and the file 3, so a range starting at byte 24 cannot be satisfied. The
  // part has to be dropped and the file fetched from the beginning.
  testkit::write_file(part_of(dest), "a much longer stale part");

  download::fetch_file(server.url("/f"), dest);
  EXPECT_EQ(testkit::read_file(dest), "abc");
}

TEST(Download, ChecksRefuseWrongFilesAndKeepNothing) {
  // An empty size or hash means that check is not requested.
  struct Case {
    const char* name;
    std::optional<std::uint64_t> size;
    std::optional<std::string> sha;
    bool accepted;
  };
  // The body is the 3 bytes of abc. Sizes 4 and 2 show that the size must match exactly, not just
  // act as a limit, and the wrong hash comes with the right size so that the hash check alone must
  // refuse it.
  const Case cases[] = {
      {"right size and hash", 3, kAbcSha, true},
      {"hash in capitals", std::nullopt, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", true},
      {"wrong size", 4, std::nullopt, false},
      {"smaller size", 2, std::nullopt, false},
      {"wrong hash", 3, std::string(64, '0'), false},
  };
  HttpFileServer server;
  server.set("/abc", HttpFileServer::Route::file("abc"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps files of an earlier case from influencing the next.
    testkit::TempDir dir;
    const auto dest = dir / "abc.txt";
    download::Options options;
    options.expected_size = c.size;
    options.sha256_hex = c.sha;
    if (c.accepted) {
      download::fetch_file(server.url("/abc"), dest, options);
      EXPECT_EQ(testkit::read_file(dest), "abc");
    } else {
      try {
        download::fetch_file(server.url("/abc"), dest, options);
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(dest.string()), std::string::npos) << e.what();
      }
      EXPECT_FALSE(std::filesystem::exists(dest));
      // Unlike after a cut transfer, the part goes too, since resuming from refused bytes could
      // not give the right file.
      EXPECT_FALSE(std::filesystem::exists(part_of(dest)));
    }
  }
}

TEST(Download, FailuresNameTheFileAndTheAddress) {
  HttpFileServer server;
  server.set("/moved", HttpFileServer::Route::redirect("/missing"));
  testkit::TempDir dir;
  const auto dest = dir / "weights.pb";
  // The second address redirects to a missing page, and the last two use schemes other than HTTP,
  // which must be refused even where the file could be read.
  const std::string addresses[] = {server.url("/missing"), server.url("/moved"), "file:///etc/hostname",
                                   "ftp://127.0.0.1/x"};
  for (const auto& url : addresses) {
    SCOPED_TRACE(url);
    try {
      download::fetch_file(url, dest);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(dest.string()), std::string::npos) << message;
      // For the redirect this is the address the caller passed, not the one it led to.
      EXPECT_NE(message.find(url), std::string::npos) << message;
      if (url.starts_with("http")) {
        EXPECT_NE(message.find("404"), std::string::npos) << message;
      }
    }
    EXPECT_FALSE(std::filesystem::exists(dest));
    EXPECT_FALSE(std::filesystem::exists(part_of(dest)));
  }
}

TEST(Download, FollowsRedirects) {
  HttpFileServer server;
  server.set("/resolve/x", HttpFileServer::Route::redirect("/blobs/x"));
  server.set("/blobs/x", HttpFileServer::Route::file("redirected"));
  testkit::TempDir dir;
  // The destination path alone decides where the file lands; the redirect target only supplies the
  // content.
  download::fetch_file(server.url("/resolve/x"), dir / "x");
  EXPECT_EQ(testkit::read_file(dir / "x"), "redirected");
}

TEST(Download, StalledServerIsGivenUpWithinTheStallTime) {
  ::setenv("BEXLO_DOWNLOAD_STALL_SECONDS", "1", 1);
  HttpFileServer server;
  server.set("/slow", HttpFileServer::Route::file(pattern(10000)).stalled(0));
  testkit::TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  // EXPECT_THROW does not leave the test when it fails, so the variable is unset afterwards either
  // way and later tests in this process do not inherit the short limit.
  EXPECT_THROW(download::fetch_file(server.url("/slow"), dir / "slow"), std::runtime_error);
  ::unsetenv("BEXLO_DOWNLOAD_STALL_SECONDS");
  // The bound is far above the one-second stall limit to leave room for retries and a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_FALSE(std::filesystem::exists(dir / "slow"));
}

// The redirect must not be followed, because the header of interest sits on the 302 answer itself.
// The lookup uses lower case although the server sends X-Linked-Size, so callers need not know the
// server's spelling.
TEST(Download, HeadFirstReportsTheRedirectItself) {
  HttpFileServer server;
  server.set("/r", HttpFileServer::Route::redirect("/elsewhere").header("X-Linked-Size", "42"));
  const auto answer = download::head_first(server.url("/r"));
  EXPECT_EQ(answer.status, 302);
  ASSERT_TRUE(answer.headers.count("x-linked-size"));
  EXPECT_EQ(answer.headers.at("x-linked-size"), "42");
}

}  // namespace
}  // namespace bexlo
