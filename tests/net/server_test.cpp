/*
 * Exercises the HTTP server over real loopback connections: size limits, form uploads spooled to
 * disk, timeouts, keep-alive, offloaded handlers and the stop. TestServer runs the event loop on a
 * thread of its own while the test thread plays the client, through request helpers or, where
 * exact bytes or their timing matter, through RawConnection. Limits are set small through
 * ServerOptions so that the tests can cross them quickly. Folders, pools and counters used by a
 * server are declared before it, so they outlive it.
 */
#include "net/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/form_reader.h"
#include "net/offload.h"
#include "test_server.h"
#include "testkit/temp_dir.h"

namespace bexlo::net {
namespace {

using testing::raw_body;
using testing::raw_header;
using testing::RawConnection;
using testing::TestServer;
using testkit::TempDir;

// Counts the entries directly in the folder; a subfolder counts as one, since the walk does not
// descend. A folder that does not exist throws.
std::size_t files_in(const std::filesystem::path& folder) {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator{}));
}

// POST /upload answers what the handler saw of the form; with ?keep=<path>
// it takes the file there.
Router upload_router(std::atomic<int>& calls) {
  // The handler keeps calls by reference, so the counter has to outlive the server. It counts
  // handler runs, which lets a test tell an upload refused before the handler from one refused by
  // it.
  Router router;
  router.post(
      "/upload",
      [&calls](Request& request) {
        ++calls;
        FormReader r(request.form());
        std::string note = r.text("note", "");
        UploadedFile* file = r.file("file");
        // Asked once, after both reads. A missing file makes it false, so file can be used below
        // without a null check.
        if (!r.ok()) return r.error_response();
        // head is read back from the spooled file, so it shows that the first bytes reached the
        // disk in order, which size alone would not.
        Json seen{{"note", note},
                  {"filename", file->filename().value_or("<none>")},
                  {"content_type", file->content_type()},
                  {"size", file->size()},
                  {"head", testkit::read_file(file->path()).substr(0, 8)}};
        if (auto keep = request.query("keep")) file->take_to(*keep);
        return json_response(http::status::ok, seen);
      },
      BodyKind::form);
  return router;
}

TEST(Server, UploadOfExactlyTheLimitReachesTheHandler) {
  TempDir spool;
  TempDir inputs;
  std::atomic<int> calls = 0;
  ServerOptions options;
  options.spool_dir = spool.path();
  options.form_limits.max_upload_bytes = 1000;
  TestServer server(upload_router(calls), options);

  MultipartBody form;
  // 8 + 992 = 1000 bytes of file content, exactly the limit. The note and the multipart framing
  // push the request body past 1000, so this also shows that the limit counts file bytes and not
  // the whole body.
  form.field("note", "hi").file("file", "clip.mp4", "video/mp4", "ABCDEFGH" + std::string(992, 'x'));
  auto response = server.post("/upload?keep=" + (inputs / "clip.mp4").string(), form);
  ASSERT_EQ(response.status, 200u) << response.body;
  EXPECT_EQ(response.json(), (Json{{"note", "hi"},
                                   {"filename", "clip.mp4"},
                                   {"content_type", "video/mp4"},
                                   {"size", 1000},
                                   {"head", "ABCDEFGH"}}));
  EXPECT_EQ(std::filesystem::file_size(inputs / "clip.mp4"), 1000u);
  // take_to moved the file out of the spool, so nothing is left there to clean up.
  EXPECT_EQ(files_in(spool.path()), 0u);

  // Not taken: gone once the request is over.
  MultipartBody second;
  second.file("file", "b.bin", "", "12345678");
  EXPECT_EQ(server.post("/upload", second).status, 200u);
  EXPECT_EQ(files_in(spool.path()), 0u);
}

TEST(Server, UploadOneByteOverTheLimitIsRefusedAndNothingStays) {
  // Spooled on the loop or on a pool, limits below one piece and across several.
  for (const bool on_pool : {false, true}) {
    for (const std::uint64_t limit : {std::uint64_t{1000}, std::uint64_t{3 * 1024 * 1024 + 5}}) {
      SCOPED_TRACE((on_pool ? "pool, limit " : "loop, limit ") + std::to_string(limit));
      TempDir spool;
      asio::thread_pool pool(2);
      std::atomic<int> calls = 0;
      ServerOptions options;
      options.spool_dir = spool.path();
      // A null pool leaves the file writes on the loop thread. The limit has to hold on both
      // paths, because a write on the pool finishes on another thread.
      options.spool_pool = on_pool ? &pool : nullptr;
      options.form_limits.max_upload_bytes = limit;
      TestServer server(upload_router(calls), options);

      MultipartBody exact;
      // The exact size goes first, so each round shows both sides of the border: limit bytes pass,
      // limit + 1 do not.
      exact.file("file", "exact.bin", "", std::string(limit, 'e'));
      auto accepted = server.post("/upload", exact);
      EXPECT_EQ(accepted.status, 200u) << accepted.body;
      EXPECT_EQ(accepted.json()["size"], limit);

      MultipartBody form;
      // The small file in front is complete when the big one crosses the limit, so the refusal has
      // a finished file to remove as well as a partial one.
      form.file("file", "ok.bin", "", "small")
          .file("file", "big.bin", "", std::string(limit + 1, 'x'))
          .field("note", "late");
      auto response = server.post("/upload", form);
      EXPECT_EQ(response.status, 413u);
      EXPECT_EQ(response.json(), (Json{{"detail", "upload is too large"}}));
      // The rest of the body is left unread, so the connection cannot carry another request: the
      // leftover bytes would be taken for its start.
      EXPECT_EQ(response.header("Connection"), "close");
      EXPECT_EQ(calls, 1) << "only the upload of exactly the limit reached the handler";
      // The server is stopped before the pool is joined, because it hands work to the pool. Only
      // when both are done is the folder counted, as a file operation may still be under way when
      // the client has its answer.
      server.stop_and_join();
      pool.join();
      EXPECT_EQ(files_in(spool.path()), 0u);
    }
  }
}

TEST(Server, BigUploadStoppedEarlyStillGetsItsAnswer) {
  // The client is still sending when the server answers and stops reading.
  TempDir spool;
  TempDir source;
  std::atomic<int> calls = 0;
  ServerOptions options;
  options.spool_dir = spool.path();
  options.form_limits.max_upload_bytes = 1000;
  TestServer server(upload_router(calls), options);
  // 20 MiB against a limit of 1000 bytes is far more than socket buffers usually hold, so the
  // client is still writing when the refusal is sent.
  testkit::write_file(source / "big.bin", std::string(20 * 1024 * 1024, 'b'));

  MultipartBody form;
  form.file_from_path("file", "big.bin", "application/octet-stream", source / "big.bin");
  // Closing a TCP connection with input still unread can reset it and cost the client the answer.
  // Getting the 413 with its whole body shows that this does not happen here.
  auto response = server.post("/upload", form);
  EXPECT_EQ(response.status, 413u);
  EXPECT_EQ(response.json(), (Json{{"detail", "upload is too large"}}));
  EXPECT_EQ(files_in(spool.path()), 0u);
}

TEST(Server, SpoolPoolWritesTheFiles) {
  TempDir spool;
  asio::thread_pool pool(2);
  std::atomic<int> calls = 0;
  ServerOptions options;
  options.spool_dir = spool.path();
  options.spool_pool = &pool;
  TestServer server(upload_router(calls), options);
  MultipartBody form;
  std::string content(3 * 1024 * 1024 + 17, 'v');
  // Eight characters replace eight, so the size stays 3 * 1024 * 1024 + 17 = 3145745 while the
  // start becomes recognisable.
  content.replace(0, 8, "12345678");
  form.file("file", "v.bin", "", content);
  auto response = server.post("/upload", form);
  ASSERT_EQ(response.status, 200u) << response.body;
  EXPECT_EQ(response.json()["size"], content.size());
  EXPECT_EQ(response.json()["head"], "12345678");
  pool.join();
}

TEST(Server, FormRouteBodiesOtherThanMultipart) {
  std::atomic<int> calls = 0;
  TestServer server(upload_router(calls));

  // JSON on a form route: the handler sees no fields.
  auto json = server.request(http::verb::post, "/upload", R"({"file": "x"})", {{"Content-Type", "application/json"}});
  // Only file is reported: note is read with a default, so its absence is no error.
  EXPECT_EQ(json.status, 422u);
  EXPECT_EQ(json.json(), (Json{{"detail", Json::array({Json{{"type", "missing"},
                                                            {"loc", Json::array({"body", "file"})},
                                                            {"msg", "Field required"},
                                                            {"input", nullptr}}})}}));

  Router router;
  router.post(
      "/fields",
      [](Request& request) {
        // An array of pairs and not an object, because an object would drop the second a and the
        // order of the fields.
        Json fields = Json::array();
        for (const auto& field : request.form().fields) fields.push_back({field.name, field.value});
        return json_response(http::status::ok, fields);
      },
      BodyKind::form);
  TestServer fields_server(std::move(router));
  // Three things in one body: a repeated name keeps both values in order, + becomes a space, and
  // %21 becomes an exclamation mark.
  auto urlencoded = fields_server.request(http::verb::post, "/fields", "a=1&b=x+y%21&a=2",
                                          {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(urlencoded.status, 200u);
  EXPECT_EQ(urlencoded.json(), (Json::array({{"a", "1"}, {"b", "x y!"}, {"a", "2"}})));

  // The opening boundary is there, but the part's headers never finish, so the input runs out
  // before a closing boundary is seen.
  auto malformed = fields_server.request(http::verb::post, "/fields", "--x\r\nno headers end",
                                         {{"Content-Type", "multipart/form-data; boundary=x"}});
  EXPECT_EQ(malformed.status, 400u);
  EXPECT_EQ(malformed.json(), (Json{{"detail", "Invalid multipart body: the body ended before the closing boundary"}}));

  // Without a boundary there is nothing to split the body by, so the Content-Type alone is enough
  // for the refusal.
  auto no_boundary = fields_server.request(http::verb::post, "/fields", "", {{"Content-Type", "multipart/form-data"}});
  EXPECT_EQ(no_boundary.status, 400u);
  EXPECT_EQ(no_boundary.json(), (Json{{"detail", "Invalid multipart body: the Content-Type has no boundary"}}));
}

TEST(Server, SmallBodiesAreCapped) {
  Router router;
  router.post("/echo", [](Request& request) { return text_response(http::status::ok, request.body()); });
  ServerOptions options;
  // The limit is inclusive: 100 bytes are echoed, 101 are refused. It is separate from
  // max_upload_bytes, which governs files in forms.
  options.max_body_bytes = 100;
  TestServer server(std::move(router), options);

  auto fits = server.request(http::verb::post, "/echo", std::string(100, 'a'));
  EXPECT_EQ(fits.status, 200u);
  EXPECT_EQ(fits.body, std::string(100, 'a'));

  auto over = server.request(http::verb::post, "/echo", std::string(101, 'a'));
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.json(), (Json{{"detail", "request is too large"}}));

  // Chunked, so the size is only known while reading.
  RawConnection raw(server.port());
  // Chunk sizes are hexadecimal, so 50 means 80 bytes. The first chunk fits under the limit of 100
  // and the second brings the total to 160; only a running sum can catch that.
  raw.send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "50\r\n" +
      std::string(80, 'c') + "\r\n50\r\n" + std::string(80, 'c') + "\r\n0\r\n\r\n");
  std::string answer = raw.read_response();
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413");
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  Router router;
  // A plain int is enough, as only the handler touches it. The numbers 1, 2 and 3 show that each
  // GET ran once and in the order sent.
  int count = 0;
  router.get("/count", [&count](Request&) { return text_response(http::status::ok, std::to_string(++count)); });
  router.post("/echo", [](Request& request) { return text_response(http::status::ok, request.body()); });
  TestServer server(std::move(router));

  RawConnection raw(server.port());
  raw.send("GET /count HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(raw_body(raw.read_response()), "1");
  // Two pipelined requests, one with a body, and a 404 with a body in between.
  raw.send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
      "POST /nowhere HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
      "GET /count HTTP/1.1\r\nHost: t\r\n\r\n");
  // Pipelined answers must come back in the order of the requests, so each read takes the next one
  // in line.
  EXPECT_EQ(raw_body(raw.read_response()), "hello");
  std::string missing = raw.read_response();
  // The route is unknown, yet its body still has to be read and dropped; otherwise "abc" would run
  // into the GET that follows and spoil it.
  EXPECT_EQ(missing.substr(0, 12), "HTTP/1.1 404");
  EXPECT_EQ(raw_body(missing), R"({"error":"Not Found"})");
  EXPECT_EQ(raw_body(raw.read_response()), "2");
  // The client asks for the close, so the server answers, repeats the header and then ends a
  // connection it would otherwise have kept.
  raw.send("GET /count HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  std::string last = raw.read_response();
  EXPECT_EQ(raw_body(last), "3");
  EXPECT_EQ(raw_header(last, "Connection"), "close");
  EXPECT_TRUE(raw.closed_by_peer());
}

TEST(Server, HeadAnswersGetRoutesWithHeadersOnly) {
  Router router;
  router.get("/doc", [](Request&) { return text_response(http::status::ok, "twelve bytes"); });
  TestServer server(std::move(router));
  RawConnection raw(server.port());
  // Both requests go out together, so a stray body after the HEAD answer would show up at once at
  // the start of the GET answer.
  raw.send("HEAD /doc HTTP/1.1\r\nHost: t\r\n\r\nGET /doc HTTP/1.1\r\nHost: t\r\n\r\n");
  // read_head is needed because Content-Length announces 12 bytes that do not follow; a read that
  // trusted it would swallow the start of the next answer.
  std::string head = raw.read_head();
  EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(raw_header(head, "Content-Length"), "12");
  // No body follows: the next bytes are the GET answer.
  std::string get = raw.read_response();
  EXPECT_EQ(get.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(raw_body(get), "twelve bytes");
}

TEST(Server, ExpectContinueIsAnswered) {
  Router router;
  router.post("/echo", [](Request& request) { return text_response(http::status::ok, request.body()); });
  TestServer server(std::move(router));
  RawConnection raw(server.port());
  // The body is held back until the interim answer arrives. A server that waited for the body
  // without sending it would leave both sides waiting.
  raw.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(raw.read_response(), "HTTP/1.1 100 Continue\r\n\r\n");
  raw.send("data");
  EXPECT_EQ(raw_body(raw.read_response()), "data");
}

TEST(Server, HandlersOffloadBlockingWorkAndResumeOnTheLoop) {
  asio::thread_pool pool(2);
  // Starts as true, so the check below also fails if the offloaded function never ran.
  std::atomic<bool> ran_on_loop_thread = true;
  std::thread::id loop_thread;
  std::thread::id resumed_on;
  Router router;
  router.get("/work", [&](Request& request) -> Task<Response> {
    // The function runs on the pool while the coroutine is suspended, and co_await hands back its
    // result. With n=1 the query value is one character long, so the answer is 41 + 1 = 42.
    int value = co_await offload(pool, [&] {
      ran_on_loop_thread = std::this_thread::get_id() == loop_thread;
      return 41 + static_cast<int>(request.query("n").value_or("1").size());
    });
    // Recorded after the co_await: the handler must be back on the loop thread here, or code after
    // an offload would race with the rest of the server.
    resumed_on = std::this_thread::get_id();
    co_await offload(pool, [] {});  // void work
    co_return text_response(http::status::ok, std::to_string(value));
  });
  router.get("/fails", [&](Request&) -> Task<Response> {
    try {
      // An exception thrown on the pool comes out of the co_await, so a handler can catch it like
      // one from an ordinary call.
      co_await offload(pool, []() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      co_return text_response(http::status::ok, std::string("caught: ") + e.what());
    }
    co_return text_response(http::status::ok, "not thrown");
  });
  router.get("/escapes", [&](Request&) -> Task<Response> {
    // Not caught in the handler, so the server turns it into a 500. The client sees only the
    // general text, not the word "unhandled".
    co_await offload(pool, [] { throw std::runtime_error("unhandled"); });
    co_return text_response(http::status::ok, "not thrown");
  });
  router.get("/refuses", [&](Request&) -> Task<Response> {
    // An HttpError crosses from the pool in the same way, but keeps its own status and message:
    // conflict becomes 409 with "busy".
    co_await offload(pool, [] { throw HttpError(http::status::conflict, "busy"); });
    co_return text_response(http::status::ok, "not thrown");
  });
  TestServer server(std::move(router));
  // Filled in before the first request below, which is the earliest moment a handler can compare
  // against it.
  loop_thread = server.loop_thread();

  auto work = server.get("/work?n=1");
  EXPECT_EQ(work.body, "42");
  EXPECT_FALSE(ran_on_loop_thread);
  EXPECT_EQ(resumed_on, loop_thread);
  EXPECT_EQ(server.get("/fails").body, "caught: disk on fire");
  auto escapes = server.get("/escapes");
  EXPECT_EQ(escapes.status, 500u);
  EXPECT_EQ(escapes.json(), (Json{{"detail", "Internal Server Error"}}));
  auto refuses = server.get("/refuses");
  EXPECT_EQ(refuses.status, 409u);
  EXPECT_EQ(refuses.json(), (Json{{"detail", "busy"}}));
  pool.join();
}

TEST(Server, IncompleteHeadersAreCutOffAtTheHeaderLimit) {
  Router router;
  router.get("/", [](Request&) { return text_response(http::status::ok, "ok"); });
  ServerOptions options;
  options.header_timeout = std::chrono::milliseconds(200);
  TestServer server(std::move(router), options);

  RawConnection half(server.port());
  // The header block never gets its closing blank line, so the server keeps waiting for more until
  // the 200 ms are over.
  half.send("GET / HTTP/1.1\r\nHost: t\r\nX-Slow: ");
  EXPECT_TRUE(half.closed_by_peer());

  // A client that connects and sends nothing is cut off as well, not only one that stops halfway.
  RawConnection silent(server.port());
  EXPECT_TRUE(silent.closed_by_peer());
}

TEST(Server, SlowBodyIsNotCutByTheHeaderLimit) {
  std::atomic<int> calls = 0;
  ServerOptions options;
  options.header_timeout = std::chrono::milliseconds(200);
  TestServer server(upload_router(calls), options);

  std::string body = MultipartBody("slow").file("file", "s.txt", "text/plain", "12345678 slowly").to_string();
  RawConnection raw(server.port());
  raw.send(
      "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=slow\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  // Six pieces, each after a pause of 100 ms, take at least 600 ms, three times the header limit.
  // The headers were complete before the first pause, so that limit must no longer be running.
  const std::size_t pieces = 6;
  for (std::size_t i = 0; i < pieces; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Multiplying before dividing makes the end of one piece the start of the next, and the last
    // end is body.size(), so no byte is lost to rounding.
    std::size_t from = body.size() * i / pieces;
    std::size_t to = body.size() * (i + 1) / pieces;
    raw.send(body.substr(from, to - from));
  }
  std::string answer = raw.read_response();
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  // "12345678 slowly" is 8 + 1 + 6 = 15 characters.
  EXPECT_EQ(Json::parse(raw_body(answer))["size"], 15);
}

TEST(Server, StalledBodyIsCutByTheIoLimit) {
  std::atomic<int> calls = 0;
  ServerOptions options;
  options.io_timeout = std::chrono::milliseconds(200);
  TestServer server(upload_router(calls), options);
  for (const char* framing : {"Content-Length: 500", "Transfer-Encoding: chunked"}) {
    SCOPED_TRACE(framing);
    RawConnection raw(server.port());
    // Both variants send only the opening boundary and then fall silent. In the chunked one, 5 is
    // the length of "--b" plus CR and LF, so the chunk itself is whole and the server is left
    // waiting for the next one.
    raw.send(std::string("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=b\r\n") +
             framing + "\r\n\r\n" + (framing[0] == 'T' ? "5\r\n--b\r\n\r\n" : "--b\r\n"));
    EXPECT_TRUE(raw.closed_by_peer());
  }
  // The form never became complete, so the handler must not have run for either framing.
  EXPECT_EQ(calls, 0);
}

// A slow but steady upload takes many times the limit: the limit is for a
// read that makes no progress, never for a whole piece of the body.
TEST(Server, SlowButSteadyBodyOutlastsTheIoLimit) {
  std::atomic<int> calls = 0;
  ServerOptions options;
  // Far above one gap, so a loaded machine that stretches a gap is not cut.
  options.io_timeout = std::chrono::milliseconds(600);
  TestServer server(upload_router(calls), options);
  const std::string content(3000, 's');
  const std::string body = MultipartBody("steady").file("file", "s.txt", "text/plain", content).to_string();
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    RawConnection raw(server.port());
    raw.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=steady\r\n" +
             (chunked ? std::string("Transfer-Encoding: chunked") : "Content-Length: " + std::to_string(body.size())) +
             "\r\n\r\n");
    // 30 pieces 50 ms apart: 1.5 s in all, each gap a twelfth of the limit.
    const std::size_t pieces = 30;
    for (std::size_t i = 0; i < pieces; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::size_t from = body.size() * i / pieces;
      const std::size_t to = body.size() * (i + 1) / pieces;
      std::string piece = body.substr(from, to - from);
      // With chunked framing each piece becomes a chunk of its own: size in hex, line end, data,
      // line end. The size is taken before piece is wrapped, since it must count the data alone.
      // Pieces are a little over 100 bytes here, so it fits the small buffer easily.
      if (chunked) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        piece = size + piece + "\r\n";
      }
      raw.send(piece);
    }
    // The chunk of size zero ends the body; without it the server would go on waiting and the
    // upload would run into the limit after all.
    if (chunked) raw.send("0\r\n\r\n");
    const std::string answer = raw.read_response();
    ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
    EXPECT_EQ(Json::parse(raw_body(answer))["size"], content.size());
  }
  EXPECT_EQ(calls, 2);
}

TEST(Server, ChunkedMultipartUpload) {
  TempDir spool;
  std::atomic<int> calls = 0;
  ServerOptions options;
  options.spool_dir = spool.path();
  TestServer server(upload_router(calls), options);
  std::string body = MultipartBody("cb")
                         .field("note", "chunked")
                         .file("file", "c.bin", "", "12345678" + std::string(300'000, 'c'))
                         .to_string();
  std::string chunked;
  // 300'008 bytes of file plus the framing make four full chunks and a shorter fifth, as substr
  // stops at the end of the body. The chunk borders fall inside the file's content, so the form
  // reader has to join data across them.
  for (std::size_t at = 0; at < body.size(); at += 70'000) {
    std::string piece = body.substr(at, 70'000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  RawConnection raw(server.port());
  raw.send(
      "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=cb\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      chunked);
  std::string answer = raw.read_response();
  ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  EXPECT_EQ(
      Json::parse(raw_body(answer)),
      (Json{
          {"note", "chunked"}, {"filename", "c.bin"}, {"content_type", ""}, {"size", 300'008}, {"head", "12345678"}}));
  EXPECT_EQ(files_in(spool.path()), 0u);
}

TEST(Server, IdleKeepAliveConnectionIsClosed) {
  Router router;
  router.get("/", [](Request&) { return text_response(http::status::ok, "ok"); });
  ServerOptions options;
  // The clock that matters here runs after an answer, while the connection waits for a next
  // request that never comes.
  options.idle_timeout = std::chrono::milliseconds(200);
  TestServer server(std::move(router), options);
  RawConnection raw(server.port());
  raw.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(raw_body(raw.read_response()), "ok");
  EXPECT_TRUE(raw.closed_by_peer());
}

TEST(Server, MalformedRequestsGetBadRequestAndClose) {
  Router router;
  router.get("/", [](Request&) { return text_response(http::status::ok, "ok"); });
  ServerOptions options;
  options.max_header_bytes = 1024;
  TestServer server(std::move(router), options);

  RawConnection garbage(server.port());
  // Once the request line cannot be parsed there is no telling where the next request starts, so
  // the server answers 400 and closes. Reading until the close checks both at once.
  garbage.send("THIS IS NOT HTTP\r\n\r\n");
  std::string answer = garbage.read_until_closed();
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 400");
  EXPECT_EQ(raw_body(answer), R"({"detail":"Invalid HTTP request"})");

  RawConnection huge(server.port());
  // One header of 2000 characters exceeds the 1024 allowed for the whole block, which gets its own
  // status, 431, and not the general 400.
  huge.send("GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2000, 'h') + "\r\n\r\n");
  std::string too_big = huge.read_until_closed();
  EXPECT_EQ(too_big.substr(0, 12), "HTTP/1.1 431");
}

TEST(Server, BindFailureNamesTheAddress) {
  TestServer first{Router{}};
  ServerOptions options;
  options.port = first.port();
  asio::io_context loop;
  try {
    // The constructor itself binds the port, so the failure comes out here although the loop is
    // never run.
    Server second(loop, Router{}, options);
    ADD_FAILURE() << "bound twice";
  } catch (const std::runtime_error& e) {
    // Only the beginning is compared, because the text after the last colon is the reason for the
    // failure and may differ between systems.
    EXPECT_EQ(std::string(e.what()).rfind("cannot listen on 127.0.0.1:" + std::to_string(first.port()) + ": ", 0), 0u)
        << e.what();
  }
  options.address = "not an address";
  // The extra parentheses keep the commas inside the braces from being taken for separate macro
  // arguments.
  EXPECT_THROW((Server{loop, Router{}, options}), std::runtime_error);
}

TEST(Server, GracefulStopFinishesRequestsInProgressAndClosesIdleOnes) {
  std::atomic<bool> started = false;
  std::atomic<bool> release = false;
  Router router;
  // Answers only once the test has seen the stop begin, so the request is
  // in progress during the stop however the threads are scheduled.
  router.get("/slow", [&started, &release](Request&) -> Task<Response> {
    started = true;
    // Waiting on a timer gives the loop back between looks at release. A blocking sleep would hold
    // up the loop thread, and the idle connection could not be closed meanwhile.
    asio::steady_timer wait(co_await asio::this_coro::executor);
    while (!release) {
      wait.expires_after(std::chrono::milliseconds(5));
      co_await wait.async_wait(asio::use_awaitable);
    }
    co_return text_response(http::status::ok, "finished");
  });
  router.get("/fast", [](Request&) { return text_response(http::status::ok, "fast"); });
  TestServer server(std::move(router));

  // This connection has had its answer and is waiting for another request, so the stop should not
  // wait for it.
  RawConnection idle(server.port());
  idle.send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(raw_body(idle.read_response()), "fast");

  RawConnection busy(server.port());
  busy.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Noted before the stop begins, for the attempt to connect at the end.
  const std::uint16_t port = server.port();
  // On a thread of its own, because stop_and_join waits for /slow and /slow waits for release,
  // which this thread sets further down. Called here directly it would block the test.
  std::thread stopper([&server] { server.stop_and_join(); });
  // The stop closes the idle connection at once, while /slow still runs.
  EXPECT_TRUE(idle.closed_by_peer());
  // Set only after the idle connection was seen to close, which proves that the close did not wait
  // for the slow request.
  release = true;
  std::string answer = busy.read_response();
  EXPECT_EQ(raw_body(answer), "finished");
  // The handler knew nothing of the stop; the server itself marks the answer as the last one on
  // this connection.
  EXPECT_EQ(raw_header(answer, "Connection"), "close");
  EXPECT_TRUE(busy.closed_by_peer());
  stopper.join();  // the loop ran out of work
  // The listener is gone, so connecting fails. The braces matter: with round ones the statement
  // would declare a variable named port.
  EXPECT_THROW(RawConnection{port}, std::system_error);
}

TEST(Server, StopClosesConnectionsStillBusyAfterTheGrace) {
  Router router;
  router.post("/never", [](Request&) -> Task<Response> {
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::hours(1));
    // redirect_error puts a cancelled wait into this variable, where it would otherwise be thrown
    // out of the coroutine.
    boost::system::error_code ignored;
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return text_response(http::status::ok, "late");
  });
  ServerOptions options;
  options.stop_grace = std::chrono::milliseconds(100);
  TestServer server(std::move(router), options);
  RawConnection upload(server.port());
  // A body that never ends keeps the connection busy.
  upload.send("POST /never HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc");
  // Gives the server time to read the start of the request, so that the stop finds the connection
  // busy and not idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::thread stopper([&server] { server.stop_and_join(); });
  // 97 of the 100 announced bytes are still missing, so the request cannot finish. The close can
  // come only from the server giving up after its grace of 100 ms.
  EXPECT_TRUE(upload.closed_by_peer());
  stopper.join();
}

}  // namespace
}  // namespace bexlo::net
