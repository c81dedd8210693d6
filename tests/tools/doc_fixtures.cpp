#include "doc_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "core/process.h"
#include "testkit/pdf_fixtures.h"
#include "testkit/pdf_objects.h"
#include "testkit/temp_dir.h"

namespace bexlo::testkit {
namespace {

// With the marker line that tells readers the file holds binary data.
const std::string kHeader = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";

std::string number(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

}  // namespace

std::vector<std::string> ToolFolders::folder(const std::filesystem::path& path) {
  std::vector<std::string> names;
  if (std::filesystem::exists(path)) {
    for (const auto& entry : std::filesystem::directory_iterator(path))
      names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void make_sized_pdf(const std::filesystem::path& path, const std::vector<PageSpec>& pages) {
  // 1 catalog, 2 page tree, then per page: the page and its content.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const int page_object = static_cast<int>(objects.size()) + 1;
    kids += std::to_string(page_object) + " 0 R ";
    const std::string w = number(pages[i].width);
    const std::string h = number(pages[i].height);
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + w + " " + h + "] /Contents " +
                      std::to_string(page_object + 1) + " 0 R >>");
    objects.push_back(
        pdf_stream("", "0.5 g 10 10 " + number(pages[i].width - 20) + " " + number(pages[i].height - 20) + " re f"));
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  write_file(path, assemble_pdf(objects, "/Root 1 0 R", kHeader));
}

void make_picture_pdf(const std::filesystem::path& path, int pixels) {
  std::string samples;
  samples.reserve(static_cast<std::size_t>(pixels) * pixels * 3);
  for (int y = 0; y < pixels; ++y) {
    for (int x = 0; x < pixels; ++x) {
      samples += static_cast<char>((x * 255) / pixels);
      samples += static_cast<char>((y * 255) / pixels);
      samples += static_cast<char>(((x ^ y) & 1) * 255);
    }
  }
  const std::string size = std::to_string(pixels);
  write_file(path, assemble_pdf(
                       {
                           "<< /Type /Catalog /Pages 2 0 R >>",
                           "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 72 72] /Resources << /XObject << /Im0 5 0 R >> "
                           ">> /Contents 4 0 R >>",
                           pdf_stream("", "q 72 0 0 72 0 0 cm /Im0 Do Q"),
                           pdf_stream("/Type /XObject /Subtype /Image /Width " + size + " /Height " + size +
                                          " /ColorSpace /DeviceRGB /BitsPerComponent 8",
                                      samples),
                       },
                       "/Root 1 0 R", kHeader));
}

std::string command_output(const std::vector<std::string>& argv) {
  process::Command command;
  command.argv = argv;
  command.output = process::Output::Stdout;
  command.time_limit = std::chrono::seconds(60);
  const process::Result result = process::run(command);
  EXPECT_TRUE(result.ok()) << argv.front() << ": " << result.error << "\n" << result.output;
  return result.output;
}

std::string repeated_page_tree_pdf() {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>"};
  const int levels = 10;
  for (int level = 0; level < levels; ++level) {
    const std::string kid = std::to_string(level + 3) + " 0 R";
    objects.push_back("<< /Type /Pages /Kids [" + kid + " " + kid + " " + kid + " " + kid + "] /Count " +
                      std::to_string(1LL << (2 * (levels - level))) + " >>");
  }
  objects.push_back("<< /Type /Page /MediaBox [0 0 10 10] >>");
  return assemble_pdf(objects);
}

void encrypt_pdf(const std::filesystem::path& source, const std::filesystem::path& target) {
  command_output({"qpdf", "--encrypt", "secret-user", "secret-owner", "256", "--", source.string(), target.string()});
}

std::vector<std::pair<int, int>> pdf_picture_sizes(const std::filesystem::path& path) {
  std::vector<std::pair<int, int>> sizes;
  const std::string listing = command_output({"mutool", "info", "-I", path.string()});
  static const std::regex size(R"(\]\s+(\d+)x(\d+)\s)");
  for (auto it = std::sregex_iterator(listing.begin(), listing.end(), size); it != std::sregex_iterator(); ++it) {
    sizes.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
  }
  return sizes;
}

std::vector<PageSpec> pdf_page_sizes(const std::filesystem::path& path) {
  std::vector<PageSpec> sizes;
  const std::string listing = command_output({"mutool", "pages", path.string()});
  static const std::regex box(R"re(<MediaBox l="([-\d.]+)" b="([-\d.]+)" r="([-\d.]+)" t="([-\d.]+)")re");
  for (auto it = std::sregex_iterator(listing.begin(), listing.end(), box); it != std::sregex_iterator(); ++it) {
    sizes.push_back({std::stod((*it)[3]) - std::stod((*it)[1]), std::stod((*it)[4]) - std::stod((*it)[2])});
  }
  return sizes;
}

void render_html_to_png(const std::string& body_html, const std::filesystem::path& png, int dpi) {
  const std::filesystem::path page = png.string() + ".xhtml";
  write_file(page, "<html><body style=\"font-family: sans-serif; font-size: 16pt\">" + body_html + "</body></html>");
  command_output({"mutool", "draw", "-q", "-r", std::to_string(dpi), "-o", png.string(), page.string(), "1"});
  std::filesystem::remove(page);
}

Json read_ooxml_package(const std::filesystem::path& path) {
  static const char* script = R"PY(
import json, posixpath, sys, zipfile
from xml.dom import minidom
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip()
assert bad is None, "bad CRC in " + bad
names = z.namelist()
assert len(names) == len(set(names)), "repeated part names"
xml = {}
for name in names:
    if name.endswith(".xml") or name.endswith(".rels"):
        text = z.read(name).decode("utf-8")
        minidom.parseString(text)
        xml[name] = text
types = minidom.parseString(xml["[Content_Types].xml"])
defaults = {d.getAttribute("Extension") for d in types.getElementsByTagName("Default")}
overrides = {o.getAttribute("PartName") for o in types.getElementsByTagName("Override")}
for o in overrides:
    assert o.lstrip("/") in names, "content type for a missing part " + o
for name in names:
    if ("/" + name) not in overrides:
        assert name.rsplit(".", 1)[-1] in defaults, "no content type for " + name
for name in names:
    if not name.endswith(".rels"):
        continue
    folder = posixpath.dirname(posixpath.dirname(name))
    for r in minidom.parseString(xml[name]).getElementsByTagName("Relationship"):
        if r.getAttribute("TargetMode") == "External":
            continue
        target = posixpath.normpath(posixpath.join(folder, r.getAttribute("Target")))
        assert target in names, name + " points at a missing part " + target
print(json.dumps({"parts": names, "xml": xml}))
)PY";
  const std::string out = command_output({"python3", "-c", script, path.string()});
  if (out.empty()) return Json();
  return Json::parse(out);
}

}  // namespace bexlo::testkit
