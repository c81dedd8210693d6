#pragma once
// Rebuilds paragraphs, tables and pictures from the structured text of one
// PDF page, in reading order.
#include <functional>

#include "pdf/stext.h"
#include "pdf_to_docx/model.h"

namespace bexlo::pdf_to_docx {

// `body_size` is the most common text size of the whole document: text
// clearly larger than it, in short paragraphs, becomes a heading. `rules`
// gives the page's drawn lines, asked for only when the page holds a table:
// a table drawn with rules gets borders.
Section lay_out_page(const pdf::PageText& page, float body_size,
                     const std::function<std::vector<pdf::Box>()>& rules = {});

// The most common glyph size over the pages given (11 when there is no text).
float most_common_size(const std::vector<const pdf::PageText*>& pages);

// The family name a font's PDF name stands for: "ABCDEF+LiberationSerif-Bold"
// is "Liberation Serif", "TimesNewRomanPS-ItalicMT" is "Times New Roman".
std::string font_family(const std::string& pdf_font_name);

}  // namespace bexlo::pdf_to_docx
