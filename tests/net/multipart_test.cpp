#include "net/multipart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "net/multipart_body.h"
#include "net/response.h"
#include "testkit/temp_dir.h"

namespace bexlo::net {
namespace {

using testkit::TempDir;
using namespace std::string_literals;

// A form reduced to comparable text: each field and file on one line.
std::vector<std::string> summary(const Form& form) {
  std::vector<std::string> lines;
  for (const FormField& field : form.fields) {
    lines.push_back("field " + field.name + "=" + field.value + " [" + field.content_type + "]");
  }
  for (const UploadedFile& file : form.files) {
    lines.push_back("file " + file.field() + " name=" + (file.filename() ? "<" + *file.filename() + ">" : "none") +
                    " [" + file.content_type() + "] " + std::to_string(file.size()) + ":" +
                    testkit::read_file(file.path()));
  }
  return lines;
}

std::size_t files_in(const std::filesystem::path& folder) {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator{}));
}

// Quirks a parser must survive, in one body: a preamble, transport padding
// after a boundary, header names in odd case, folded headers, a quoted
// filename with escapes, filename*, filename="", fields that declare a type
// (they stay fields: only a filename makes a file), file names with bytes
// that are not UTF-8 or are control characters, CRLFs and boundary
// look-alikes inside data, an epilogue.
const std::string kBoundary = "b0undary";
const std::string kQuirkyBody =
    "This preamble is ignored.\r\n"
    "--b0undary  \t\r\n"
    "content-disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "Hello, world\r\n"
    "--b0undary\r\n"
    "Content-Disposition: form-data; name=\"empty\"\r\n"
    "\r\n"
    "\r\n"
    "--b0undary\r\n"
    "Content-Disposition: form-data;\r\n"
    " name=options\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "line one\r\nline two\r\n--b0undar not a boundary\r\n-b0undary\r\n"
    "--b0undary\r\n"
    "CONTENT-DISPOSITION: form-data; name=\"file\"; filename=\"say \\\"hi\\\" C:\\dir\\a.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "file body\r\n\r\n"
    "--b0undary\r\n"
    "Content-Disposition: form-data; name=\"files\"; filename=\"fallback.bin\"; "
    "filename*=UTF-8''r%C3%A9sum%C3%A9.pdf\r\n"
    "Content-Type: application/pdf\r\n"
    "\r\n"
    "%PDF-1.7 \x00\xff\r\n--\r\n"
    "\r\n--b0undary\r\n"
    "Content-Disposition: form-data; name=\"files\"; filename=\"\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "\r\n--b0undary\r\n"
    "Content-Disposition: form-data; name=\"blob\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "raw\r\n"
    "--b0undary\r\n"
    "Content-Disposition: form-data; name=\"options\"\r\n"
    "Content-Type: application/json\r\n"
    "\r\n"
    "{\"tc\":true}\r\n"
    "--b0undary\r\n"
    "Content-Disposition: form-data; name=\"odd\"; filename=\"\xff\xfe\x01x\x00y\x7f.pdf\"\r\n"
    "\r\n"
    "odd\r\n"
    "--b0undary\r\n"
    "Content-Disposition: form-data; name=\"odd\"; filename*=UTF-8''a%00b%C0%AF%0A.pdf\r\n"
    "\r\n"
    "odd\r\n"
    "--b0undary--\r\n"
    "epilogue, ignored\r\n"s;

const std::vector<std::string> kQuirkySummary = {
    "field title=Hello, world []",
    "field empty= []",
    "field options=line one\r\nline two\r\n--b0undar not a boundary\r\n-b0undary [text/plain; charset=utf-8]",
    "field blob=raw [application/octet-stream]",
    "field options={\"tc\":true} [application/json]",
    "file file name=<say \"hi\" C:\\dir\\a.txt> [text/plain] 11:file body\r\n",
    "file files name=<r\xC3\xA9sum\xC3\xA9.pdf> [application/pdf] 17:%PDF-1.7 \x00\xff\r\n--\r\n"s,
    "file files name=<> [application/octet-stream] 0:",
    "file odd name=<\xEF\xBF\xBD\xEF\xBF\xBDxy.pdf> [] 3:odd",
    "file odd name=<ab\xEF\xBF\xBD\xEF\xBF\xBD.pdf> [] 3:odd",
};

std::vector<std::string> parse_in_pieces(const std::string& body, const std::vector<std::size_t>& cuts,
                                         const std::filesystem::path& spool) {
  MultipartParser parser(kBoundary, spool);
  std::size_t start = 0;
  for (std::size_t cut : cuts) {
    parser.feed(std::string_view(body).substr(start, cut - start));
    start = cut;
  }
  parser.feed(std::string_view(body).substr(start));
  Form form = parser.finish();
  return summary(form);
}

TEST(Multipart, ParsesEveryQuirk) {
  TempDir spool;
  EXPECT_EQ(parse_in_pieces(kQuirkyBody, {}, spool.path()), kQuirkySummary);
  EXPECT_EQ(files_in(spool.path()), 0u) << "spool files go when the form goes";
}

TEST(Multipart, SameResultForEverySplitPoint) {
  TempDir spool;
  for (std::size_t cut = 0; cut <= kQuirkyBody.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    ASSERT_EQ(parse_in_pieces(kQuirkyBody, {cut}, spool.path()), kQuirkySummary);
  }
}

TEST(Multipart, SameResultForRandomChunkingsAndSingleBytes) {
  TempDir spool;
  std::mt19937 random(20240611);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::size_t> cuts;
    std::size_t at = 0;
    while (true) {
      at += std::uniform_int_distribution<std::size_t>(1, round % 2 ? 40 : 7)(random);
      if (at >= kQuirkyBody.size()) break;
      cuts.push_back(at);
    }
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(parse_in_pieces(kQuirkyBody, cuts, spool.path()), kQuirkySummary);
  }
  std::vector<std::size_t> every_byte;
  for (std::size_t i = 1; i < kQuirkyBody.size(); ++i) every_byte.push_back(i);
  EXPECT_EQ(parse_in_pieces(kQuirkyBody, every_byte, spool.path()), kQuirkySummary);
}

TEST(Multipart, BodyFromTheBuilderRoundTrips) {
  TempDir spool;
  TempDir source;
  std::string big(300'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  testkit::write_file(source / "big.bin", big);

  MultipartBody body(kBoundary);
  body.field("quality", "extreme")
      .field("quality", "second")
      .file("file", "a \"quoted\" name.txt", "text/plain", "abc")
      .file_from_path("video", "big.bin", "video/mp4", source / "big.bin")
      .file("nameless", std::nullopt, "", "x");
  std::string bytes = body.to_string();
  EXPECT_EQ(bytes.size(), body.size());

  MultipartParser parser(kBoundary, spool.path());
  for (std::size_t at = 0; at < bytes.size(); at += 65536) parser.feed(std::string_view(bytes).substr(at, 65536));
  Form form = parser.finish();
  ASSERT_EQ(form.fields.size(), 3u);  // the part with neither filename nor type is a field
  EXPECT_EQ(form.fields[0].value, "extreme");
  EXPECT_EQ(form.fields[1].value, "second");
  EXPECT_EQ(form.fields[2].name, "nameless");
  ASSERT_EQ(form.files.size(), 2u);
  EXPECT_EQ(form.files[0].filename(), "a \"quoted\" name.txt");
  EXPECT_EQ(form.files[1].content_type(), "video/mp4");
  EXPECT_EQ(form.files[1].size(), big.size());
  EXPECT_EQ(testkit::read_file(form.files[1].path()), big);
}

struct MalformedCase {
  std::string name;
  std::string body;
  std::string detail;
};

TEST(Multipart, MalformedBodiesAreBadRequests) {
  const std::string part = "--b0undary\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n";
  const std::vector<MalformedCase> cases = {
      {"no closing boundary", part, "the body ended before the closing boundary"},
      {"cut inside a part", part.substr(0, 40), "the body ended before the closing boundary"},
      {"empty body", "", "the body ended before the closing boundary"},
      {"no boundary at all", std::string(70'000, 'x'), "no boundary found"},
      {"no content disposition", "--b0undary\r\nContent-Type: text/plain\r\n\r\nv\r\n--b0undary--\r\n",
       "a part has no Content-Disposition header"},
      {"not form-data", "--b0undary\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--b0undary--\r\n",
       "a part is not form-data"},
      {"no name", "--b0undary\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nv\r\n--b0undary--\r\n",
       "a part has no name"},
      {"unclosed quote", "--b0undary\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--b0undary--\r\n",
       "a Content-Disposition header has an unclosed quote"},
      {"junk after boundary", "--b0undaryX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--b0undary--\r\n",
       "a boundary line is not followed by CRLF"},
      {"header without colon", "--b0undary\r\nContent-Disposition form-data\r\n\r\nv\r\n--b0undary--\r\n",
       "a part header has no name"},
      {"two dispositions",
       "--b0undary\r\nContent-Disposition: form-data; name=a\r\nContent-Disposition: form-data; name=b\r\n\r\n"
       "v\r\n--b0undary--\r\n",
       "a part has two Content-Disposition headers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir spool;
    MultipartParser parser(kBoundary, spool.path());
    try {
      parser.feed(c.body);
      parser.finish();
      ADD_FAILURE() << "accepted";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), http::status::bad_request);
      EXPECT_EQ(e.body(), (Json{{"detail", "Invalid multipart body: " + c.detail}}));
    }
    EXPECT_EQ(files_in(spool.path()), 0u);
  }
}

std::string one_file_body(std::size_t size) {
  return MultipartBody(kBoundary)
      .field("before", "x")
      .file("file", "f.bin", "application/octet-stream", std::string(size, 'z'))
      .field("after", "y")
      .to_string();
}

TEST(Multipart, FileOfExactlyTheLimitPassesOneMoreByteIsRefusedAndSpoolCleared) {
  MultipartLimits limits;
  limits.max_upload_bytes = 1000;
  {
    TempDir spool;
    MultipartParser parser(kBoundary, spool.path(), limits);
    parser.feed(one_file_body(1000));
    Form form = parser.finish();
    ASSERT_EQ(form.files.size(), 1u);
    EXPECT_EQ(form.files[0].size(), 1000u);
  }
  for (std::size_t piece : {std::size_t{1}, std::size_t{13}, std::size_t{100'000}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    TempDir spool;
    // An earlier file that fits must go too.
    std::string body = MultipartBody(kBoundary)
                           .file("first", "ok.bin", "", std::string(10, 'a'))
                           .file("file", "f.bin", "", std::string(1001, 'z'))
                           .to_string();
    MultipartParser parser(kBoundary, spool.path(), limits);
    try {
      for (std::size_t at = 0; at < body.size(); at += piece) parser.feed(std::string_view(body).substr(at, piece));
      parser.finish();
      ADD_FAILURE() << "accepted";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), http::status::payload_too_large);
      EXPECT_EQ(e.body(), (Json{{"detail", "upload is too large"}}));
    }
    EXPECT_EQ(files_in(spool.path()), 0u);
  }
}

TEST(Multipart, FieldPartAndHeaderCapsAreTooLargeRequests) {
  struct CapCase {
    std::string name;
    MultipartLimits limits;
    std::string body;
    std::string detail;
  };
  MultipartLimits small_field;
  small_field.max_field_bytes = 10;
  MultipartLimits small_total;
  small_total.max_fields_bytes = 15;
  MultipartLimits few_parts;
  few_parts.max_parts = 2;
  MultipartLimits small_headers;
  small_headers.max_part_header_bytes = 100;
  const std::vector<CapCase> cases = {
      {"field", small_field, MultipartBody(kBoundary).field("a", std::string(11, 'x')).to_string(),
       "text field is too large"},
      {"fields together", small_total,
       MultipartBody(kBoundary).field("a", "12345678").field("b", "12345678").to_string(), "text field is too large"},
      {"parts", few_parts, MultipartBody(kBoundary).field("a", "1").field("b", "2").field("c", "3").to_string(),
       "request is too large"},
      {"part headers", small_headers, MultipartBody(kBoundary).field(std::string(120, 'n'), "1").to_string(),
       "request is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir spool;
    MultipartParser parser(kBoundary, spool.path(), c.limits);
    try {
      parser.feed(c.body);
      parser.finish();
      ADD_FAILURE() << "accepted";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), http::status::payload_too_large);
      EXPECT_EQ(e.body(), (Json{{"detail", c.detail}}));
    }
  }
  // The caps themselves pass.
  TempDir spool;
  MultipartParser parser(kBoundary, spool.path(), small_field);
  parser.feed(MultipartBody(kBoundary).field("a", std::string(10, 'x')).to_string());
  EXPECT_EQ(parser.finish().fields.at(0).value.size(), 10u);
}

TEST(Multipart, BoundaryFromContentType) {
  EXPECT_EQ(form_data_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(form_data_boundary("Multipart/Form-Data;boundary=\"a b:c\""), "a b:c");
  EXPECT_EQ(form_data_boundary("multipart/form-data; charset=utf-8; boundary=----WebKit123"), "----WebKit123");
  EXPECT_EQ(form_data_boundary("application/json"), std::nullopt);
  EXPECT_EQ(form_data_boundary(""), std::nullopt);
  EXPECT_EQ(form_data_boundary("multipart/mixed; boundary=abc"), std::nullopt);
  for (const char* bad :
       {"multipart/form-data", "multipart/form-data; boundary=", "multipart/form-data; boundary=\"\""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(form_data_boundary(bad), HttpError);
  }
  EXPECT_THROW(form_data_boundary("multipart/form-data; boundary=" + std::string(71, 'b')), HttpError);
}

TEST(UploadedFile, TakeToRenamesAndAnUntakenFileIsDeleted) {
  TempDir spool;
  TempDir inputs;
  std::string body =
      MultipartBody(kBoundary).file("a", "a.txt", "", "first").file("b", "b.txt", "", "second").to_string();
  {
    MultipartParser parser(kBoundary, spool.path());
    parser.feed(body);
    Form form = parser.finish();
    ASSERT_EQ(files_in(spool.path()), 2u);
    form.files[0].take_to(inputs / "a.txt");
    EXPECT_TRUE(form.files[0].taken());
    EXPECT_THROW(form.files[0].take_to(inputs / "again.txt"), std::logic_error);
    EXPECT_THROW(form.files[1].take_to(inputs / "missing-folder" / "b.txt"), std::system_error);
    EXPECT_TRUE(std::filesystem::exists(form.files[1].path())) << "a failed take keeps the spool file";
    EXPECT_FALSE(std::filesystem::exists(inputs / "missing-folder"));
  }
  EXPECT_EQ(testkit::read_file(inputs / "a.txt"), "first");
  EXPECT_EQ(files_in(spool.path()), 0u);
  EXPECT_EQ(files_in(inputs.path()), 1u);
}

TEST(UploadedFile, TakeToCopiesAcrossFileSystems) {
  TempDir spool;
  struct stat spool_info {};
  struct stat shm_info {};
  ::stat(spool.path().c_str(), &spool_info);
  if (::stat("/dev/shm", &shm_info) != 0 || shm_info.st_dev == spool_info.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on another file system than " << spool.path();
  }
  std::filesystem::path destination = "/dev/shm/bexlo-net-test-" + std::to_string(::getpid());
  std::string content(2'500'000, 'q');
  MultipartParser parser(kBoundary, spool.path());
  parser.feed(MultipartBody(kBoundary).file("a", "a.bin", "", content).to_string());
  Form form = parser.finish();
  form.files[0].take_to(destination);
  EXPECT_EQ(testkit::read_file(destination), content);
  EXPECT_FALSE(std::filesystem::exists(form.files[0].path()));
  std::filesystem::remove(destination);
}

}  // namespace
}  // namespace bexlo::net
