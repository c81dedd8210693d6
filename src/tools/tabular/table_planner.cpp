/*
 * Turns a plain-language request into a checked TableSpec in two or three exchanges with the
 * model. request_table_spec sets the order: a plan, a repair if that plan raised SpecError, then
 * an audit whose answer is what the caller receives. Every answer takes the same path, from
 * completion_text through extract_json_object to normalize_table_spec, so model text becomes a
 * TableSpec only after passing the checks. The model is sent no earlier turns, which is why the
 * repair and audit texts repeat the original request.
 */
#include "tools/tabular/table_planner.h"

#include "core/log.h"

namespace bexlo::tools::tabular {

const std::string& table_planner_instruction() {
  // Some of these rules have a counterpart in code and must change together with it: the operator
  // names are those operator_of knows, and the sheet name's length and forbidden characters are
  // those safe_sheet_name enforces.
  static const std::string instruction = R"(You convert a natural-language request into one Excel table specification.
Return exactly one JSON object and nothing else: no prose, no explanation, no Markdown.

The object has this shape (the values are only an example):
{
  "sheet_name": "Sales",
  "title": "Quarterly sales",
  "headers": ["Product", "Revenue"],
  "rows": [["Apples", 1200], ["Pears", 850]],
  "styles": {
    "header_fill": "4F46E5",
    "header_font_color": "FFFFFF",
    "header_bold": true,
    "banded_rows": true,
    "freeze_header": true,
    "auto_filter": true,
    "column_widths": {"Product": 24, "Revenue": 14},
    "number_formats": {"Revenue": "#,##0.00"},
    "highlight_rules": [
      {"column": "Product", "operator": "duplicate", "fill_color": "FECACA", "font_color": "991B1B"},
      {"column": "Revenue", "operator": "greater_than", "value": 1000, "fill_color": "DCFCE7", "font_color": "166534"}
    ]
  }
}

Rules:
1. Data fidelity comes first. Copy every header, row and cell the user supplies exactly once and in the user's order. Never rename, translate, merge, reorder, omit or invent headers, rows or cells.
2. Duplicate rows stay separate rows. A request to highlight duplicates never means removing them.
3. Every row has exactly as many cells as there are headers; use null for a missing cell.
4. An empty template has no rows ("rows": []). When the user asks for example data or a number of rows, produce exactly that.
5. Formulas are strings that begin with "=" and are not computed.
6. Formatting belongs only in "styles", never in the cell values.
7. Highlight operators are only: duplicate, equals, contains, greater_than, less_than.
8. Colours are six hexadecimal digits without "#", for example 4F46E5.
9. The sheet name has at most 31 characters and none of \ / * ? : [ ].)";
  return instruction;
}

ml::Sampling planner_sampling() {
  ml::Sampling sampling;
  sampling.max_tokens = 3072;
  sampling.temperature = 0.05;
  sampling.repeat_penalty = 1.1;
  return sampling;
}

std::string completion_text(ml::TextModel& model, const std::string& user_text) {
  const std::string& system = table_planner_instruction();
  // Only ml::Unsupported leads on to the raw prompt below; any other exception from the chat call
  // reaches the caller.
  try {
    return model.chat({{"system", system}, {"user", user_text}}, planner_sampling(), true).text;
  } catch (const ml::Unsupported& unsupported) {
    log::info("The model offers no JSON chat completion ({}); using a raw ChatML prompt", unsupported.what());
  }
  ml::Sampling sampling = planner_sampling();
  // In the raw form the turn marks are plain text to the model, so the stop strings end the answer
  // where its turn ends instead of letting it write further turns.
  sampling.stop = {"<|im_end|>", "<|im_start|>"};
  return model.complete(ml::chatml_prompt(system, user_text), sampling).text;
}

std::string repair_request(const std::string& request, const std::string& failure) {
  return "Original user request:\n" + request + "\n\nYour previous JSON was invalid because: " + failure +
         "\n\nReturn the complete corrected JSON object only. Preserve every supplied header, row and cell value "
         "exactly.";
}

// The plan is dumped after normalisation, so the model audits padded rows and the cleaned sheet
// name, not its own earlier wording.
std::string audit_request(const std::string& request, const TableSpec& spec) {
  return "Original user request:\n" + request + "\n\nProposed JSON:\n" + spec.to_json().dump(2) +
         "\n\nAudit the proposed JSON for data fidelity against the request and return the complete corrected JSON "
         "object only. Every supplied header, row, cell and duplicate occurrence must appear exactly once and in the "
         "order of the request. Highlighting duplicates never authorises deleting them. Do not change a correct value "
         "merely to rephrase it.";
}

TableSpec request_table_spec(ml::TextModel& model, const std::string& request,
                             const std::function<void(const std::string&)>& on_step) {
  auto step = [&](const char* name) {
    // An empty std::function throws when called, and the default argument is an empty one.
    if (on_step) on_step(name);
  };
  TableSpec spec;
  step(kStepPlanning);
  try {
    spec = normalize_table_spec(extract_json_object(completion_text(model, request)));
  } catch (const SpecError& failure) {
    log::info("The first table plan was unusable ({}); asking once for a repair", failure.what());
    step(kStepRepairing);
    // A SpecError raised here leaves the function, since a handler does not catch its own
    // exceptions: there is no second repair, and no audit follows.
    spec = normalize_table_spec(extract_json_object(completion_text(model, repair_request(request, failure.what()))));
  }
  // Well-formed JSON from a small model can still have dropped a repeated
  // row, so every plan is checked once more against the request.
  step(kStepAuditing);
  return normalize_table_spec(extract_json_object(completion_text(model, audit_request(request, spec))));
}

}  // namespace bexlo::tools::tabular
