#include <gtest/gtest.h>

#include <cstdlib>

#include "core/settings.h"
#include "worker/frame.h"

using namespace bexlo;
using bexlo::worker::ArgumentError;
using bexlo::worker::Param;
using bexlo::worker::TaskCall;

namespace {

queue::TaskMessage message(Json args, Json kwargs) {
  queue::TaskMessage m;
  m.id = "id";
  m.task = "demo.process";
  m.args = std::move(args);
  m.kwargs = std::move(kwargs);
  return m;
}

const std::vector<Param> kParams = {{"file_name", std::nullopt}, {"points", std::nullopt}, {"options", Json()}};

TEST(TaskCall, BindsByPositionOrNameWithDefaults) {
  auto by_position = message(Json::array({"a.pdf", {3, 7}}), Json::object());
  TaskCall call(by_position, kParams, nullptr);
  EXPECT_EQ(call.text("file_name"), "a.pdf");
  EXPECT_EQ(call.wholes("points"), (std::vector<long long>{3, 7}));
  EXPECT_EQ(call.optional_text("options"), std::nullopt);

  auto mixed = message(Json::array({"b.pdf"}), Json{{"options", "x"}, {"points", Json::array()}});
  TaskCall named(mixed, kParams, nullptr);
  EXPECT_EQ(named.text("file_name"), "b.pdf");
  EXPECT_TRUE(named.wholes("points").empty());
  EXPECT_EQ(named.optional_text("options"), "x");
}

TEST(TaskCall, RefusesArgumentsThatDoNotFit) {
  struct Case {
    Json args, kwargs;
    std::string message;
  };
  const Case cases[] = {
      {Json::array({"a", {1}, nullptr, 4}), Json::object(), "demo.process takes 3 arguments but 4 were given."},
      {Json::array(), Json{{"file_name", "a"}, {"points", {1}}, {"extra", 1}},
       "demo.process got an unexpected argument 'extra'."},
      {Json::array({"a"}), Json{{"file_name", "b"}, {"points", {1}}},
       "demo.process got two values for the argument 'file_name'."},
      {Json::array({"a"}), Json::object(), "demo.process is missing the argument 'points'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto m = message(c.args, c.kwargs);
    try {
      TaskCall call(m, kParams, nullptr);
      ADD_FAILURE() << "accepted";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(TaskCall, WrongTypesNameTheArgumentAndWhatItHeld) {
  auto m = message(Json::array({42, {1, "two"}, 3.5}), Json::object());
  TaskCall call(m, kParams, nullptr);
  try {
    call.text("file_name");
    ADD_FAILURE();
  } catch (const ArgumentError& e) {
    EXPECT_STREQ(e.what(), "The argument 'file_name' of demo.process must be a text, not a whole number.");
  }
  EXPECT_THROW(call.wholes("points"), ArgumentError);
  EXPECT_THROW(call.optional_text("options"), ArgumentError);
  EXPECT_THROW(call.flag("options"), ArgumentError);
  EXPECT_DOUBLE_EQ(call.number("options"), 3.5);
  EXPECT_THROW(call.whole("options"), ArgumentError);
}

TEST(WorkerSettings, IdleTimeoutAndThreadLimit) {
  worker::WorkerDef document_worker;
  worker::WorkerDef tracker;
  tracker.default_idle_timeout_seconds = 60;
  unsetenv("WORKER_IDLE_TIMEOUT");
  EXPECT_EQ(worker::idle_timeout_seconds(document_worker), 600);
  EXPECT_EQ(worker::idle_timeout_seconds(tracker), 60);
  setenv("WORKER_IDLE_TIMEOUT", "60", 1);
  EXPECT_EQ(worker::idle_timeout_seconds(document_worker), 60);
  setenv("WORKER_IDLE_TIMEOUT", "soon", 1);
  EXPECT_EQ(worker::idle_timeout_seconds(document_worker), 600);
  unsetenv("WORKER_IDLE_TIMEOUT");

  const std::pair<const char*, int> threads[] = {{"4", 4}, {"8", 4}, {"2", 2}, {"1", 1}, {"0", 1}, {"-5", 1}};
  for (const auto& [value, expected] : threads) {
    setenv("BEXLO_CPU_THREADS", value, 1);
    EXPECT_EQ(settings::cpu_threads(), expected) << value;
  }
  unsetenv("BEXLO_CPU_THREADS");
  EXPECT_GE(settings::cpu_threads(), 1);
  EXPECT_LE(settings::cpu_threads(), 4);
}

}  // namespace
