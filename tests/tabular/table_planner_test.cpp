// The table generator's conversation with its model, against a scripted
// model: what is asked, when a repair is asked for, and that the audit
// always has the last word.
#include "tools/tabular/table_planner.h"

#include <gtest/gtest.h>

#include "ml/scripted_model.h"

using namespace bexlo;
using namespace bexlo::tools::tabular;

namespace {

const std::string kRequest = "Ad ve Şehir sütunları: Ali İzmir, Ali İzmir. Tekrarları vurgula.";
const std::string kGood = R"({"headers": ["Ad", "Şehir"], "rows": [["Ali", "İzmir"], ["Ali", "İzmir"]]})";

std::string user_text(const ml::ScriptedModel::Call& call) { return call.messages.at(1).content; }

TEST(TablePlanner, AsksInJsonModeWithTheTableSettingsAndAuditsAValidAnswer) {
  ml::ScriptedModel model;
  model.push("```json\n" + kGood + "\n```");
  // The audit restores a row the first answer had kept: its answer is the result.
  model.push("{'headers': ['Ad', 'Şehir'], 'rows': [['Ali', 'İzmir'], ['Ali', 'İzmir'], ['Ayşe', None]]}");
  const TableSpec spec = request_table_spec(model, "  " + kRequest);

  ASSERT_EQ(model.calls().size(), 2u);
  for (const auto& call : model.calls()) {
    EXPECT_TRUE(call.chat);
    EXPECT_TRUE(call.json_object);
    ASSERT_EQ(call.messages.size(), 2u);
    EXPECT_EQ(call.messages[0].role, "system");
    EXPECT_EQ(call.messages[0].content, table_planner_instruction());
    EXPECT_EQ(call.messages[1].role, "user");
    EXPECT_EQ(call.sampling.max_tokens, 3072);
    EXPECT_EQ(call.sampling.temperature, 0.05);
    EXPECT_EQ(call.sampling.repeat_penalty, 1.1);
  }
  EXPECT_EQ(user_text(model.calls()[0]), "  " + kRequest);
  const std::string audit = user_text(model.calls()[1]);
  EXPECT_NE(audit.find("Proposed JSON:\n"), std::string::npos) << audit;
  EXPECT_NE(audit.find(kRequest), std::string::npos) << audit;
  // Non-ASCII text goes to the model as it is, not as \u escapes.
  EXPECT_NE(audit.find(R"("Şehir")"), std::string::npos) << audit;
  EXPECT_NE(audit.find("duplicate occurrence"), std::string::npos) << audit;
  EXPECT_NE(audit.find("never authorises deleting them"), std::string::npos) << audit;
  EXPECT_EQ(spec.rows.size(), 3u);
  EXPECT_EQ(Json(spec.rows[2]), Json::parse(R"(["Ayşe", null])"));
}

TEST(TablePlanner, AnUnusableAnswerIsSentBackOnceWithItsFault) {
  ml::ScriptedModel model;
  model.push(R"(Sure! {"headers": ["Ad", "Şehir"], "rows": [["Ali", "İzmir", "fazla"]]})");
  model.push(kGood);
  model.push(kGood);
  std::vector<std::string> steps;
  const TableSpec spec = request_table_spec(model, kRequest, [&](const std::string& step) { steps.push_back(step); });
  EXPECT_EQ(steps, (std::vector<std::string>{kStepPlanning, kStepRepairing, kStepAuditing}));
  ASSERT_EQ(model.calls().size(), 3u);
  EXPECT_EQ(user_text(model.calls()[1]),
            "Original user request:\n" + kRequest +
                "\n\nYour previous JSON was invalid because: A generated row contains more cells than headers."
                "\n\nReturn the complete corrected JSON object only. Preserve every supplied header, row and cell "
                "value exactly.");
  EXPECT_NE(user_text(model.calls()[2]).find("Proposed JSON:"), std::string::npos);
  EXPECT_EQ(spec.rows.size(), 2u);
}

TEST(TablePlanner, FailuresAfterTheRepairOrInTheAuditEndTheRequest) {
  struct Case {
    std::string name;
    std::vector<std::string> answers;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"repair fails too", {"no json", "{\"headers\": []}"}, "The generated table has no headers."},
      {"audit drops the headers", {kGood, "{\"rows\": []}"}, "The generated table has no headers."},
      {"audit says nothing", {kGood, "   "}, "The table planner returned an empty response."},
      {"audit after repair is cut off",
       {"[]", kGood, "{\"headers\": [\"a\""},
       "The table planner returned incomplete JSON."},
  };
  for (const Case& c : cases) {
    ml::ScriptedModel model;
    for (const auto& answer : c.answers) model.push(answer);
    try {
      request_table_spec(model, kRequest);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const SpecError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
    EXPECT_EQ(model.answers_left(), 0u) << c.name;
  }
}

TEST(TablePlanner, AModelWithoutJsonModeGetsTheRawChatMLPrompt) {
  for (const bool no_chat_at_all : {false, true}) {
    ml::ScriptedModel model;
    if (no_chat_at_all) {
      model.refuse_chat();
    } else {
      model.refuse_json();
    }
    model.push(kGood);
    model.push(kGood);
    request_table_spec(model, kRequest);
    ASSERT_EQ(model.calls().size(), 2u);
    const auto& call = model.calls()[0];
    EXPECT_FALSE(call.chat);
    EXPECT_EQ(call.prompt, "<|im_start|>system\n" + table_planner_instruction() + "<|im_end|>\n<|im_start|>user\n" +
                               kRequest + "<|im_end|>\n<|im_start|>assistant\n");
    EXPECT_EQ(call.sampling.stop, (std::vector<std::string>{"<|im_end|>", "<|im_start|>"}));
    EXPECT_EQ(call.sampling.max_tokens, 3072);
    EXPECT_EQ(call.sampling.temperature, 0.05);
  }
}

TEST(TablePlanner, AModelFailureIsNotMistakenForABadAnswer) {
  ml::ScriptedModel model;  // no answers: the model itself fails
  EXPECT_THROW(request_table_spec(model, kRequest), std::runtime_error);
  EXPECT_EQ(model.calls().size(), 1u);
}

TEST(TablePlanner, TheInstructionLaysDownTheRules) {
  const std::string& text = table_planner_instruction();
  for (const std::string rule : {"exactly one JSON object", "Data fidelity comes first", "Duplicate rows stay separate",
                                 "null for a missing cell", "\"rows\": []", "begin with \"=\"", "greater_than",
                                 "without \"#\"", "at most 31 characters", "\"operator\": \"duplicate\""}) {
    EXPECT_NE(text.find(rule), std::string::npos) << rule;
  }
}

}  // namespace
