// Layout analysis on pages built by hand, glyph by glyph, so each rule of
// paragraphs, reading order and tables is seen on its own.
#include "pdf_to_docx/layout.h"

#include <gtest/gtest.h>

#include "pdf_to_docx/convert.h"
#include "pdf_to_docx/docx_writer.h"
#include "pdf_to_docx/office.h"
#include "pdf_to_docx/source_document.h"
#include "testkit/pdf_fixtures.h"
#include "testkit/temp_dir.h"

using namespace bexlo;
using pdf_to_docx::Align;
using pdf_to_docx::Paragraph;
using pdf_to_docx::Section;

namespace {

// Fixed-pitch glyphs half an em wide; font 0 is regular, 1 bold, 2 italic.
class PageBuilder {
 public:
  // The order of these faces matters: line() switches to 1 for bold and 2 for italic by index, and
  // a face added with font() comes after them, the first at index 3.
  PageBuilder() {
    page_.width = 612;
    page_.height = 792;
    page_.fonts = {{"ABCDEF+LiberationSerif", false, false, false, true},
                   {"ABCDEF+LiberationSerif-Bold", true, false, false, true},
                   {"ABCDEF+LiberationSerif-Italic", false, true, false, true}};
  }
  // One line as its own MuPDF block. "*word*" is bold, "_word_" italic.
  PageBuilder& line(const std::string& marked, float x, float baseline, float size = 10, std::uint32_t rgb = 0,
                    int face = 0) {
    // Coordinates grow downwards. A 10 pt line with its baseline at 100 has a box from 92 to 102,
    // which is what the spacing figures in the tests below count from.
    pdf::TextBlock block;
    pdf::TextLine line;
    float pen = x;
    int font = face;
    // A marker switches the font without making a glyph or moving the pen, so it takes no width.
    // The closing marker goes back to font 0 whatever `face` was. Each byte becomes one glyph, so
    // the text has to be ASCII.
    for (char c : marked) {
      if (c == '*') {
        font = font == 1 ? 0 : 1;
        continue;
      }
      if (c == '_') {
        font = font == 2 ? 0 : 2;
        continue;
      }
      pdf::Glyph g;
      g.code = static_cast<unsigned char>(c);
      g.box = {pen, baseline - 0.8f * size, pen + 0.5f * size, baseline + 0.2f * size};
      g.baseline = baseline;
      g.size = size;
      g.rgb = rgb;
      g.font = font;
      // Spaces are glyphs too and move the pen, which is how leading spaces in a line become an
      // indent.
      pen += 0.5f * size;
      line.glyphs.push_back(g);
    }
    line.box = {x, baseline - 0.8f * size, pen, baseline + 0.2f * size};
    block.box = line.box;
    block.lines.push_back(line);
    page_.blocks.push_back(block);
    return *this;
  }
  // A picture is a block without lines, and its box alone gives its place on the page, whatever
  // the pixel size of the image.
  PageBuilder& picture(float x0, float y0, float x1, float y1) {
    pdf::TextBlock block;
    block.kind = pdf::TextBlock::Kind::Picture;
    block.box = {x0, y0, x1, y1};
    block.picture.data = docx_testing::gradient_png(8, 8);
    block.picture.extension = "png";
    page_.blocks.push_back(block);
    return *this;
  }
  PageBuilder& font(const pdf::FontFace& face) {
    page_.fonts.push_back(face);
    return *this;
  }
  // Thin lines drawn on the page, as the table rules a PDF draws.
  PageBuilder& rule(float x0, float y0, float x1, float y1) {
    // Kept apart from the page, because lay_out_page receives the rules through a callback and not
    // as part of the page text.
    rules_.push_back({x0, y0, x1, y1});
    return *this;
  }
  // Changes nothing in the builder, so a page can be laid out more than once. Text of 10 pt counts
  // as body text unless the caller says otherwise.
  Section lay_out(float body_size = 10) const {
    return pdf_to_docx::lay_out_page(page_, body_size, [this] { return rules_; });
  }

 private:
  pdf::PageText page_;
  std::vector<pdf::Box> rules_;
};

// Flattens a section into one string for each element, so a test can compare order and content at
// once. A table of two rows reads "[table | a | b | | c | d |]": a bar opens each row and another
// closes each cell. A row end and an empty cell both show as two bars in a row, so the bars have
// to be counted against the number of columns.
std::vector<std::string> texts(const Section& section) {
  std::vector<std::string> out;
  for (const auto& e : section.elements) {
    if (const auto* p = std::get_if<Paragraph>(&e)) out.push_back(p->text());
    if (std::holds_alternative<pdf_to_docx::Picture>(e)) out.push_back("[picture]");
    if (const auto* t = std::get_if<pdf_to_docx::Table>(&e)) {
      std::string cells = "[table";
      for (const auto& row : t->rows) {
        cells += " |";
        for (const auto& cell : row) {
          for (const auto& p : cell.paragraphs) cells += " " + p.text();
          cells += " |";
        }
      }
      out.push_back(cells + "]");
    }
  }
  return out;
}

TEST(Layout, LinesBecomeParagraphsBySpacingIndentAndLineEnds) {
  // 10 pt text, lines 12 pt apart, 40 characters (200 pt) fill a line.
  const struct {
    const char* what;
    PageBuilder page;
    // One string for each paragraph. Joined lines get a space between them, except after a hyphen
    // at the line's end: "well-" and "known" give "well-known".
    std::vector<std::string> expected;
  } cases[] = {
      {"evenly spaced lines of a block",
       PageBuilder()
           .line("these forty characters fill a whole line", 72, 100)
           .line("and so does this line of forty character", 72, 112)
           .line("until the last one.", 72, 124),
       {"these forty characters fill a whole line and so does this line of forty character until the last one."}},
      {"a wider gap between lines",
       PageBuilder()
           .line("these forty characters fill a whole line", 72, 100)
           .line("and so does this line of forty character", 72, 112)
           .line("after a gap the next paragraph begins", 72, 130),
       {"these forty characters fill a whole line and so does this line of forty character",
        "after a gap the next paragraph begins"}},
      {"an indented first line at the same spacing",
       PageBuilder()
           .line("these forty characters fill a whole line", 72, 100)
           .line("and so does this line of forty character", 72, 112)
           .line("indented: the next paragraph", 90, 124),
       {"these forty characters fill a whole line and so does this line of forty character",
        "indented: the next paragraph"}},
      {"a line that stops although the next word fits",
       PageBuilder().line("A short line.", 72, 100).line("Next starts here and runs along", 72, 112),
       {"A short line.", "Next starts here and runs along"}},
      {"a ragged line whose next word would not fit",
       PageBuilder()
           .line("ragged text wraps before a", 72, 100)
           .line("extraordinarily long word at the start", 72, 112),
       {"ragged text wraps before a extraordinarily long word at the start"}},
      {"a list item whose second line hangs under its text",
       PageBuilder().line("- items run over to lines", 72, 100).line("that hang under the text.", 82, 112),
       {"- items run over to lines that hang under the text."}},
      {"a justified line MuPDF gave as two lines at a wide space",
       PageBuilder()
           .line("the first half of a line", 72, 100)
           .line("and its second half.", 72 + 24 * 5 + 18, 100)
           .line("Then the next line.", 72, 112),
       {"the first half of a line and its second half. Then the next line."}},
      {"a word broken at its hyphen",
       PageBuilder().line("the well-", 72, 100).line("known rule", 72, 112),
       {"the well-known rule"}},
      {"a change of size",
       PageBuilder().line("Title", 72, 100, 16).line("body text under the title", 72, 116),
       {"Title", "body text under the title"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(c.page.lay_out()), c.expected) << c.what;
}

TEST(Layout, ParagraphKeepsIndentsAlignmentHeadingAndRunStyles) {
  // The title has 14 glyphs of 9 pt and runs from 104 to 230; the widest body line has 38 of 5 pt
  // and runs from 72 to 262. Both have their middle at 167, so the title counts as centred.
  const Section section = PageBuilder()
                              .line("Annual Summary", 104, 90, 18)  // centred over the text below
                              .line("   the first line is indented and all", 72, 120)
                              .line("the others start at the margin, with a", 72, 132)
                              .line("*bold* word and an _italic_ one.", 72, 144, 10, 0x1F4E79)
                              .lay_out();
  // Fatal, since the elements are taken by index and type below.
  ASSERT_EQ(section.elements.size(), 2u);
  const auto& title = std::get<Paragraph>(section.elements[0]);
  EXPECT_EQ(title.heading, 1);
  EXPECT_EQ(title.align, Align::Center);
  const auto& body = std::get<Paragraph>(section.elements[1]);
  EXPECT_EQ(body.heading, 0);
  // Indents count from the left margin of the text and not from the page edge, so a body at x = 72
  // has none.
  EXPECT_EQ(body.indent_left, 0);
  EXPECT_FLOAT_EQ(body.first_line, 15);  // three characters of 5 pt
  EXPECT_FLOAT_EQ(body.line_pitch, 12);
  // Measured from box to box, not between baselines: the body's first line starts at 112 and the
  // title ends at 93.6, which leaves 18.4 pt.
  EXPECT_FLOAT_EQ(body.space_before, 120 - 8 - (90 + 0.2f * 18));
  std::vector<std::tuple<std::string, bool, bool, std::uint32_t>> runs;
  for (const auto& r : body.runs) runs.emplace_back(r.text, r.bold, r.italic, r.rgb);
  // A run ends where weight, slant or colour changes. The space that joins two lines belongs to
  // the run before it as well, so "with a " stays black and regular although the next line is
  // blue.
  EXPECT_EQ(runs, (std::vector<std::tuple<std::string, bool, bool, std::uint32_t>>{
                      {"the first line is indented and all the others start at the margin, with a ", false, false, 0},
                      {"bold ", true, false, 0x1F4E79},  // a space stays with the run before it
                      {"word and an ", false, false, 0x1F4E79},
                      {"italic ", false, true, 0x1F4E79},
                      {"one.", false, false, 0x1F4E79}}));
  // The subset tag before the plus sign is dropped and the joined words of the font name are
  // separated.
  EXPECT_EQ(body.runs[0].font, "Liberation Serif");
  EXPECT_FLOAT_EQ(body.runs[0].size, 10);
}

TEST(Layout, ColumnsReadInOrderWhateverOrderTheyWereDrawnIn) {
  // Drawn: right column, picture, title, left column.
  const Section section = PageBuilder()
                              .line("right column first line goes on", 320, 150)
                              .line("right column second line.", 320, 162)
                              .picture(72, 200, 250, 300)
                              .line("A Title Across Both Columns", 180, 100, 16)
                              .line("left column first line goes on", 72, 150)
                              .line("left column second line.", 72, 162)
                              .line("After the picture.", 72, 320)
                              .lay_out();
  // The title runs from 180 to 396, across the gap between the columns, so it comes first. Then
  // the left column is read to its end, with the picture at its height between the two texts,
  // before the right column starts.
  EXPECT_EQ(texts(section),
            (std::vector<std::string>{
                "A Title Across Both Columns", "left column first line goes on left column second line.", "[picture]",
                "After the picture.", "right column first line goes on right column second line."}));
  // The margin comes from the leftmost content, here x = 72, while the width is that of the page.
  EXPECT_FLOAT_EQ(section.margin_left, 72);
  EXPECT_FLOAT_EQ(section.width, 612);
}

TEST(Layout, AParagraphCutByAColumnBreakIsOneParagraphAgain) {
  // Builds the same page twice with a different last line in the left column, so nothing but that
  // line can change the result.
  auto page = [](const char* column_end) {
    return PageBuilder()
        .line("the left column holds text that runs", 72, 100)
        .line("down its lines and reaches the column", 72, 112)
        .line(column_end, 72, 124)
        .line("right column text goes on from there", 320, 100)
        .line("and ends in the right column.", 320, 112)
        .line("A later paragraph.", 320, 136)
        .lay_out();
  };
  // The left column stops in mid-sentence, so the text at the top of the right column continues
  // the paragraph. The last line stays apart because it comes 24 pt below the one before it, twice
  // the pitch.
  EXPECT_EQ(texts(page("bottom with a sentence under way")),
            (std::vector<std::string>{"the left column holds text that runs down its lines and reaches the column "
                                      "bottom with a sentence under way right column text goes on from there and "
                                      "ends in the right column.",
                                      "A later paragraph."}));
  // The three are the left column, the right column's first paragraph and the later one.
  EXPECT_EQ(texts(page("bottom where its sentence ends.")).size(), 3u) << "a finished sentence ends the paragraph";
}

TEST(Layout, LinesSideBySideAreNoColumnsAndWideGapsNarrow) {
  // A running head at the top right, a heading just below it on the left.
  const Section section = PageBuilder()
                              .line("Running Head", 400, 40, 9)
                              .line("Language", 72, 50, 16)
                              .line("body text across the whole width of the text area, as body text is", 72, 80)
                              .line("Footer", 72, 700)
                              .lay_out();
  // The boxes of the two top lines overlap in height, 32.8 to 41.8 and 37.2 to 53.2, and lie side
  // by side. Taken for columns, they would put "Language" before the running head.
  EXPECT_EQ(texts(section),
            (std::vector<std::string>{"Running Head", "Language",
                                      "body text across the whole width of the text area, as body text is", "Footer"}));
  // From the bottom of the body line at 82 to the top of the footer at 692: 610 pt.
  const float gap = (700 - 8) - (80 + 2);
  const float space = std::get<Paragraph>(section.elements.back()).space_before;
  // The space written is smaller than the gap on the page but stays clearly wide, between 305 and
  // 427 pt here. The two limits leave room for the exact factor to change.
  EXPECT_LT(space, 0.7f * gap);
  EXPECT_GT(space, 0.5f * gap);
}

TEST(Layout, CellsInAGridBecomeATableButTwoColumnTextDoesNot) {
  const Section table = PageBuilder()
                            .line("Some text above.", 72, 80)
                            .line("Region", 72, 100)
                            .line("Sales", 172, 100)
                            .line("Growth", 272, 100)
                            .line("North", 72, 116)
                            .line("120", 172, 116)
                            .line("4%", 272, 116)
                            .line("South", 72, 132)
                            .line("95", 172, 132)
                            .line("2%", 272, 132)
                            .lay_out();
  EXPECT_EQ(texts(table),
            (std::vector<std::string>{"Some text above.",
                                      "[table | Region | Sales | Growth | | North | 120 | 4% | | South | 95 | 2% |]"}));
  const auto& grid = std::get<pdf_to_docx::Table>(table.elements.at(1));
  // A column reaches from its own left edge to that of the next one: 72, 172 and 272 give two
  // widths of 100. The last column has no neighbour to measure to, hence the looser check below.
  EXPECT_FLOAT_EQ(grid.column_widths.at(0), 100);
  EXPECT_FLOAT_EQ(grid.column_widths.at(1), 100);
  EXPECT_GE(grid.column_widths.at(2), 100) << "the last column is as wide as the others at least";
  EXPECT_FALSE(grid.borders) << "no lines drawn, no borders";

  // The same grid with a rule above, between and below its rows.
  PageBuilder ruled;
  ruled.line("Region", 72, 100).line("Sales", 172, 100).line("North", 72, 116).line("120", 172, 116);
  // The rows' boxes run from 92 to 102 and from 108 to 118, so these rules lie above, between and
  // below them without touching the text.
  for (float y : {90.0f, 104.0f, 120.0f}) ruled.rule(66, y, 230, y + 0.5f);
  ruled.rule(171, 90, 171.5f, 120);  // a vertical one counts for nothing across
  const Section with_rules = ruled.lay_out();
  // The grid is the one element of the page: the rules frame it and add nothing of their own.
  ASSERT_EQ(with_rules.elements.size(), 1u);
  EXPECT_TRUE(std::get<pdf_to_docx::Table>(with_rules.elements[0]).borders);
  // A single line under a grid is an underline, not a frame.
  PageBuilder underlined;
  underlined.line("Region", 72, 100).line("Sales", 172, 100).line("North", 72, 116).line("120", 172, 116);
  // Placed like the lowest rule of the grid above, so the missing borders are due to its being
  // alone.
  underlined.rule(66, 120, 230, 120.5f);
  EXPECT_FALSE(std::get<pdf_to_docx::Table>(underlined.lay_out().elements.at(0)).borders);

  // A row with an empty cell still belongs to the grid.
  const Section gap = PageBuilder()
                          .line("Region", 72, 100)
                          .line("Sales", 172, 100)
                          .line("Growth", 272, 100)
                          .line("North", 72, 116)
                          .line("4%", 272, 116)
                          .line("South", 72, 132)
                          .line("95", 172, 132)
                          .line("2%", 272, 132)
                          .lay_out();
  // The second row has nothing at x = 172. The other rows keep that column, so "4%" stays in the
  // third cell and does not slide into the second.
  EXPECT_EQ(texts(gap),
            (std::vector<std::string>{"[table | Region | Sales | Growth | | North | | 4% | | South | 95 | 2% |]"}));

  // Two columns whose first lines share a baseline once: text, not a grid.
  const Section columns = PageBuilder()
                              .line("left column first line goes on", 72, 100)
                              .line("and on to the next.", 72, 112)
                              .line("A new left paragraph.", 72, 136)
                              .line("right column first line", 320, 100)
                              .line("A right paragraph that runs", 320, 124)
                              .line("over two lines.", 320, 136)
                              .lay_out();
  // The left column is read to its end before the right one, and steps of 24 pt split each column
  // into two paragraphs.
  EXPECT_EQ(texts(columns),
            (std::vector<std::string>{"left column first line goes on and on to the next.", "A new left paragraph.",
                                      "right column first line", "A right paragraph that runs over two lines."}));
}

// The rows follow at the pitch of running text, so line spacing cannot tell a table from a
// paragraph here. Cells have to be known by how their edges line up from row to row.
TEST(Layout, CellsThatLineUpRowByRowStayInTheirRows) {
  // Separate pieces, 10 pt glyphs 5 pt wide, rows 12 pt apart: as closely
  // as the lines of a paragraph.
  PageBuilder narrow;  // cells a word space or two apart
  const char* cells[3][3] = {{"ash", "birch", "cedar"}, {"dove", "eagle", "finch"}, {"gold", "iron", "jade"}};
  for (int r = 0; r < 3; ++r) {
    // Columns start 33 pt apart. A five-letter word fills 25 of them and leaves 8, little more
    // than the 5 pt of a word space, while "ash" leaves 18.
    for (int c = 0; c < 3; ++c) narrow.line(cells[r][c], 72 + 33.0f * static_cast<float>(c), 100 + 12.0f * r);
  }
  PageBuilder drifting;  // figures centred loosely, a point and a half further right each row
  for (int r = 0; r < 5; ++r) {
    const std::string figure = r % 2 == 0 ? "1200k" : "500k";
    // Half a glyph is 2.5 pt, so the figure sits with its middle on this point. The left edges
    // then jump between rows: 187.5, 191.5, 190.5, 194.5, 193.5. The figures share no common edge,
    // yet they must form one column.
    const float centre = 200 + 1.5f * static_cast<float>(r);
    drifting.line("-" + std::to_string(r + 1), 72, 100 + 12.0f * r)
        .line(figure, centre - 2.5f * static_cast<float>(figure.size()), 100 + 12.0f * r);
  }
  PageBuilder options;  // a command's options, as a manual sets them
  // The second line of "-v" has no cell on its left and so continues the cell above.
  // "--compression=N" and its space take 16 glyphs, 80 pt, so "Compression" starts at 152, exactly
  // on the second column, and the single line is divided there. "and stop." follows "Show help"
  // after 12 pt and must join that cell instead of opening a third column.
  options.line("-v", 72, 100)
      .line("Print every step of the work", 152, 100)
      .line("as it happens.", 152, 112)
      .line("-q", 72, 124)
      .line("Quiet.", 152, 124)
      .line("--compression=N Compression level.", 72, 136)  // one line across both cells
      .line("-h", 72, 148)
      .line("Show help", 152, 148)
      .line("and stop.", 152 + 45 + 12, 148);  // a cell's line broken at a wide space
  const struct {
    const char* what;
    // A reference, so the builders above have to outlive the table of cases.
    const PageBuilder& page;
    std::vector<std::string> expected;
  } cases[] = {
      {"a narrow grid", narrow, {"[table | ash | birch | cedar | | dove | eagle | finch | | gold | iron | jade |]"}},
      {"a loosely centred column",
       drifting,
       {"[table | -1 | 1200k | | -2 | 500k | | -3 | 1200k | | -4 | 500k | | -5 | 1200k |]"}},
      {"an option list",
       options,
       {"[table | -v | Print every step of the work as it happens. | | -q | Quiet. | | --compression=N | Compression "
        "level. | | -h | Show help and stop. |]"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(c.page.lay_out()), c.expected) << c.what;
}

// What font_family does is tidy the name: it drops the subset tag, the style after a dash or comma
// and endings such as PS and MT, then separates the words. It does not replace a font by another:
// Helvetica stays Helvetica here, while a laid-out page turns it into Arial, as a later test
// shows.
TEST(Layout, FontFamiliesFromPdfFontNames) {
  const std::pair<const char*, const char*> names[] = {
      {"ABCDEF+LiberationSerif-Bold", "Liberation Serif"},
      {"TimesNewRomanPS-ItalicMT", "Times New Roman"},
      {"ArialMT", "Arial"},
      {"Helvetica", "Helvetica"},
      {"QWERTY+DejaVuSans-BoldOblique", "DejaVu Sans"},
      {"Calibri,Bold", "Calibri"},
      {"CourierNewPSMT", "Courier New"},
  };
  for (const auto& [pdf_name, family] : names) EXPECT_EQ(pdf_to_docx::font_family(pdf_name), family) << pdf_name;
}

TEST(Layout, AllParagraphsWalksSectionsAndTableCellsInDocumentOrder) {
  pdf_to_docx::DocumentModel model;
  model.sections.push_back(PageBuilder()
                               .line("Before the table.", 72, 80)
                               .line("Region", 72, 100)
                               .line("Sales", 172, 100)
                               .line("North", 72, 116)
                               .line("120", 172, 116)
                               .lay_out());
  model.sections.push_back(PageBuilder().line("Second page.", 72, 80).lay_out());
  std::vector<std::string> walked;
  // The table's cells come row by row between the text before them and the next section, so code
  // that uses this walk meets cell text in reading order.
  for (Paragraph* p : pdf_to_docx::all_paragraphs(model)) walked.push_back(p->text());
  EXPECT_EQ(walked, (std::vector<std::string>{"Before the table.", "Region", "Sales", "North", "120", "Second page."}));
}

// The flag for bold is false in all of these faces, so a bold result has to come from the name, as
// with CMBX12 and Helvetica-Bold. Fonts without a replacement, such as Open Sans, keep their
// family and still get a kind.
TEST(Layout, StandardAndTexFontsGoByOfficeNamesOthersKeepTheirsWithTheirKind) {
  const struct {
    pdf::FontFace face;
    std::string family;
    pdf_to_docx::FontKind kind;
    bool bold;
  } cases[] = {
      {{"AAAAAA+CMBX12", false, false, false, true}, "Times New Roman", pdf_to_docx::FontKind::Serif, true},
      {{"CMTT10", false, false, true, false}, "Courier New", pdf_to_docx::FontKind::Mono, false},
      {{"NimbusSanL-Regu", false, false, false, false}, "Arial", pdf_to_docx::FontKind::Sans, false},
      {{"Helvetica-Bold", false, false, false, false}, "Arial", pdf_to_docx::FontKind::Sans, true},
      {{"BBBBBB+SourceCodePro-Regular", false, false, true, false},
       "Source Code Pro",
       pdf_to_docx::FontKind::Mono,
       false},
      {{"OpenSans", false, false, false, false}, "Open Sans", pdf_to_docx::FontKind::Sans, false},
  };
  for (const auto& c : cases) {
    PageBuilder page;
    // The builder is new for each case and starts with three faces, so the added one has index 3.
    page.font(c.face).line("Sample words", 72, 100, 10, 0, 3);
    const auto& run = std::get<Paragraph>(page.lay_out().elements.at(0)).runs.at(0);
    EXPECT_EQ(run.font, c.family) << c.face.name;
    EXPECT_EQ(run.kind, c.kind) << c.face.name;
    EXPECT_EQ(run.bold, c.bold) << c.face.name;
  }
}

TEST(DocxWriter, TextThatXmlCannotHoldIsLeftOutAndMarkupStaysText) {
  testkit::TempDir dir("bexlo-docx");
  pdf_to_docx::DocumentModel model;
  Section first;
  Paragraph p;
  // The text is put together from two literals because the letter d is a hex digit: written
  // directly after \x80 it would become part of the escape. The byte 01 is a control character and
  // ED A0 80 encodes a lone surrogate; XML 1.0 allows neither.
  p.runs.push_back({std::string("a <b> & \"c\"\x01 \xED\xA0\x80") + "d\tend", "Arial", 12, true, false, 0});
  first.elements.push_back(p);
  first.elements.push_back(pdf_to_docx::Table{{100, 100}, {{{}, {}}}, 0, 0});  // empty cells, at a section's end
  Section second;
  // Wider than high, unlike the first section, so the two sections need page settings of their
  // own.
  second.width = 842;
  second.height = 595;
  Paragraph q;
  q.runs.push_back({"landscape page", "Arial", 12, false, false, 0});
  second.elements.push_back(q);
  model.sections = {first, second};
  pdf_to_docx::write_docx(model, dir / "out.docx");

  // Reads the file back with pandoc, a reader independent of the writer, and compares words, so
  // the tab may come back as any white space.
  EXPECT_EQ(docx_testing::normal_words(docx_testing::pandoc_read(dir / "out.docx", "plain")),
            docx_testing::normal_words("a <b> & \"c\" d end landscape page"));
  std::string document;
  // A .docx file is a ZIP archive with its main text in this entry. If the entry were missing, the
  // string would stay empty and the first search below would fail.
  for (const auto& entry : testkit::read_zip(dir / "out.docx")) {
    if (entry.name == "word/document.xml") document = entry.data;
  }
  EXPECT_NE(document.find("a &lt;b&gt; &amp; &quot;c&quot; "), std::string::npos) << document;
  EXPECT_EQ(document.find('\x01'), std::string::npos);
  EXPECT_EQ(document.find("\xED\xA0\x80"), std::string::npos);
  // Page sizes are written in twentieths of a point: 842 gives 16840 and 595 gives 11900.
  EXPECT_NE(document.find("<w:pgSz w:w=\"16840\" w:h=\"11900\" w:orient=\"landscape\"/>"), std::string::npos);
  EXPECT_NE(document.find("<w:type w:val=\"nextPage\"/>"), std::string::npos) << "each page on a page of its own";
}

}  // namespace
