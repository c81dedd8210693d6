#pragma once
// The table generator's exchange with its language model: the first answer,
// one repair when it is unusable, and the audit that always follows.
#include <functional>
#include <string>

#include "ml/text_model.h"
#include "tools/tabular/table_spec.h"

namespace bexlo::tools::tabular {

// The system message of every call: what a table plan is and the
// rules of data fidelity.
const std::string& table_planner_instruction();

// The sampling of every call: 3072 new tokens, temperature 0.05, repeat
// penalty 1.1.
ml::Sampling planner_sampling();

// One call: a chat completion in JSON-object mode, or the raw ChatML form
// with the ChatML stop strings when the model offers no such mode.
std::string completion_text(ml::TextModel& model, const std::string& user_text);

// The text sent when the first answer was unusable.
std::string repair_request(const std::string& request, const std::string& failure);
// The text sent to audit a valid plan against the request.
std::string audit_request(const std::string& request, const TableSpec& spec);

// Asks, repairs once when needed, audits, and returns the audited and
// validated plan. Throws SpecError when the repaired or the
// audited answer is unusable; a model failure passes through. `on_step`
// hears which call is under way (each can take a while on a processor).
TableSpec request_table_spec(ml::TextModel& model, const std::string& request,
                             const std::function<void(const std::string&)>& on_step = {});

inline constexpr const char* kStepPlanning = "Planning the table";
inline constexpr const char* kStepRepairing = "Repairing the table plan";
inline constexpr const char* kStepAuditing = "Checking the table against the request";

}  // namespace bexlo::tools::tabular
