#include "pdf_to_docx/layout.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <map>
#include <optional>

#include "unicode/unicode.h"

namespace bexlo::pdf_to_docx {
namespace {

using pdf::Box;
using pdf::Glyph;

Box unite(const Box& a, const Box& b) {
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

bool is_space(char32_t c) { return c == U' ' || c == U'\t' || c == 0xA0; }

// A piece of a text line: glyphs with no wide gap between them. A line that
// MuPDF runs across two table cells or two columns is cut into pieces here.
struct Piece {
  Box box;
  float baseline = 0;
  float size = 0;
  bool horizontal = true;
  std::vector<const Glyph*> glyphs;

  // Where the second word begins, 0 when there is none.
  float second_word_x() const {
    bool gap = false;
    for (const Glyph* g : glyphs) {
      if (is_space(g->code)) {
        gap = true;
      } else if (gap) {
        return g->box.x0;
      }
    }
    return 0;
  }

  float first_word_width() const {
    for (const Glyph* g : glyphs) {
      if (is_space(g->code)) return g->box.x0 - box.x0;
    }
    return box.width();
  }
};

struct Para {
  std::vector<Piece> lines;
  Box box;
  float pitch() const { return lines.size() >= 2 ? lines[1].baseline - lines[0].baseline : 0; }
  float body_left() const { return lines.size() >= 2 ? lines[1].box.x0 : lines[0].box.x0; }
  float size() const {
    std::map<float, std::size_t> count;
    for (const auto& line : lines) count[line.size] += line.glyphs.size();
    return std::max_element(count.begin(), count.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  }
};

float dominant_size(const std::vector<const Glyph*>& glyphs) {
  std::map<float, std::size_t> count;
  for (const Glyph* g : glyphs) {
    if (!is_space(g->code)) ++count[std::round(g->size * 2) / 2];
  }
  if (count.empty()) return glyphs.empty() ? 0 : glyphs.front()->size;
  return std::max_element(count.begin(), count.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
}

Piece make_piece(std::vector<const Glyph*> glyphs, bool horizontal) {
  // Spaces at either end carry no text and would widen the box.
  while (!glyphs.empty() && is_space(glyphs.back()->code)) glyphs.pop_back();
  std::size_t start = 0;
  while (start < glyphs.size() && is_space(glyphs[start]->code)) ++start;
  glyphs.erase(glyphs.begin(), glyphs.begin() + static_cast<std::ptrdiff_t>(start));
  Piece piece;
  piece.horizontal = horizontal;
  if (glyphs.empty()) return piece;
  piece.box = glyphs.front()->box;
  for (const Glyph* g : glyphs) piece.box = unite(piece.box, g->box);
  piece.glyphs = std::move(glyphs);
  piece.size = dominant_size(piece.glyphs);
  // The baseline of the main text, not of a superscript that happens to lead.
  piece.baseline = piece.glyphs.front()->baseline;
  for (const Glyph* g : piece.glyphs) {
    if (std::abs(g->size - piece.size) < 0.5f) {
      piece.baseline = g->baseline;
      break;
    }
  }
  return piece;
}

std::vector<Piece> split_line(const pdf::TextLine& line) {
  std::vector<Piece> pieces;
  std::vector<const Glyph*> current;
  const Glyph* last_ink = nullptr;
  for (const Glyph& g : line.glyphs) {
    if (!is_space(g.code)) {
      if (last_ink != nullptr && line.horizontal) {
        const float gap = g.box.x0 - last_ink->box.x1;
        const float em = std::max(g.size, last_ink->size);
        // Wider than the widest word space of justified text: another cell
        // or column begins.
        if (gap > 2.5f * em || gap < -2.0f * em) {
          pieces.push_back(make_piece(std::move(current), line.horizontal));
          current.clear();
        }
      }
      last_ink = &g;
    }
    current.push_back(&g);
  }
  pieces.push_back(make_piece(std::move(current), line.horizontal));
  std::erase_if(pieces, [](const Piece& p) { return p.glyphs.empty(); });
  return pieces;
}

// Whether `next` goes on the same line as `last`, a little to its right.
bool joins_on_the_right(const Piece& last, const Piece& next) {
  if (!last.horizontal || !next.horizontal) return false;
  const float size = std::max(last.size, next.size);
  if (std::abs(last.size - next.size) > 0.1f * size) return false;
  if (std::abs(next.baseline - last.baseline) > 0.15f * size) return false;
  const float gap = next.box.x0 - last.box.x1;
  return gap >= 0 && gap <= 2.5f * size;
}

// Whether `next` continues paragraph `para` as its next line, judged by the
// line spacing, the size, the indents and where the last line ended.
bool continues(const Para& para, const Piece& next) {
  const Piece& last = para.lines.back();
  if (!last.horizontal || !next.horizontal) return false;
  const float size = std::max(last.size, next.size);
  if (std::abs(last.size - next.size) > 0.1f * size) return false;
  const float pitch = next.baseline - last.baseline;
  if (pitch < 0.5f * size) return false;  // same line or above: another column or cell
  if (para.lines.size() >= 2) {
    if (std::abs(pitch - para.pitch()) > 0.15f * para.pitch()) return false;
  } else if (pitch > 1.5f * size) {
    return false;
  }
  if (next.box.x0 >= para.box.x1 - 1 || next.box.x1 <= para.box.x0 + 1) return false;

  const float centre_last = (last.box.x0 + last.box.x1) / 2;
  const float centre_next = (next.box.x0 + next.box.x1) / 2;
  const bool centred = std::abs(centre_last - centre_next) < 2.0f && std::abs(last.box.x0 - next.box.x0) > 2.0f;
  if (centred) return true;
  // A hanging indent: after a one-line start, the next line lines up with
  // the first line's second word, as a list item's text after its bullet.
  bool hanging = false;
  if (para.lines.size() == 1) {
    const float second = last.second_word_x();
    hanging = second > 0 && std::abs(next.box.x0 - second) < 2.0f;
  }
  if (!hanging && next.box.x0 > para.body_left() + 0.8f * size) return false;  // an indented first line
  if (para.lines.size() >= 2 && next.box.x0 < para.body_left() - 0.8f * size) return false;
  // The last line stopped early although the next word would have fitted:
  // it ended its paragraph.
  const float right = std::max(para.box.x1, next.box.x1);
  if (next.first_word_width() + 0.6f * size < right - last.box.x1) return false;
  return true;
}

struct TableGrid {
  std::vector<float> column_x;                       // left text edge of each column
  std::vector<std::vector<std::vector<int>>> cells;  // row, column: paragraph indices
  std::vector<float> row_top;
  Box box;
};

// Rows: paragraphs whose first lines share a baseline, side by side.
// Tables: two or more such rows in a run, with the same number of cells
// whose left edges line up.
std::vector<TableGrid> find_tables(const std::vector<Para>& paras, std::vector<int>& table_of) {
  struct Row {
    float baseline;
    float top;
    float bottom;
    std::vector<int> cells;
  };
  std::vector<int> order(paras.size());
  for (std::size_t i = 0; i < paras.size(); ++i) order[i] = static_cast<int>(i);
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    const auto& pa = paras[a].lines[0];
    const auto& pb = paras[b].lines[0];
    if (pa.baseline != pb.baseline) return pa.baseline < pb.baseline;
    return pa.box.x0 < pb.box.x0;
  });
  std::vector<Row> rows;
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i + 1;
    const float base = paras[order[i]].lines[0].baseline;
    while (j < order.size() && paras[order[j]].lines[0].baseline - base < 2.0f) ++j;
    Row row{base, 1e9f, -1e9f, {}};
    for (std::size_t k = i; k < j; ++k) row.cells.push_back(order[k]);
    std::sort(row.cells.begin(), row.cells.end(), [&](int a, int b) { return paras[a].box.x0 < paras[b].box.x0; });
    bool side_by_side = row.cells.size() >= 2;
    for (std::size_t k = 1; k < row.cells.size() && side_by_side; ++k) {
      side_by_side = paras[row.cells[k]].box.x0 >= paras[row.cells[k - 1]].box.x1 - 1;
    }
    if (side_by_side) {
      for (int p : row.cells) {
        row.top = std::min(row.top, paras[p].box.y0);
        row.bottom = std::max(row.bottom, paras[p].box.y1);
      }
      rows.push_back(std::move(row));
    }
    i = j;
  }

  std::vector<TableGrid> tables;
  // The column of each cell of `r` in table `t`, cells matched by their
  // left edges, columns without a cell in this row skipped; empty when the
  // row does not belong to the table.
  auto fit = [&](const TableGrid& t, const Row& r) {
    std::vector<std::size_t> columns;
    const float size = paras[r.cells[0]].size();
    if (r.top - t.box.y1 > 3.0f * size) return columns;
    const float tolerance = std::max(4.0f, 0.5f * size);
    std::size_t next = 0;
    for (int p : r.cells) {
      const float x = paras[p].box.x0;
      while (next < t.column_x.size() && t.column_x[next] < x - tolerance) ++next;
      if (next == t.column_x.size() || std::abs(t.column_x[next] - x) > tolerance) return std::vector<std::size_t>{};
      columns.push_back(next++);
    }
    return columns;
  };
  std::optional<TableGrid> open;
  auto close = [&] {
    if (open && open->cells.size() >= 2) tables.push_back(std::move(*open));
    open.reset();
  };
  for (const Row& row : rows) {
    std::vector<std::size_t> columns;
    if (open) columns = fit(*open, row);
    if (columns.empty()) {
      close();
      open.emplace();
      for (int p : row.cells) open->column_x.push_back(paras[p].box.x0);
      open->box = paras[row.cells[0]].box;
      for (std::size_t c = 0; c < row.cells.size(); ++c) columns.push_back(c);
    }
    std::vector<std::vector<int>> cells(open->column_x.size());
    for (std::size_t i = 0; i < row.cells.size(); ++i) {
      const int p = row.cells[i];
      cells[columns[i]].push_back(p);
      open->box = unite(open->box, paras[p].box);
      open->column_x[columns[i]] = std::min(open->column_x[columns[i]], paras[p].box.x0);
    }
    open->cells.push_back(std::move(cells));
    open->row_top.push_back(row.top);
  }
  close();

  table_of.assign(paras.size(), -1);
  for (std::size_t t = 0; t < tables.size(); ++t) {
    for (auto& row : tables[t].cells) {
      for (auto& cell : row) {
        if (!cell.empty()) table_of[cell[0]] = static_cast<int>(t);
      }
    }
  }
  // Further paragraphs of a cell (a second paragraph under the first) join it.
  for (std::size_t p = 0; p < paras.size(); ++p) {
    if (table_of[p] >= 0) continue;
    for (std::size_t t = 0; t < tables.size(); ++t) {
      TableGrid& table = tables[t];
      const Box& b = paras[p].box;
      if (b.x0 < table.column_x[0] - 2 || b.x0 > table.box.x1 || b.y0 < table.box.y0 || b.y0 > table.box.y1 + 2) {
        continue;
      }
      std::size_t row = 0;
      while (row + 1 < table.row_top.size() && b.y0 >= table.row_top[row + 1] - 1) ++row;
      std::size_t col = 0;
      while (col + 1 < table.column_x.size() && b.x0 >= table.column_x[col + 1] - 2) ++col;
      if (col + 1 < table.column_x.size() && b.x1 > table.column_x[col + 1] + 2) continue;  // spans columns
      table.cells[row][col].push_back(static_cast<int>(p));
      table.box = unite(table.box, b);
      table_of[p] = static_cast<int>(t);
      break;
    }
  }
  for (auto& table : tables) {
    for (auto& row : table.cells) {
      for (auto& cell : row) {
        std::sort(cell.begin(), cell.end(), [&](int a, int b) { return paras[a].box.y0 < paras[b].box.y0; });
      }
    }
  }
  return tables;
}

// Tables found in the text lines themselves, before lines become
// paragraphs: rows of separate pieces whose edges line up under each other.
// A narrow table's cells stand closer than the widest word space, and a
// table's rows are set as closely as lines of a paragraph, so neither
// paragraph building nor the grid of paragraphs above would see them.
struct PieceGrid {
  std::vector<float> column_x;                       // left text edge of each column
  std::vector<std::vector<std::vector<int>>> cells;  // row, column: piece indices, top to bottom
  std::vector<float> row_top;
  int anchors = 0;  // rows with text in two columns or more
  Box box;
};

struct PieceGrids {
  std::vector<Piece> pieces;  // those of the page, then the parts of pieces cut at a column's edge
  std::vector<int> source;    // for each, the page's piece it is or was cut from
  std::vector<std::vector<int>> joined;  // for each, the page's pieces joined onto it
  std::vector<PieceGrid> grids;
  std::deque<pdf::Glyph> made_spaces;  // between pieces joined again inside a cell; addresses stay put
};

// Whether upright rules stand between x0 and x1 along the whole of y0 to
// y1, in one piece or, as office programs draw cell borders, one a row.
bool rule_between(const std::vector<Box>& upright, float x0, float x1, float y0, float y1) {
  std::vector<std::pair<float, float>> spans;
  for (const Box& r : upright) {
    const float x = (r.x0 + r.x1) / 2;
    if (x > x0 && x < x1) spans.emplace_back(r.y0, r.y1);
  }
  std::sort(spans.begin(), spans.end());
  float reached = y0 + 2;
  for (const auto& [top, bottom] : spans) {
    if (top > reached + 2) break;
    reached = std::max(reached, bottom);
  }
  return reached >= y1 - 2;
}

// `text_right` is the right end of the page's text: where a table's last
// column ends, as far as the text tells. `upright` are the page's upright
// rules, when it was worth reading them.
PieceGrids find_piece_grids(const std::vector<Piece>& page_pieces, float text_right, const std::vector<Box>& upright) {
  PieceGrids found;
  found.pieces = page_pieces;
  for (std::size_t i = 0; i < page_pieces.size(); ++i) found.source.push_back(static_cast<int>(i));
  found.joined.resize(page_pieces.size());
  std::vector<Piece>& pieces = found.pieces;
  // Text rows: horizontal pieces that share a baseline, left to right.
  struct TextRow {
    float baseline = 0, top = 0, bottom = 0, size = 0;
    std::vector<int> pieces;
  };
  std::vector<int> order;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].horizontal && pieces[i].size > 0) order.push_back(static_cast<int>(i));
  }
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    if (pieces[a].baseline != pieces[b].baseline) return pieces[a].baseline < pieces[b].baseline;
    return pieces[a].box.x0 < pieces[b].box.x0;
  });
  std::vector<TextRow> rows;
  for (int p : order) {
    const Piece& piece = pieces[p];
    if (!rows.empty() && piece.baseline - rows.back().baseline < std::max(1.0f, 0.2f * piece.size)) {
      TextRow& row = rows.back();
      row.pieces.push_back(p);
      row.top = std::min(row.top, piece.box.y0);
      row.bottom = std::max(row.bottom, piece.box.y1);
      row.size = std::max(row.size, piece.size);
      continue;
    }
    rows.push_back({piece.baseline, piece.box.y0, piece.box.y1, piece.size, {p}});
  }
  for (TextRow& row : rows) {
    std::sort(row.pieces.begin(), row.pieces.end(), [&](int a, int b) { return pieces[a].box.x0 < pieces[b].box.x0; });
  }
  // Whether the pieces of a row stand apart, each clear of the next.
  auto apart = [&](const TextRow& row) {
    for (std::size_t k = 1; k < row.pieces.size(); ++k) {
      const float gap = pieces[row.pieces[k]].box.x0 - pieces[row.pieces[k - 1]].box.x1;
      if (gap < 0.5f * row.size) return false;
    }
    return row.pieces.size() >= 2;
  };

  struct Open {
    PieceGrid grid;
    std::vector<float> left;                 // left edges of the first row's cells
    // The left and right edges and the centres the column's lined-up cells
    // have had: loosely centred columns drift by a point or two a row.
    std::vector<std::array<float, 2>> lefts, rights, centres;
    std::vector<float> reach;                // right end of the longest text in each column
    float bottom = 0;                        // of the last text row taken
    float baseline = 0;                      // of the last text row taken
    std::vector<int> last_in_column;         // the lowest piece of each column in the current row, -1 none
    std::size_t trusted_rows = 0;            // rows up to the last one with two cells or more
  };
  std::vector<PieceGrid>& grids = found.grids;
  std::optional<Open> open;
  auto close = [&] {
    if (!open) return;
    PieceGrid& grid = open->grid;
    // Rows with text in one column after the last full row are the text
    // that follows the table.
    grid.cells.resize(open->trusted_rows);
    grid.row_top.resize(open->trusted_rows);
    // Three rows with text in two columns or more, and some column other
    // than the last one that holds short entries, as a table's keys are:
    // mostly a few words, or lines that mostly leave room in it. Two
    // columns of running text fill their lines with words.
    bool roomy = false;
    const std::size_t n = open->left.size();
    auto median = [](std::vector<float> values) {
      std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
      return values[values.size() / 2];
    };
    for (std::size_t c = 0; c + 1 < n && !roomy; ++c) {
      std::vector<float> widths, words;
      for (const auto& row : grid.cells) {
        for (int p : row[c]) {
          const Piece& piece = pieces[static_cast<std::size_t>(p)];
          widths.push_back(piece.box.width());
          float count = 1;
          for (std::size_t g = 1; g < piece.glyphs.size(); ++g) {
            if (is_space(piece.glyphs[g]->code) && !is_space(piece.glyphs[g - 1]->code)) ++count;
          }
          words.push_back(count);
        }
      }
      if (widths.empty()) continue;
      roomy = median(words) <= 3 || median(widths) <= 0.6f * (open->left[c + 1] - open->left[c]);
    }
    // Cells with rules between them are a table from two rows on.
    bool ruled_apart = grid.cells.size() >= 2 && !upright.empty();
    if (ruled_apart) {
      float top = 1e9f, bottom = -1e9f;
      for (const auto& row : grid.cells) {
        for (const auto& cell : row) {
          for (int p : cell) {
            top = std::min(top, pieces[static_cast<std::size_t>(p)].box.y0);
            bottom = std::max(bottom, pieces[static_cast<std::size_t>(p)].box.y1);
          }
        }
      }
      for (std::size_t c = 0; c + 1 < n && ruled_apart; ++c) {
        ruled_apart = rule_between(upright, open->reach[c] - 1, open->left[c + 1] + 1, top, bottom);
      }
    }
    const bool enough = (grid.anchors >= 3 && roomy) || (grid.anchors >= 2 && ruled_apart);
    if (enough && grid.cells.size() >= 2) {
      bool first = true;
      for (const auto& row : grid.cells) {
        for (const auto& cell : row) {
          for (int p : cell) {
            grid.box = first ? pieces[p].box : unite(grid.box, pieces[p].box);
            first = false;
          }
        }
      }
      grids.push_back(std::move(grid));
    }
    open.reset();
  };
  auto start = [&](const TextRow& row) {
    open.emplace();
    for (int p : row.pieces) {
      const Box& b = pieces[p].box;
      open->left.push_back(b.x0);
      open->lefts.push_back({b.x0, b.x0});
      open->rights.push_back({b.x1, b.x1});
      open->centres.push_back({(b.x0 + b.x1) / 2, (b.x0 + b.x1) / 2});
      open->reach.push_back(b.x1);
      open->grid.column_x.push_back(b.x0);
    }
    const std::size_t n = row.pieces.size();
    open->grid.cells.emplace_back(n);
    for (std::size_t c = 0; c < n; ++c) open->grid.cells.back()[c].push_back(row.pieces[c]);
    open->grid.row_top.push_back(row.top);
    open->grid.anchors = 1;
    open->bottom = row.bottom;
    open->baseline = row.baseline;
    open->last_in_column = row.pieces;
    open->trusted_rows = 1;
  };
  // The column a piece stands in, -1 when it lines up with none or runs
  // into the next column.
  auto column_of = [&](const Open& o, const Piece& piece) {
    const std::size_t n = o.left.size();
    const float tolerance = std::max(3.0f, 0.3f * piece.size);
    for (std::size_t c = 0; c < n; ++c) {
      auto near = [&](const std::array<float, 2>& range, float v) {
        return v >= range[0] - tolerance && v <= range[1] + tolerance;
      };
      const bool lines_up = near(o.lefts[c], piece.box.x0) || near(o.rights[c], piece.box.x1) ||
                            near(o.centres[c], (piece.box.x0 + piece.box.x1) / 2);
      if (!lines_up) continue;
      if (c + 1 < n && piece.box.x1 > o.left[c + 1] - 0.4f * piece.size) return -1;
      if (c > 0 && piece.box.x0 < o.reach[c - 1] + 0.4f * piece.size) return -1;
      return static_cast<int>(c);
    }
    return -1;
  };
  // Whether `next` carries on the text of `last` in column c: the last line
  // ran so far right that next's first word would not have fitted after it.
  auto wraps = [&](const Open& o, std::size_t c, const Piece& last, const Piece& next) {
    const float limit = c + 1 < o.left.size() ? o.left[c + 1] - 0.5f * next.size : std::max(o.reach[c], text_right);
    return last.box.x1 + 0.3f * next.size + next.first_word_width() > limit + 0.5f;
  };

  // A piece that starts in one column and runs on at the left edge of a
  // later one, where a long cell left less than MuPDF's line gap before
  // the next: cut at that edge.
  auto cut_at_columns = [&](const Open& o, TextRow& row) {
    for (std::size_t k = 0; k < row.pieces.size(); ++k) {
      const Piece& piece = pieces[static_cast<std::size_t>(row.pieces[k])];
      const float tolerance = std::max(2.0f, 0.2f * piece.size);
      std::size_t cut = 0;
      bool gap = false;
      for (std::size_t g = 1; g < piece.glyphs.size() && cut == 0; ++g) {
        if (is_space(piece.glyphs[g]->code)) {
          gap = true;
          continue;
        }
        if (!gap) continue;
        gap = false;
        for (std::size_t c = 1; c < o.left.size(); ++c) {
          if (o.left[c] > piece.box.x0 + tolerance && std::abs(piece.glyphs[g]->box.x0 - o.left[c]) <= tolerance) {
            cut = g;
          }
        }
      }
      if (cut == 0) continue;
      std::vector<const Glyph*> head(piece.glyphs.begin(), piece.glyphs.begin() + static_cast<std::ptrdiff_t>(cut));
      std::vector<const Glyph*> tail(piece.glyphs.begin() + static_cast<std::ptrdiff_t>(cut), piece.glyphs.end());
      const bool horizontal = piece.horizontal;
      const int from = found.source[static_cast<std::size_t>(row.pieces[k])];
      Piece first = make_piece(std::move(head), horizontal);
      Piece second = make_piece(std::move(tail), horizontal);
      if (first.glyphs.empty() || second.glyphs.empty()) continue;
      pieces[static_cast<std::size_t>(row.pieces[k])] = std::move(first);
      pieces.push_back(std::move(second));
      found.source.push_back(from);
      found.joined.emplace_back();
      row.pieces.insert(row.pieces.begin() + static_cast<std::ptrdiff_t>(k + 1), static_cast<int>(pieces.size()) - 1);
    }
  };

  for (TextRow& row : rows) {
    if (open && row.top - open->bottom > 2.0f * row.size) close();
    if (open) cut_at_columns(*open, row);
    bool anchor = apart(row);
    if (!open) {
      if (anchor) start(row);
      continue;
    }
    std::vector<int> columns;
    bool fits = true;
    for (std::size_t k = 0; k < row.pieces.size(); ++k) {
      Piece& piece = pieces[static_cast<std::size_t>(row.pieces[k])];
      const int c = column_of(*open, piece);
      if (c < 0 && !columns.empty()) {
        // A wide space inside a cell's line, clear of the next column:
        // the cell's line goes on.
        const auto before = static_cast<std::size_t>(columns.back());
        Piece& last = pieces[static_cast<std::size_t>(row.pieces[k - 1])];
        const float limit = before + 1 < open->left.size() ? open->left[before + 1] - 0.4f * piece.size : 1e9f;
        if (piece.box.x0 > last.box.x1 && piece.box.x1 < limit && std::abs(piece.baseline - last.baseline) < 1) {
          pdf::Glyph space = *last.glyphs.back();
          space.code = U' ';
          space.box.x0 = last.box.x1;
          space.box.x1 = piece.box.x0;
          last.glyphs.push_back(&found.made_spaces.emplace_back(space));
          last.glyphs.insert(last.glyphs.end(), piece.glyphs.begin(), piece.glyphs.end());
          last.box = unite(last.box, piece.box);
          auto& into = found.joined[static_cast<std::size_t>(row.pieces[k - 1])];
          into.push_back(found.source[static_cast<std::size_t>(row.pieces[k])]);
          const auto& carried_over = found.joined[static_cast<std::size_t>(row.pieces[k])];
          into.insert(into.end(), carried_over.begin(), carried_over.end());
          row.pieces.erase(row.pieces.begin() + static_cast<std::ptrdiff_t>(k));
          --k;
          continue;
        }
      }
      if (c < 0 || (!columns.empty() && c <= columns.back())) {
        fits = false;
        break;
      }
      columns.push_back(c);
    }
    anchor = apart(row);
    if (!fits) {
      close();
      if (anchor) start(row);
      continue;
    }
    // Whether the first column's text carries on the line above it there.
    bool first_carried = false;
    if (columns[0] == 0) {
      const int last = open->last_in_column[0];
      first_carried = last >= 0 && wraps(*open, 0, pieces[static_cast<std::size_t>(last)],
                                         pieces[static_cast<std::size_t>(row.pieces[0])]);
    }
    // A row begins with text in its first column: text there that starts
    // afresh, or text in every column, begins a new one whatever the others
    // do. The lines that run on in a row are those of its longer cells.
    // Lines that carry on a cell follow at the text's line pitch.
    const bool next_line = row.baseline - open->baseline <= 1.5f * row.size;
    const bool new_row =
        !next_line || (columns[0] == 0 && (!first_carried || columns.size() == open->left.size()));
    PieceGrid& grid = open->grid;
    if (new_row) {
      grid.cells.emplace_back(open->left.size());
      grid.row_top.push_back(row.top);
      open->last_in_column.assign(open->left.size(), -1);
      if (anchor) ++grid.anchors;
    }
    for (std::size_t k = 0; k < columns.size(); ++k) {
      const auto c = static_cast<std::size_t>(columns[k]);
      const int p = row.pieces[k];
      grid.cells.back()[c].push_back(p);
      open->last_in_column[c] = p;
      // The edges it lines up by widen the column's: the next row may drift on.
      const Box& b = pieces[static_cast<std::size_t>(p)].box;
      const float tolerance = std::max(3.0f, 0.3f * pieces[static_cast<std::size_t>(p)].size);
      auto widen = [&](std::array<float, 2>& range, float v) {
        if (v >= range[0] - tolerance && v <= range[1] + tolerance) {
          range[0] = std::min(range[0], v);
          range[1] = std::max(range[1], v);
        }
      };
      widen(open->lefts[c], b.x0);
      widen(open->rights[c], b.x1);
      widen(open->centres[c], (b.x0 + b.x1) / 2);
      open->reach[c] = std::max(open->reach[c], pieces[p].box.x1);
      grid.column_x[c] = std::min(grid.column_x[c], pieces[p].box.x0);
    }
    if (new_row && anchor) open->trusted_rows = grid.cells.size();
    open->bottom = row.bottom;
    open->baseline = row.baseline;
  }
  close();
  return found;
}

// Whether two lines running one after the other hold pieces that stand
// apart from the piece before them and start at the same place, in the
// order MuPDF found them: a hint that the page holds a table, worth reading
// its drawn lines for. Justified text that MuPDF breaks at wide spaces
// breaks at a different place on each line.
bool cells_under_cells(const std::vector<Piece>& pieces) {
  std::vector<float> before, here;  // where the pieces after a gap start, on the line before and on this one
  float baseline = -1e9f;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece& b = pieces[i];
    if (!b.horizontal) continue;
    if (std::abs(b.baseline - baseline) > 1) {
      before = std::move(here);
      here.clear();
      baseline = b.baseline;
      continue;
    }
    const Piece& a = pieces[i - 1];
    if (b.box.x0 - a.box.x1 < 0.5f * std::max(a.size, b.size)) continue;
    for (float x : before) {
      if (std::abs(x - b.box.x0) <= 3) return true;
    }
    here.push_back(b.box.x0);
  }
  return false;
}

// Cuts each piece an upright rule runs through at the rule: MuPDF runs the
// text of ruled cells that stand close into one line.
void cut_at_rules(std::vector<Piece>& pieces, std::vector<bool>& after_picture, const std::vector<Box>& upright) {
  std::vector<Piece> out;
  std::vector<bool> out_after;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Piece piece = std::move(pieces[i]);
    bool after = after_picture[i];
    while (piece.horizontal) {
      const float middle = (piece.box.y0 + piece.box.y1) / 2;
      // The leftmost rule through the piece first; the rest then cut what is left.
      float at = 1e9f;
      for (const Box& r : upright) {
        const float x = (r.x0 + r.x1) / 2;
        if (x > piece.box.x0 + 1 && x < piece.box.x1 - 1 && r.y0 <= middle && r.y1 >= middle) at = std::min(at, x);
      }
      if (at == 1e9f) break;
      std::size_t cut = 0;
      for (std::size_t g = 1; g < piece.glyphs.size() && cut == 0; ++g) {
        if (!is_space(piece.glyphs[g]->code) && piece.glyphs[g]->box.x0 >= at - 0.5f) cut = g;
      }
      if (cut == 0) break;
      Piece head = make_piece({piece.glyphs.begin(), piece.glyphs.begin() + static_cast<std::ptrdiff_t>(cut)}, true);
      Piece tail = make_piece({piece.glyphs.begin() + static_cast<std::ptrdiff_t>(cut), piece.glyphs.end()}, true);
      if (head.glyphs.empty() || tail.glyphs.empty()) break;
      out.push_back(std::move(head));
      out_after.push_back(after);
      after = false;
      piece = std::move(tail);
    }
    out.push_back(std::move(piece));
    out_after.push_back(after);
  }
  pieces = std::move(out);
  after_picture = std::move(out_after);
}

// Something placed on the page: a paragraph, a picture or a table.
struct Unit {
  enum class Kind { Para, Picture, Table } kind;
  int index;
  Box box;
  float column_left = 0;
  float column_right = 0;
};

// Top to bottom by whole points, then left to right: a key comparison, so
// a strict ordering even for boxes a fraction of a point apart.
bool top_then_left(const Unit* a, const Unit* b) {
  const long ya = std::lround(a->box.y0), yb = std::lround(b->box.y0);
  if (ya != yb) return ya < yb;
  return a->box.x0 < b->box.x0;
}

struct Gap {
  float at = 0;  // middle of the gap
  float width = -1;
};

Gap widest_gap(const std::vector<const Unit*>& units, bool along_x, float minimum) {
  std::vector<std::pair<float, float>> spans;
  for (const Unit* u : units) {
    spans.push_back(along_x ? std::pair{u->box.x0, u->box.x1} : std::pair{u->box.y0, u->box.y1});
  }
  std::sort(spans.begin(), spans.end());
  Gap best;
  float reach = spans.front().second;
  for (std::size_t i = 1; i < spans.size(); ++i) {
    const float width = spans[i].first - reach;
    if (width > minimum && width > best.width) best = {(spans[i].first + reach) / 2, width};
    reach = std::max(reach, spans[i].second);
  }
  return best;
}

// Reading order by recursive cuts: at each step the widest white gap, either
// a gutter between columns or a space between bands, splits the units; a
// gutter must be at least `gutter` wide. Units that no gap separates read
// top to bottom, then left to right.
void read_in_order(std::vector<const Unit*> units, float left, float right, float gutter, std::vector<const Unit*>& out,
                   std::vector<std::pair<float, float>>& columns) {
  // Past this many pieces on one page (scattered glyphs, a drawing's labels)
  // the cuts cost more than they tell: plain top-to-bottom order instead.
  constexpr std::size_t kMaxCutUnits = 4000;
  if (units.size() <= 1 || units.size() > kMaxCutUnits) {
    std::sort(units.begin(), units.end(), top_then_left);
    for (const Unit* u : units) {
      out.push_back(u);
      columns.emplace_back(left, right);
    }
    return;
  }
  Gap across = widest_gap(units, true, gutter);
  if (across.width >= 0) {
    // Columns are tall: lines that merely stand side by side (a running
    // head beside a heading) read top to bottom instead.
    float top[2] = {1e9f, 1e9f}, bottom[2] = {-1e9f, -1e9f};
    for (const Unit* u : units) {
      const int side = (u->box.x0 + u->box.x1) / 2 < across.at ? 0 : 1;
      top[side] = std::min(top[side], u->box.y0);
      bottom[side] = std::max(bottom[side], u->box.y1);
    }
    if (std::max(bottom[0] - top[0], bottom[1] - top[1]) < 3 * gutter) across.width = -1;
  }
  const Gap down = widest_gap(units, false, 0.1f);
  if (across.width < 0 && down.width < 0) {
    std::sort(units.begin(), units.end(), top_then_left);
    for (const Unit* u : units) {
      out.push_back(u);
      columns.emplace_back(left, right);
    }
    return;
  }
  const bool vertical = across.width >= down.width;
  std::vector<const Unit*> first, second;
  for (const Unit* u : units) {
    const float middle = vertical ? (u->box.x0 + u->box.x1) / 2 : (u->box.y0 + u->box.y1) / 2;
    (middle < (vertical ? across.at : down.at) ? first : second).push_back(u);
  }
  if (vertical) {
    auto extent = [](const std::vector<const Unit*>& group, float& l, float& r) {
      l = 1e9f;
      r = -1e9f;
      for (const Unit* u : group) {
        l = std::min(l, u->box.x0);
        r = std::max(r, u->box.x1);
      }
    };
    float l1, r1, l2, r2;
    extent(first, l1, r1);
    extent(second, l2, r2);
    read_in_order(std::move(first), l1, r1, gutter, out, columns);
    read_in_order(std::move(second), l2, r2, gutter, out, columns);
  } else {
    read_in_order(std::move(first), left, right, gutter, out, columns);
    read_in_order(std::move(second), left, right, gutter, out, columns);
  }
}

std::string family_key(const pdf::FontFace& face) { return font_family(face.name); }

bool name_says(const std::string& name, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (name.find(w) != std::string::npos) return true;
  }
  return false;
}

bool starts_with_any(const std::string& name, std::initializer_list<const char*> prefixes) {
  for (const char* p : prefixes) {
    if (name.rfind(p, 0) == 0) return true;
  }
  return false;
}

// The standard PDF fonts, their free clones and TeX's fonts go by the names
// office programs have (and map to metric-compatible fonts where those are
// missing); any other family keeps its name.
std::string office_family(const std::string& family, const pdf::FontFace& face, FontKind& kind) {
  std::string key;
  for (char c : family) {
    if (c != ' ') key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (starts_with_any(key, {"courier", "nimbusmon", "cmtt", "sftt", "lmmono", "cmvtt"}) ||
      (face.monospaced && starts_with_any(key, {"cm", "lm", "sf"}))) {
    kind = FontKind::Mono;
    return "Courier New";
  }
  if (starts_with_any(key, {"helvetica", "nimbussan", "arial", "cmss", "sfss", "lmsans"})) {
    kind = FontKind::Sans;
    return key.rfind("arial", 0) == 0 ? family : "Arial";
  }
  if (starts_with_any(key, {"times", "nimbusrom", "cmr", "cmbx", "cmti", "cmsl", "cmb", "cmmi", "cmcsc", "sfrm", "sfbx",
                            "sfti", "sfsl", "lmroman"})) {
    kind = FontKind::Serif;
    return key.rfind("timesnewroman", 0) == 0 ? family : "Times New Roman";
  }
  kind = face.monospaced ? FontKind::Mono : face.serif ? FontKind::Serif : FontKind::Sans;
  return family;
}

Run style_of(const Glyph& g, const pdf::PageText& page) {
  const pdf::FontFace& face = page.fonts.at(static_cast<std::size_t>(g.font));
  Run run;
  const std::string family = family_key(face);
  run.font = office_family(family, face, run.kind);
  run.size = std::round(g.size * 2) / 2;
  // TeX names its bold and slanted faces by letters: CMBX12, CMTI10.
  const bool tex = starts_with_any(family, {"CM", "SF"});
  run.bold = face.bold || name_says(face.name, {"Bold", "bold", "Black", "Heavy", "Semibold", "Demi"}) ||
             (tex && starts_with_any(family, {"CMBX", "CMB", "SFBX"}));
  run.italic = face.italic || name_says(face.name, {"Italic", "italic", "Oblique", "oblique"}) ||
               (tex && starts_with_any(family, {"CMTI", "CMSL", "CMBXTI", "CMBXSL", "SFTI", "SFSL"}));
  run.rgb = g.rgb;
  return run;
}

bool same_style(const Run& a, const Run& b) {
  return a.font == b.font && a.size == b.size && a.bold == b.bold && a.italic == b.italic && a.rgb == b.rgb &&
         a.kind == b.kind && a.position == b.position;
}

Paragraph build_paragraph(const Para& para, const pdf::PageText& page, float column_left, float column_right,
                          float body_size) {
  Paragraph out;
  for (std::size_t l = 0; l < para.lines.size(); ++l) {
    if (l > 0 && !out.runs.empty()) {
      const std::string& t = out.runs.back().text;
      if (!t.empty() && t.back() != ' ' && t.back() != '-') out.runs.back().text += ' ';
    }
    for (const Glyph* g : para.lines[l].glyphs) {
      if (g->code < 0x20 && g->code != U'\t') continue;
      if (is_space(g->code) && !out.runs.empty()) {
        if (out.runs.back().text.empty() || out.runs.back().text.back() != ' ') out.runs.back().text += ' ';
        continue;
      }
      Run style = style_of(*g, page);
      // Small glyphs off the line's baseline: a raised or lowered run, set
      // in the line's size as word processors shrink such runs themselves.
      const Piece& line = para.lines[l];
      if (g->size < 0.8f * line.size) {
        if (g->baseline < line.baseline - 0.15f * line.size) style.position = 1;
        if (g->baseline > line.baseline + 0.1f * line.size) style.position = -1;
        if (style.position != 0) style.size = std::round(line.size * 2) / 2;
      }
      if (out.runs.empty() || !same_style(out.runs.back(), style)) out.runs.push_back(std::move(style));
      unicode::append(out.runs.back().text, g->code);
    }
  }
  while (!out.runs.empty()) {
    std::string& t = out.runs.back().text;
    while (!t.empty() && t.back() == ' ') t.pop_back();
    if (!t.empty()) break;
    out.runs.pop_back();
  }

  const float size = para.size();
  const float body_left = para.body_left();
  out.indent_left = std::max(0.0f, body_left - column_left);
  out.first_line = para.lines.size() >= 2 ? para.lines[0].box.x0 - body_left : 0;
  out.line_pitch = para.pitch();
  // Glyph side bearings move a line's box by a point or two: that is no indent.
  const float slack = std::max(3.0f, 0.25f * size);
  if (out.indent_left < slack) out.indent_left = 0;
  if (std::abs(out.first_line) < slack) out.first_line = 0;

  // Alignment from the line edges.
  bool lefts_equal = true, rights_equal = true, centres_equal = true;
  for (std::size_t l = 1; l < para.lines.size(); ++l) {
    const Box& a = para.lines[l - 1].box;
    const Box& b = para.lines[l].box;
    if (l >= 2 && std::abs(a.x0 - b.x0) > 1.5f) lefts_equal = false;
    if (l + 1 < para.lines.size() && std::abs(a.x1 - b.x1) > 1.5f) rights_equal = false;
    if (std::abs((a.x0 + a.x1) / 2 - (b.x0 + b.x1) / 2) > 2.0f) centres_equal = false;
  }
  const Box& box = para.box;
  const float width = column_right - column_left;
  if (para.lines.size() >= 2) {
    const bool last_also_right = std::abs(para.lines.back().box.x1 - para.lines[0].box.x1) < 1.5f;
    if (centres_equal && !lefts_equal) {
      out.align = Align::Center;
    } else if (rights_equal && !lefts_equal && last_also_right) {
      out.align = Align::Right;
    } else if (rights_equal && para.lines.size() >= 3 && para.lines[0].box.x1 > column_right - 2) {
      out.align = Align::Justify;
    } else if (rights_equal && para.lines.size() == 2 && para.lines.back().box.x1 < para.lines[0].box.x1 - 2 &&
               para.lines[0].box.x1 > column_right - 2) {
      out.align = Align::Justify;
    }
  } else if (width > 0 && box.x0 > column_left + 0.1f * width) {
    const float centre = (box.x0 + box.x1) / 2;
    if (std::abs(centre - (column_left + column_right) / 2) < 3.0f) {
      out.align = Align::Center;
    } else if (std::abs(box.x1 - column_right) < 2.0f) {
      out.align = Align::Right;
    }
  }
  if (out.align == Align::Center || out.align == Align::Right) {
    out.indent_left = 0;
    out.first_line = 0;
  }

  bool all_bold = !out.runs.empty();
  for (const Run& r : out.runs) all_bold = all_bold && r.bold;
  if (para.lines.size() <= 3 && body_size > 0) {
    if (size >= 1.45f * body_size) {
      out.heading = 1;
    } else if (size >= 1.25f * body_size || (size >= 1.1f * body_size && all_bold)) {
      out.heading = 2;
    }
  }
  return out;
}

// A paragraph cut by a column break: the column's last line runs nearly to
// the column's edge without ending a sentence, and the next column starts at
// its left edge, higher up, in the same size and face.
bool runs_on_in_next_column(const Para& first, std::pair<float, float> first_column, const Para& next,
                            std::pair<float, float> next_column) {
  const Piece& last = first.lines.back();
  if (next_column.first <= first_column.second || next.box.y0 >= last.box.y0) return false;
  const Piece& head = next.lines.front();
  const float size = last.size;
  if (std::abs(head.size - size) > 0.1f * size) return false;
  // Lenient about where the line ended (widow control moves lines on early,
  // and the column's edge is only known from its longest line); strict
  // about the sentence and the face going on.
  if (head.first_word_width() + 2.0f * size < first_column.second - last.box.x1) return false;
  if (head.glyphs.front()->font != last.glyphs.back()->font) return false;
  if (std::abs(head.box.x0 - next_column.first) > 0.25f * size) return false;
  const char32_t end = last.glyphs.back()->code;
  return end != U'.' && end != U'!' && end != U'?' && end != U':';
}

void join_paragraph(Paragraph& into, Paragraph&& rest) {
  if (!into.runs.empty() && !into.runs.back().text.empty() && into.runs.back().text.back() != '-') {
    into.runs.back().text += ' ';
  }
  for (Run& run : rest.runs) {
    if (!into.runs.empty() && same_style(into.runs.back(), run)) {
      into.runs.back().text += run.text;
    } else {
      into.runs.push_back(std::move(run));
    }
  }
}

}  // namespace

std::string font_family(const std::string& pdf_font_name) {
  std::string name = pdf_font_name;
  const auto plus = name.find('+');
  if (plus == 6) name.erase(0, 7);  // subset prefix "ABCDEF+"
  const auto style = name.find_first_of("-,");
  if (style != std::string::npos) name.erase(style);
  for (const char* suffix : {"PSMT", "MT", "PS"}) {
    const std::string s = suffix;
    if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
      name.erase(name.size() - s.size());
      break;
    }
  }
  for (const char* style_word : {"BoldItalic", "BoldOblique", "Bold", "Italic", "Oblique", "Regular"}) {
    const std::string s = style_word;
    if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
      name.erase(name.size() - s.size());
      break;
    }
  }
  // CamelCase words become separate words, as font families are named.
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i > 0 && std::isupper(static_cast<unsigned char>(c)) && std::islower(static_cast<unsigned char>(name[i - 1])) &&
        (i < 2 || name.compare(i - 2, 4, "jaVu") != 0)) {
      out += ' ';
    }
    out += c;
  }
  return out.empty() ? std::string("Liberation Serif") : out;
}

float most_common_size(const std::vector<const pdf::PageText*>& pages) {
  std::map<float, std::size_t> count;
  for (const auto* page : pages) {
    for (const auto& block : page->blocks) {
      for (const auto& line : block.lines) {
        for (const auto& g : line.glyphs) {
          if (!is_space(g.code)) ++count[std::round(g.size * 2) / 2];
        }
      }
    }
  }
  if (count.empty()) return 11;
  return std::max_element(count.begin(), count.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
}

// Whether drawn lines run along the table: at least two across (nearly) its
// whole width within its height, a row's height of slack either side.
bool ruled(const TableGrid& grid, const std::vector<pdf::Box>& rules) {
  const float slack = grid.row_top.size() >= 2 ? grid.row_top[1] - grid.row_top[0] : 12;
  int across = 0;
  for (const pdf::Box& r : rules) {
    if (r.height() > 2.5f) continue;
    const float y = (r.y0 + r.y1) / 2;
    if (y < grid.box.y0 - slack || y > grid.box.y1 + slack) continue;
    const float overlap = std::min(r.x1, grid.box.x1) - std::max(r.x0, grid.box.x0);
    if (overlap >= 0.8f * grid.box.width()) ++across;
  }
  return across >= 2;
}

Section lay_out_page(const pdf::PageText& page, float body_size, const std::function<std::vector<pdf::Box>()>& rules) {
  Section section;
  section.width = page.width;
  section.height = page.height;

  // The pieces of the lines in the order MuPDF found them; a picture
  // between two pieces keeps them in paragraphs of their own.
  std::vector<pdf::TextBlock const*> pictures;
  std::vector<Piece> pieces;
  std::vector<bool> after_picture;
  bool picture_seen = false;
  float text_right = 0;
  for (const auto& block : page.blocks) {
    if (block.kind == pdf::TextBlock::Kind::Picture) {
      if (block.box.width() >= 2 && block.box.height() >= 2 && !block.picture.data.empty()) pictures.push_back(&block);
      picture_seen = true;
      continue;
    }
    for (const auto& line : block.lines) {
      for (Piece& piece : split_line(line)) {
        text_right = std::max(text_right, piece.box.x1);
        pieces.push_back(std::move(piece));
        after_picture.push_back(picture_seen);
        picture_seen = false;
      }
    }
  }

  // Drawn lines are read once a page, and only when the page may hold a
  // table: pieces side by side that line up.
  std::optional<std::vector<pdf::Box>> drawn;
  auto page_rules_once = [&]() -> const std::vector<pdf::Box>& {
    if (!drawn) drawn = rules ? rules() : std::vector<pdf::Box>{};
    return *drawn;
  };
  std::vector<Box> upright;
  if (rules && cells_under_cells(pieces)) {
    for (const Box& r : page_rules_once()) {
      if (r.width() <= 2.5f && r.height() >= 6) upright.push_back(r);
    }
    if (!upright.empty()) cut_at_rules(pieces, after_picture, upright);
  }

  // Tables whose cells line up take their pieces before paragraphs form.
  PieceGrids lined_up = find_piece_grids(pieces, text_right, upright);
  std::vector<int> grid_of(pieces.size(), -1);
  for (std::size_t t = 0; t < lined_up.grids.size(); ++t) {
    for (const auto& row : lined_up.grids[t].cells) {
      for (const auto& cell : row) {
        for (int p : cell) {
          const auto at = static_cast<std::size_t>(p);
          grid_of[static_cast<std::size_t>(lined_up.source[at])] = static_cast<int>(t);
          for (int j : lined_up.joined[at]) grid_of[static_cast<std::size_t>(j)] = static_cast<int>(t);
        }
      }
    }
  }

  // Lines into paragraphs, in the order MuPDF found them.
  std::vector<Para> paras;
  std::deque<pdf::Glyph> made_spaces;  // spaces put between rejoined pieces; addresses stay put
  bool open = false;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (after_picture[i]) open = false;
    if (grid_of[i] >= 0) {
      open = false;
      continue;
    }
    Piece& piece = pieces[i];
    if (open && joins_on_the_right(paras.back().lines.back(), piece)) {
      // MuPDF began a new line where justified text left a wide space:
      // one line again, with a space between.
      Piece& same = paras.back().lines.back();
      pdf::Glyph space = *same.glyphs.back();
      space.code = U' ';
      space.box.x0 = same.box.x1;
      space.box.x1 = piece.box.x0;
      same.glyphs.push_back(&made_spaces.emplace_back(space));
      same.glyphs.insert(same.glyphs.end(), piece.glyphs.begin(), piece.glyphs.end());
      same.box = unite(same.box, piece.box);
      paras.back().box = unite(paras.back().box, piece.box);
      continue;
    }
    if (open && continues(paras.back(), piece)) {
      paras.back().box = unite(paras.back().box, piece.box);
      paras.back().lines.push_back(std::move(piece));
    } else {
      Para para;
      para.box = piece.box;
      para.lines.push_back(std::move(piece));
      paras.push_back(std::move(para));
      open = true;
    }
  }

  std::vector<int> table_of;
  std::vector<TableGrid> tables = find_tables(paras, table_of);
  // The lined-up tables' cells: their lines become paragraphs of their own,
  // after the flowing ones.
  for (const PieceGrid& grid : lined_up.grids) {
    TableGrid table;
    table.column_x = grid.column_x;
    table.row_top = grid.row_top;
    table.box = grid.box;
    const int index = static_cast<int>(tables.size());
    for (const auto& row : grid.cells) {
      std::vector<std::vector<int>> out_row(row.size());
      for (std::size_t c = 0; c < row.size(); ++c) {
        for (int p : row[c]) {
          Piece& piece = lined_up.pieces[static_cast<std::size_t>(p)];
          if (!out_row[c].empty() && continues(paras.back(), piece)) {
            paras.back().box = unite(paras.back().box, piece.box);
            paras.back().lines.push_back(std::move(piece));
            continue;
          }
          Para para;
          para.box = piece.box;
          para.lines.push_back(std::move(piece));
          paras.push_back(std::move(para));
          out_row[c].push_back(static_cast<int>(paras.size()) - 1);
          table_of.push_back(index);
        }
      }
      table.cells.push_back(std::move(out_row));
    }
    tables.push_back(std::move(table));
  }
  std::vector<pdf::Box> page_rules;
  if (!tables.empty() && rules) page_rules = page_rules_once();

  std::vector<Unit> units;
  for (std::size_t p = 0; p < paras.size(); ++p) {
    if (table_of[p] < 0) units.push_back({Unit::Kind::Para, static_cast<int>(p), paras[p].box});
  }
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    units.push_back({Unit::Kind::Picture, static_cast<int>(i), pictures[i]->box});
  }
  for (std::size_t t = 0; t < tables.size(); ++t)
    units.push_back({Unit::Kind::Table, static_cast<int>(t), tables[t].box});

  if (units.empty()) {
    section.elements.push_back(Paragraph{});
    return section;
  }

  Box content = units.front().box;
  for (const Unit& u : units) content = unite(content, u.box);
  section.margin_left = std::clamp(content.x0, 0.0f, page.width / 3);
  section.margin_right = std::clamp(page.width - content.x1, 0.0f, page.width / 3);
  section.margin_top = std::clamp(content.y0, 0.0f, page.height / 3);
  // Text set in another program's fonts can run a little longer: a small
  // bottom margin keeps a page's text on its page.
  section.margin_bottom = std::clamp(page.height - content.y1, 0.0f, 36.0f);
  const float text_width = page.width - section.margin_left - section.margin_right;

  std::vector<const Unit*> pointers;
  for (const Unit& u : units) pointers.push_back(&u);
  std::vector<const Unit*> ordered;
  std::vector<std::pair<float, float>> columns;
  read_in_order(pointers, content.x0, content.x1, std::max(8.0f, body_size), ordered, columns);

  float previous_bottom = section.margin_top;
  Box previous = content;  // the unit before; the whole content at first
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    const Unit& u = *ordered[i];
    const auto [left, right] = columns[i];
    float space = 0;
    // Space counts from the unit above it in the same column; after a jump
    // to the next column there is none.
    const bool below = u.box.x0 < previous.x1 && u.box.x1 > previous.x0;
    if (below && u.box.y0 > previous_bottom) space = u.box.y0 - previous_bottom;
    // Wide white space (before a footer, around a figure) is narrowed: text
    // set again in other fonts runs a little longer, and a page's last line
    // pushed over by the full gap would sit alone on a page of its own.
    const float kept = 2 * body_size;
    if (space > kept) space = kept + (space - kept) * 0.6f;
    if (i == 0) space = std::max(0.0f, u.box.y0 - section.margin_top);
    previous_bottom = u.box.y1;
    previous = u.box;
    switch (u.kind) {
      case Unit::Kind::Para: {
        Paragraph p = build_paragraph(paras[u.index], page, left, right, body_size);
        p.space_before = space;
        if (p.runs.empty()) break;
        const Unit* before = i > 0 ? ordered[i - 1] : nullptr;
        if (before != nullptr && before->kind == Unit::Kind::Para && !section.elements.empty() &&
            std::holds_alternative<Paragraph>(section.elements.back()) &&
            runs_on_in_next_column(paras[before->index], columns[i - 1], paras[u.index], columns[i])) {
          join_paragraph(std::get<Paragraph>(section.elements.back()), std::move(p));
        } else {
          section.elements.push_back(std::move(p));
        }
        break;
      }
      case Unit::Kind::Picture: {
        const pdf::TextBlock& block = *pictures[u.index];
        Picture pic;
        pic.data = block.picture.data;
        pic.extension = block.picture.extension;
        pic.width = block.box.width();
        pic.height = block.box.height();
        if (pic.width > text_width && text_width > 0) {
          pic.height *= text_width / pic.width;
          pic.width = text_width;
        }
        pic.indent_left = std::clamp(block.box.x0 - left, 0.0f, std::max(0.0f, text_width - pic.width));
        pic.space_before = space;
        section.elements.push_back(std::move(pic));
        break;
      }
      case Unit::Kind::Table: {
        const TableGrid& grid = tables[u.index];
        Table table;
        // Text of neighbouring cells may stand close: the room between them
        // in the PDF already holds the original padding, so ours is small.
        const float padding = table.cell_margin;
        table.space_before = space;
        table.borders = ruled(grid, page_rules);
        table.indent_left = std::max(0.0f, grid.column_x[0] - padding - left);
        for (std::size_t c = 0; c + 1 < grid.column_x.size(); ++c) {
          table.column_widths.push_back(std::max(18.0f, grid.column_x[c + 1] - grid.column_x[c]));
        }
        // The last column ends at its widest text, which other fonts may not
        // quite fit: it gets some room, and at least the others' mean width.
        float mean = 0;
        for (float w : table.column_widths) mean += w / static_cast<float>(table.column_widths.size());
        table.column_widths.push_back(
            std::max({18.0f, grid.box.x1 + padding * 2 + body_size - grid.column_x.back(), mean}));
        for (const auto& row : grid.cells) {
          std::vector<TableCell> out_row;
          for (std::size_t c = 0; c < row.size(); ++c) {
            TableCell cell;
            const float cell_left = grid.column_x[c];
            const float cell_right = cell_left + table.column_widths[c] - padding * 2;
            for (int p : row[c]) {
              Paragraph para = build_paragraph(paras[p], page, cell_left, cell_right, body_size);
              para.heading = 0;
              if (!para.runs.empty()) cell.paragraphs.push_back(std::move(para));
            }
            out_row.push_back(std::move(cell));
          }
          table.rows.push_back(std::move(out_row));
        }
        section.elements.push_back(std::move(table));
        break;
      }
    }
  }
  if (section.elements.empty()) section.elements.push_back(Paragraph{});
  return section;
}

}  // namespace bexlo::pdf_to_docx
