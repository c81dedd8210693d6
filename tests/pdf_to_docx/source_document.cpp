/*
 * Builds small DOCX files from hand-written WordprocessingML and hands back a description of what
 * went into them, so a test can convert a file and compare the result with known words and cells.
 * Writer gathers the body XML and the word lists side by side, write_package wraps the finished
 * body in the other package parts, and gradient_png supplies the one picture. Because words are
 * recorded as their XML is produced, content has to be added in reading order. The last two
 * functions serve the comparing side: one reduces any text to plain words, the other scores two
 * word lists.
 */
#include "pdf_to_docx/source_document.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "core/zip_writer.h"

namespace bexlo::docx_testing {
namespace {

// Appends the most significant byte first, the order PNG uses for its lengths, sizes and
// checksums, whatever the byte order of the machine. For 160 the shifts 24, 16, 8 and 0 give the
// bytes 00 00 00 A0.
void be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// `type` must point to at least four characters, as exactly four are copied.
void png_chunk(std::string& out, const char* type, const std::string& data) {
  // The length counts the data alone, while the checksum below covers the type and the data
  // together. An empty chunk such as IEND therefore has length 0 and a checksum of its four type
  // letters.
  be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// Paragraph XML with plain, bold or italic runs: "**word**" and "_word_"
// mark the emphasised words of `text`.
struct Writer {
  // Kept in step with `body`: runs() adds to both sides itself, but XML appended to `body` by hand
  // must have its words recorded separately, through words_of().
  SourceDocument doc;
  std::string body;

  // For text whose XML is written by hand: records the words without producing runs. Emphasis
  // marks are not interpreted here and would stay in the words.
  void words_of(const std::string& text) {
    std::istringstream in(text);
    std::string w;
    while (in >> w) doc.words.push_back(w);
  }

  // Turns each whitespace-separated token into a run of its own, records it in `doc` and returns
  // the XML without touching `body`. An emphasis mark must open and close within one token, so a
  // phrase needs marks on every word. The text goes into the XML unescaped, so it must not contain
  // '&' or '<'.
  std::string runs(const std::string& marked) {
    std::string xml;
    std::istringstream in(marked);
    std::string token;
    bool first = true;
    while (in >> token) {
      std::string props;
      std::string word = token;
      // More than four characters means there is something between the two pairs of asterisks.
      // "**budget**" loses its first two characters, then the closing pair is found and cut out,
      // leaving "budget"; punctuation after the closing pair would stay part of the word.
      if (word.size() > 4 && word.rfind("**", 0) == 0) {
        word = word.substr(2);
        word.erase(word.find("**"), 2);
        props = "<w:b/>";
        doc.bold.insert(word);
      } else if (word.size() > 2 && word[0] == '_') {
        word = word.substr(1);
        word.erase(word.find('_'), 1);
        props = "<w:i/>";
        doc.italic.insert(word);
      }
      doc.words.push_back(word);
      // The space between words belongs to the later word's run, so it takes that word's
      // formatting. It survives only because of xml:space="preserve"; without that attribute a
      // reader may trim it and join the words.
      const std::string text = (first ? "" : " ") + word;
      xml += "<w:r><w:rPr>" + props + "</w:rPr><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
      first = false;
    }
    return xml;
  }

  // `style` is a style id that write_package defines, "Heading1" or "Heading2"; empty means the
  // default paragraph style. `extra_ppr` is raw XML placed after the style, since the schema wants
  // w:pStyle first among the paragraph properties.
  void paragraph(const std::string& marked, const std::string& style = {}, const std::string& extra_ppr = {}) {
    body += "<w:p><w:pPr>";
    if (!style.empty()) body += "<w:pStyle w:val=\"" + style + "\"/>";
    body += extra_ppr + "</w:pPr>" + runs(marked) + "</w:p>";
  }
};

// Plain lower-case words without emphasis marks or XML special characters, so runs() passes them
// through unchanged.
const char* kVocabulary[] = {"river",  "lantern", "harvest", "copper",  "meadow",  "signal", "garden",  "planet",
                             "window", "anchor",  "velvet",  "market",  "thunder", "pencil", "orchard", "canyon",
                             "bridge", "marble",  "summit",  "forest",  "ticket",  "shadow", "island",  "ribbon",
                             "castle", "violet",  "engine",  "feather", "harbor",  "meteor", "saddle",  "tunnel"};

// Makes filler text that is the same on every run. `seed` is taken by reference and left advanced,
// so successive calls continue the sequence rather than repeat one paragraph.
std::string column_text(unsigned& seed, int words) {
  std::string out;
  for (int i = 0; i < words; ++i) {
    // A linear congruential step that relies on unsigned wrap-around. The word is picked from the
    // bits above the lowest 16, because the low bits of such a generator repeat after short
    // cycles. With 32-bit unsigned and seed 7 the new seed is 3429651764; shifted by 16 that is
    // 52332, which modulo 32 gives 12, "thunder".
    seed = seed * 1103515245u + 12345u;
    if (!out.empty()) out += ' ';
    out += kVocabulary[(seed >> 16) % std::size(kVocabulary)];
  }
  return out;
}

// The parts of a DOCX package around `body`: styles (Liberation Serif
// 11 pt body text, two headings), relationships and, when asked for, the
// chart picture.
void write_package(const std::filesystem::path& path, const std::string& body, bool with_picture) {
  const std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
      "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><w:body>" +
      body + "</w:body></w:document>";
  // Font sizes are in half-points, so the headings are 18 and 14 pt. Paragraph spacing is in
  // twentieths of a point: the default 160 after a paragraph is 8 pt. The style ids must match the
  // names passed to Writer::paragraph.
  const std::string styles =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Liberation Serif\" w:hAnsi=\"Liberation Serif\"/>"
      "<w:sz w:val=\"22\"/></w:rPr></w:rPrDefault><w:pPrDefault><w:pPr><w:spacing w:after=\"160\" w:line=\"259\" "
      "w:lineRule=\"auto\"/></w:pPr></w:pPrDefault></w:docDefaults>"
      "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/><w:basedOn w:val=\"Normal\"/>"
      "<w:pPr><w:spacing w:before=\"240\" w:after=\"120\"/><w:outlineLvl w:val=\"0\"/></w:pPr>"
      "<w:rPr><w:rFonts w:ascii=\"Liberation Sans\" w:hAnsi=\"Liberation Sans\"/><w:b/><w:sz "
      "w:val=\"36\"/></w:rPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Heading2\"><w:name w:val=\"heading 2\"/><w:basedOn w:val=\"Normal\"/>"
      "<w:pPr><w:spacing w:before=\"200\" w:after=\"100\"/><w:outlineLvl w:val=\"1\"/></w:pPr>"
      "<w:rPr><w:rFonts w:ascii=\"Liberation Sans\" w:hAnsi=\"Liberation Sans\"/><w:b/><w:sz "
      "w:val=\"28\"/></w:rPr></w:style>"
      "</w:styles>";
  // Targets are relative to the folder of word/document.xml, so media/chart.png means the entry
  // word/media/chart.png added below. The id rIdChart is what the drawing's r:embed refers to;
  // change both together.
  const std::string rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rIdStyles\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
      "Target=\"styles.xml\"/><Relationship Id=\"rIdChart\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" Target=\"media/chart.png\"/>"
      "</Relationships>";
  const std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/><Default Extension=\"png\" "
      "ContentType=\"image/png\"/>"
      "<Override PartName=\"/word/document.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
      "<Override PartName=\"/word/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/></Types>";
  // The package's entry point: a reader follows this relationship from the root to find the main
  // document part.
  const std::string package_rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
      "Target=\"word/document.xml\"/></Relationships>";

  ZipWriter zip(path);
  zip.add_bytes("[Content_Types].xml", types, ZipWriter::Method::Deflate);
  zip.add_bytes("_rels/.rels", package_rels, ZipWriter::Method::Deflate);
  zip.add_bytes("word/document.xml", document, ZipWriter::Method::Deflate);
  zip.add_bytes("word/styles.xml", styles, ZipWriter::Method::Deflate);
  zip.add_bytes("word/_rels/document.xml.rels", rels, ZipWriter::Method::Deflate);
  // Stored as it is, since PNG pixel data is already deflated and would hardly shrink again.
  if (with_picture) zip.add_bytes("word/media/chart.png", gradient_png(160, 120, true), ZipWriter::Method::Stored);
  zip.finish();
}

}  // namespace

// Builds the uncompressed scanlines, deflates them with zlib and wraps them in the three chunks a
// minimal PNG needs. Red grows from left to right, green from top to bottom and blue is constant,
// so a flipped or cropped picture can be told from the original.
std::string gradient_png(int width, int height, bool with_alpha) {
  std::string raw;
  for (int y = 0; y < height; ++y) {
    // Each scanline starts with its filter byte, so a row takes 1 + 4 * width bytes with alpha and
    // 1 + 3 * width without: 641 bytes for the chart's 160 pixels.
    raw += '\0';  // filter: none
    for (int x = 0; x < width; ++x) {
      // Scales 0..width-1 onto 0..255; in a width of 160, x = 80 gives 20400 / 159 = 128. The
      // max() avoids a division by zero when the picture is one pixel wide, and the next line does
      // the same for the height.
      raw += static_cast<char>(x * 255 / std::max(1, width - 1));
      raw += static_cast<char>(y * 255 / std::max(1, height - 1));
      raw += static_cast<char>(160);
      if (with_alpha) raw += static_cast<char>(x < width / 2 ? 0 : 255);  // left half transparent
    }
  }
  // compress() reads `size` as the room available and overwrites it with the bytes written. The
  // buffer starts at zlib's worst case and is cut to the real length afterwards, or padding would
  // end up inside IDAT.
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  packed.resize(size);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  be32(header, static_cast<std::uint32_t>(width));
  be32(header, static_cast<std::uint32_t>(height));
  // The explicit length of 5 is needed because the literal holds zero bytes, at which a plain
  // conversion to std::string would stop. With the two sizes it completes the 13 bytes of IHDR.
  header += std::string(with_alpha ? "\x08\x06\x00\x00\x00" : "\x08\x02\x00\x00\x00", 5);  // 8-bit RGB(A)
  png_chunk(png, "IHDR", header);
  png_chunk(png, "IDAT", packed);
  png_chunk(png, "IEND", "");
  return png;
}

// Writes every part of the report through one Writer, so that `words` comes out in reading order,
// table cells included.
SourceDocument write_source_docx(const std::filesystem::path& path) {
  Writer w;
  w.paragraph("Quarterly Report of the Northern Office", "Heading1");
  w.paragraph(
      "The team finished the **migration** ahead of plan and the _auditors_ were pleased with the "
      "careful work of every department during the long winter months.");
  w.paragraph("Çalışanlar İstanbul ve İzmir şubelerinde güçlü bir yıl geçirdi; ağustos ayı öne çıktı.");
  w.paragraph("Highlights", "Heading2");
  w.paragraph("Spending stayed within the **budget** while new customers arrived _steadily_ from the coast.");
  // Must be taken right after the paragraph that precedes the picture. Words are kept with their
  // punctuation, so this is "coast." with the full stop.
  w.doc.before_picture = w.doc.words.back();
  // The picture, 2 by 1.5 inches, alone in its paragraph.
  w.body +=
      "<w:p><w:r><w:drawing><wp:inline distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\">"
      "<wp:extent cx=\"1828800\" cy=\"1371600\"/><wp:docPr id=\"1\" name=\"Chart\"/>"
      "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\">"
      "<pic:pic><pic:nvPicPr><pic:cNvPr id=\"1\" name=\"chart.png\"/><pic:cNvPicPr/></pic:nvPicPr>"
      "<pic:blipFill><a:blip r:embed=\"rIdChart\"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>"
      "<pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"1828800\" cy=\"1371600\"/></a:xfrm>"
      "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr></pic:pic></a:graphicData></a:graphic>"
      "</wp:inline></w:drawing></w:r></w:p>";
  w.paragraph("Sales by region are listed below.");
  // A raised ordinal ending inside running text.
  w.body +=
      "<w:p><w:r><w:t xml:space=\"preserve\">The figures cover the 2</w:t></w:r><w:r><w:rPr>"
      "<w:vertAlign w:val=\"superscript\"/></w:rPr><w:t>nd</w:t></w:r><w:r><w:t xml:space=\"preserve\"> "
      "quarter of the year.</w:t></w:r></w:p>";
  // The sentence above is split inside "2nd" to raise the ordinal, which runs() cannot do as it
  // makes one run per word. The words are recorded here instead, with "2nd" as a single word.
  w.words_of("The figures cover the 2nd quarter of the year.");
  // Set by hand, so it has to follow the first word of the paragraph after the picture.
  w.doc.after_picture = "Sales";

  w.doc.table = {{"Region", "Sales", "Growth"}, {"North", "120", "4%"}, {"South", "95", "2%"}, {"West", "77", "9%"}};
  w.body +=
      "<w:tbl><w:tblPr><w:tblW w:w=\"6000\" w:type=\"dxa\"/><w:tblBorders>"
      "<w:top w:val=\"single\" w:sz=\"4\"/><w:left w:val=\"single\" w:sz=\"4\"/>"
      "<w:bottom w:val=\"single\" w:sz=\"4\"/><w:right w:val=\"single\" w:sz=\"4\"/>"
      "<w:insideH w:val=\"single\" w:sz=\"4\"/><w:insideV w:val=\"single\" w:sz=\"4\"/></w:tblBorders>"
      "</w:tblPr><w:tblGrid><w:gridCol w:w=\"2000\"/><w:gridCol w:w=\"2000\"/><w:gridCol w:w=\"2000\"/>"
      "</w:tblGrid>";
  // Passing the cells through runs() also adds them to `words`, row by row. That changes other
  // members of `doc` but not the table being looped over.
  for (const auto& row : w.doc.table) {
    w.body += "<w:tr>";
    for (const auto& cell : row) {
      w.body += "<w:tc><w:tcPr><w:tcW w:w=\"2000\" w:type=\"dxa\"/></w:tcPr><w:p>" + w.runs(cell) + "</w:p></w:tc>";
    }
    w.body += "</w:tr>";
  }
  w.body += "</w:tbl>";
  // End of the one-column section; the columns follow on the same page.
  w.paragraph("The notes below are set in two columns.", {},
              "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1134\" w:right=\"1134\" "
              "w:bottom=\"1134\" w:left=\"1134\" w:header=\"0\" w:footer=\"0\" w:gutter=\"0\"/></w:sectPr>");

  // Section properties inside a paragraph close the section there, and those at the end of the
  // body govern what follows. These paragraphs therefore get two columns, and the "continuous"
  // type keeps them on the same page. The text width is 11906 - 2 * 1134 = 9638 twentieths of a
  // point; less the gap of 720, each column is 4459 wide.
  unsigned seed = 7;
  for (int p = 0; p < 6; ++p) w.paragraph(column_text(seed, 40));  // one page in all
  w.body +=
      "<w:sectPr><w:type w:val=\"continuous\"/><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
      "<w:pgMar w:top=\"1134\" w:right=\"1134\" w:bottom=\"1134\" w:left=\"1134\" w:header=\"0\" "
      "w:footer=\"0\" w:gutter=\"0\"/><w:cols w:num=\"2\" w:space=\"720\"/></w:sectPr>";

  write_package(path, w.body, true);
  return w.doc;
}

// Uses Writer only for its XML; the words it collects are dropped, and the description returned is
// built by the two lambdas below. They add to the body and to `doc` in the same call, which keeps
// the expected tables and sentences in document order.
TablesDocument write_tables_docx(const std::filesystem::path& path) {
  Writer w;
  TablesDocument doc;
  const std::string rules =
      "<w:tblBorders><w:top w:val=\"single\" w:sz=\"4\"/><w:left w:val=\"single\" w:sz=\"4\"/>"
      "<w:bottom w:val=\"single\" w:sz=\"4\"/><w:right w:val=\"single\" w:sz=\"4\"/>"
      "<w:insideH w:val=\"single\" w:sz=\"4\"/><w:insideV w:val=\"single\" w:sz=\"4\"/></w:tblBorders>";
  // `widths` in twentieths of a point; `right` marks the columns set flush right.
  // `margin`, when not negative, is the cells' left and right padding.
  auto table = [&](const std::string& what, const std::vector<int>& widths, bool ruled, const std::vector<bool>& right,
                   const std::vector<std::vector<std::string>>& rows, int margin = -1) {
    int total = 0;
    for (int width : widths) total += width;
    // A negative margin leaves the padding to the reader's default, whereas 0 would ask for none
    // at all. The 20 used further down is 1 pt, which leaves 48 pt for text in a cell 1000 wide.
    const std::string margins = margin < 0 ? std::string()
                                           : "<w:tblCellMar><w:left w:w=\"" + std::to_string(margin) +
                                                 "\" w:type=\"dxa\"/><w:right w:w=\"" + std::to_string(margin) +
                                                 "\" w:type=\"dxa\"/></w:tblCellMar>";
    // The schema fixes the order of table properties: width, borders, layout, cell margins. Fixed
    // layout makes the given widths hold instead of letting the columns adapt to their contents.
    w.body += "<w:tbl><w:tblPr><w:tblW w:w=\"" + std::to_string(total) + "\" w:type=\"dxa\"/>" +
              (ruled ? rules : std::string()) + "<w:tblLayout w:type=\"fixed\"/>" + margins + "</w:tblPr><w:tblGrid>";
    for (int width : widths) w.body += "<w:gridCol w:w=\"" + std::to_string(width) + "\"/>";
    w.body += "</w:tblGrid>";
    for (const auto& row : rows) {
      w.body += "<w:tr>";
      // `widths` and `right` are indexed by the cell's column, so both need an entry for every
      // cell of the longest row.
      for (std::size_t c = 0; c < row.size(); ++c) {
        w.body += "<w:tc><w:tcPr><w:tcW w:w=\"" + std::to_string(widths[c]) + "\" w:type=\"dxa\"/></w:tcPr><w:p>";
        // Rows set as closely as the lines of a paragraph, as tables are.
        w.body += "<w:pPr><w:spacing w:after=\"0\"/>" + std::string(right[c] ? "<w:jc w:val=\"right\"/>" : "") +
                  "</w:pPr>" + w.runs(row[c]) + "</w:p></w:tc>";
      }
      w.body += "</w:tr>";
    }
    w.body += "</w:tbl>";
    doc.tables.push_back({what, ruled, rows});
  };
  // Besides giving the test sentences to look for, these paragraphs separate the tables; tables
  // that directly follow one another may be joined into one by a reader.
  auto prose = [&](const std::string& text) {
    w.paragraph(text);
    doc.prose.push_back(text);
  };

  prose("The first grid is narrow and ruled.");
  table("narrow, ruled", {864, 864, 864}, true, {false, false, false},
        {{"ash", "birch", "cedar"}, {"dove", "eagle", "finch"}, {"gold", "iron", "jade"}});
  prose("The staff list runs across the page.");
  table("wide, ruled", {2000, 1600, 1400, 4600}, true, {false, false, false, false},
        {{"Name", "Role", "Office", "Notes"},
         {"Alice Brown", "Engineer", "Leeds", "Leads the storage work and reviews the weekly release notes of the "
                                              "whole team before they go out"},
         {"Bob Green", "Designer", "York", "Draws the icons"},
         {"Carol White", "Tester", "Hull", "Keeps the list of open faults in order and checks every fix on the "
                                          "three supported systems"}});
  prose("Fruit sold at the market stall on Saturday:");
  table("borderless, figures flush right", {2400, 1400, 1400}, false, {false, true, true},
        {{"Item", "Count", "Price"},
         {"Apples", "12", "3.40"},
         {"Pears", "7", "12.10"},
         {"Plums", "140", "0.95"},
         {"Quinces", "3", "8.00"}});
  prose("The command takes these options:");
  table("option list, borderless", {2400, 7200}, false, {false, false},
        {{"-v, --verbose", "Print every step of the work as it happens, with the name of each file read and "
                           "written, so that a long run can be followed from another terminal."},
         {"-q", "Quiet."},
         {"-o FILE", "Write the output to FILE instead of the standard output; an existing file of that name is "
                     "replaced without a question."},
         {"--level=N", "Compression level from 1 to 9."},
         {"-h, --help", "Show a short help text and stop."}});
  prose("Options may be given in any order.");
  prose("The last grid is ruled and its cells are full to their rules.");
  table("ruled, cells full", {1000, 1000, 1000}, true, {false, false, false},
        {{"Quarterly", "Northern", "Southern"},
         {"Forecast", "Seasonal", "Weather"},
         {"Turnover", "Freezing", "Leavers"}},
        20);  // a point of padding: MuPDF runs each row into one line
  prose("Two rows are a table too when rules part their cells:");
  table("ruled, two rows, cells full", {1000, 1000}, true, {false, false},
        {{"Quarterly", "Northern"}, {"Forecast", "Seasonal"}},
        20);
  prose("That is all.");
  write_package(path, w.body, false);
  return doc;
}

// Splits at whitespace, trims each token at both ends and lower-cases it. Punctuation inside a
// token stays: "-v," becomes "v", "4%" becomes "4", "3.40" is unchanged and "--level=N" becomes
// "level=n".
std::vector<std::string> normal_words(const std::string& text) {
  std::vector<std::string> out;
  std::string clean = text;
  // LibreOffice starts its text files with a byte order mark: not a letter.
  for (auto at = clean.find("\xEF\xBB\xBF"); at != std::string::npos; at = clean.find("\xEF\xBB\xBF")) {
    // A space rather than nothing, so that words on either side of a mark stay apart. Left in
    // place, its three bytes would pass for letters below and stick to the neighbouring word.
    clean.replace(at, 3, " ");
  }
  std::istringstream in(clean);
  std::string token;
  while (in >> token) {
    // Bytes from 0x80 up belong to multi-byte UTF-8 characters and count as letters, so a word
    // such as "İzmir" keeps its first character.
    auto alnum = [](unsigned char c) { return std::isalnum(c) || c >= 0x80; };
    std::size_t begin = 0, end = token.size();
    while (begin < end && !alnum(static_cast<unsigned char>(token[begin]))) ++begin;
    while (end > begin && !alnum(static_cast<unsigned char>(token[end - 1]))) --end;
    if (begin == end) continue;
    std::string word = token.substr(begin, end - begin);
    // The cast to unsigned char is required, as tolower() is undefined for negative values other
    // than EOF. In the default "C" locale only A to Z change, so accented capitals keep their
    // case.
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(word);
  }
  return out;
}

// Dividing by the longer length makes both missing and surplus words lower the score: {a, b, c}
// against {a, c} share 2 words in order and give 2 / 3. If just one list is empty the result is 0;
// two empty lists are answered first, which also avoids 0 / 0.
double word_agreement(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
  if (expected.empty() && actual.empty()) return 1;
  // Two rows of the longest-common-subsequence table are enough, since each row depends only on
  // the one before it. Column 0 stays 0 and stands for an empty `actual`.
  std::vector<std::size_t> previous(actual.size() + 1, 0), current(actual.size() + 1, 0);
  for (std::size_t i = 1; i <= expected.size(); ++i) {
    for (std::size_t j = 1; j <= actual.size(); ++j) {
      current[j] = expected[i - 1] == actual[j - 1] ? previous[j - 1] + 1 : std::max(previous[j], current[j - 1]);
    }
    // After the swap `previous` holds the row just finished, which is why the result is read from
    // it. The old values now in `current` are overwritten from column 1 on before they are read.
    std::swap(previous, current);
  }
  return static_cast<double>(previous[actual.size()]) / static_cast<double>(std::max(expected.size(), actual.size()));
}

}  // namespace bexlo::docx_testing
