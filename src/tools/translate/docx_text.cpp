#include "tools/translate/docx_text.h"

#include <zip.h>

#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>

#include "core/atomic_file.h"
#include "core/zip_writer.h"
#include "unicode/unicode.h"

namespace bexlo::tools::translate {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBodyPart = "word/document.xml";

// The characters XML 1.0 documents may hold.
bool allowed_in_xml(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}
constexpr const char* kWordNamespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

struct Entry {
  std::string name;
  std::string data;
};

std::vector<Entry> read_package(const fs::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_error_t reason;
    zip_error_init_with_code(&reason, error);
    const std::string message = "Cannot open " + path.string() + " as a DOCX document: " + zip_error_strerror(&reason);
    zip_error_fini(&reason);
    throw std::runtime_error(message);
  }
  std::unique_ptr<zip_t, decltype(&zip_discard)> owned(archive, &zip_discard);
  std::vector<Entry> entries;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME) ||
        !(stat.valid & ZIP_STAT_SIZE)) {
      throw std::runtime_error("Cannot read " + path.string() + ": " + zip_strerror(archive));
    }
    Entry entry{stat.name, std::string(static_cast<std::size_t>(stat.size), '\0')};
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (file == nullptr) throw std::runtime_error("Cannot read " + path.string() + ": " + zip_strerror(archive));
    const zip_int64_t read = zip_fread(file, entry.data.data(), entry.data.size());
    const std::string reason = read < 0 ? zip_file_strerror(file) : "";
    zip_fclose(file);
    if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) {
      throw std::runtime_error("Cannot read " + entry.name + " of " + path.string() + ": " +
                               (reason.empty() ? "the entry is cut short" : reason));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The prefix ("w:", or "" for a default namespace) the body uses for
// WordprocessingML.
std::string word_prefix(const pugi::xml_node& root) {
  for (const pugi::xml_attribute& attribute : root.attributes()) {
    const std::string name = attribute.name();
    if (std::string(attribute.value()) != kWordNamespace) continue;
    if (name == "xmlns") return "";
    if (name.rfind("xmlns:", 0) == 0) return name.substr(6) + ":";
  }
  return "w:";
}

}  // namespace

struct DocxText::Impl {
  fs::path source;
  std::vector<Entry> entries;
  std::size_t body_entry = 0;
  pugi::xml_document body;
  std::string w;  // the WordprocessingML prefix
  std::vector<pugi::xml_node> paragraphs;

  std::string name(const char* local) const { return w + local; }
  bool is(const pugi::xml_node& node, const char* local) const { return name(local) == node.name(); }

  // Elements that hold runs inside a paragraph without being runs.
  bool is_run_container(const pugi::xml_node& node) const {
    return is(node, "hyperlink") || is(node, "ins") || is(node, "smartTag") || is(node, "customXml") ||
           is(node, "fldSimple") || is(node, "sdt") || is(node, "sdtContent");
  }

  // The paragraph's own runs, in order, never those of a text box inside one.
  std::vector<pugi::xml_node> runs(const pugi::xml_node& paragraph) const {
    std::vector<pugi::xml_node> found;
    // Depth first through run containers only, in document order.
    auto walk = [&](auto&& self, const pugi::xml_node& node) -> void {
      for (pugi::xml_node child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        if (is(child, "r")) {
          found.push_back(child);
        } else if (is_run_container(child)) {
          self(self, child);
        }
      }
    };
    walk(walk, paragraph);
    return found;
  }

  bool is_text_content(const pugi::xml_node& node) const {
    return is(node, "t") || is(node, "tab") || is(node, "br") || is(node, "cr") || is(node, "noBreakHyphen") ||
           is(node, "softHyphen");
  }

  std::string run_text(const pugi::xml_node& run) const {
    std::string text;
    for (pugi::xml_node child : run.children()) {
      if (is(child, "t")) {
        text += child.text().get();
      } else if (is(child, "tab")) {
        text += '\t';
      } else if (is(child, "br") || is(child, "cr")) {
        text += '\n';
      } else if (is(child, "noBreakHyphen")) {
        text += '-';
      }
    }
    return text;
  }

  std::string paragraph_text(const pugi::xml_node& paragraph) const {
    std::string text;
    for (const pugi::xml_node& run : runs(paragraph)) text += run_text(run);
    return text;
  }

  void collect(const pugi::xml_node& root) {
    std::vector<pugi::xml_node> pending{root};
    while (!pending.empty()) {
      const pugi::xml_node node = pending.back();
      pending.pop_back();
      if (is(node, "p") && !runs(node).empty() && !unicode::strip(unicode::decode(paragraph_text(node))).empty()) {
        paragraphs.push_back(node);
      }
      std::vector<pugi::xml_node> children;
      for (pugi::xml_node child : node.children()) {
        if (child.type() == pugi::node_element) children.push_back(child);
      }
      for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(*it);
    }
  }

  std::vector<pugi::xml_node> text_nodes(const pugi::xml_node& run) const {
    std::vector<pugi::xml_node> nodes;
    for (pugi::xml_node child : run.children()) {
      if (is_text_content(child)) nodes.push_back(child);
    }
    return nodes;
  }

  void clear_text(pugi::xml_node run) const {
    for (pugi::xml_node node : text_nodes(run)) run.remove_child(node);
  }

  // The new text takes the place of the run's first text.
  void write_text(pugi::xml_node run, const std::string& text) const {
    const std::vector<pugi::xml_node> old = text_nodes(run);
    const pugi::xml_node anchor = old.empty() ? pugi::xml_node() : old.front();
    auto add = [&](const char* local) {
      return anchor ? run.insert_child_before(name(local).c_str(), anchor) : run.append_child(name(local).c_str());
    };
    std::u32string piece;
    auto flush = [&] {
      if (piece.empty()) return;
      pugi::xml_node t = add("t");
      t.append_attribute("xml:space") = "preserve";
      t.text().set(unicode::encode(piece).c_str());
      piece.clear();
    };
    // A model may write characters XML has no place for (control
    // characters, U+FFFE, U+FFFF): a document that held one would not open,
    // so they are dropped; invalid UTF-8 comes back as U+FFFD.
    for (char32_t c : unicode::decode(text)) {
      if (c == U'\t' || c == U'\n') {
        flush();
        add(c == U'\t' ? "tab" : "br");
      } else if (allowed_in_xml(c) && c != U'\r') {
        piece += c;
      }
    }
    flush();
    for (pugi::xml_node node : old) run.remove_child(node);
  }
};

DocxText::DocxText(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DocxText::~DocxText() = default;
DocxText::DocxText(DocxText&&) noexcept = default;
DocxText& DocxText::operator=(DocxText&&) noexcept = default;

DocxText DocxText::open(const fs::path& path) {
  auto impl = std::make_unique<Impl>();
  impl->source = path;
  impl->entries = read_package(path);
  bool found = false;
  for (std::size_t i = 0; i < impl->entries.size(); ++i) {
    if (impl->entries[i].name == kBodyPart) impl->body_entry = i, found = true;
  }
  if (!found) throw std::runtime_error(path.string() + " is not a DOCX document: it has no " + kBodyPart);
  const std::string& xml = impl->entries[impl->body_entry].data;
  const pugi::xml_parse_result parsed =
      impl->body.load_buffer(xml.data(), xml.size(), pugi::parse_full, pugi::encoding_utf8);
  if (!parsed) {
    throw std::runtime_error("Cannot read the text of " + path.string() + ": " + parsed.description() + " at offset " +
                             std::to_string(parsed.offset));
  }
  const pugi::xml_node root = impl->body.document_element();
  impl->w = word_prefix(root);
  const pugi::xml_node body = root.child(impl->name("body").c_str());
  if (body) impl->collect(body);
  return DocxText(std::move(impl));
}

std::size_t DocxText::paragraph_count() const { return impl_->paragraphs.size(); }

std::string DocxText::text(std::size_t paragraph) const {
  return impl_->paragraph_text(impl_->paragraphs.at(paragraph));
}

void DocxText::replace_text(std::size_t paragraph, const std::string& text) {
  const std::vector<pugi::xml_node> runs = impl_->runs(impl_->paragraphs.at(paragraph));
  for (std::size_t i = 1; i < runs.size(); ++i) impl_->clear_text(runs[i]);
  impl_->write_text(runs.front(), text);
}

void DocxText::save(const fs::path& path) const {
  std::ostringstream xml;
  impl_->body.save(xml, "", pugi::format_raw, pugi::encoding_utf8);
  const std::string body = xml.str();
  produce_file_atomically(path, [&](const fs::path& part) {
    ZipWriter zip(part);
    for (std::size_t i = 0; i < impl_->entries.size(); ++i) {
      const Entry& entry = impl_->entries[i];
      zip.add_bytes(entry.name, i == impl_->body_entry ? std::string_view(body) : std::string_view(entry.data),
                    ZipWriter::Method::Deflate);
    }
    zip.finish();
  });
}

}  // namespace bexlo::tools::translate
