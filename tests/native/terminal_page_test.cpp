// The terminal standing for the window's page: what the bridge evaluates
// becomes plain lines, the outcome and the address are kept.
#include "host/native/terminal_page.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace bexlo::native {
namespace {

using namespace std::chrono_literals;

TEST(TerminalPage, ProgressMessagesArriveIntactAsLines) {
  const std::vector<std::string> messages = {
      "Sistem dosyaları hazırlanıyor (Embedded): /tmp/x",
      "a \"quoted\" word and a back\\slash",
      "two\nlines",
      "tab\there, </script> and \xe2\x80\xa8 a line separator",
      "",
  };
  for (const auto& message : messages) {
    std::ostringstream out;
    TerminalPage page(out);
    page.evaluate(host::append_log_script(message));
    EXPECT_EQ(out.str(), message + "\n") << message;
    EXPECT_FALSE(page.outcome().has_value());
  }
}

TEST(TerminalPage, KeepsTheOutcomeAndPrintsTheAddressWithoutItsQuery) {
  std::ostringstream out;
  TerminalPage page(out);
  page.evaluate(host::on_ai_complete_script("Sunucu belirlenen sürede (3m0s) yanıt vermedi"));
  ASSERT_TRUE(page.outcome().has_value());
  EXPECT_EQ(*page.outcome(), "Sunucu belirlenen sürede (3m0s) yanıt vermedi");
  EXPECT_EQ(out.str(), "");
  page.navigate("http://127.0.0.1:8188?t=1766264400");
  EXPECT_EQ(out.str(), "Bexlo is running at http://127.0.0.1:8188\n");
  EXPECT_EQ(page.address(), "http://127.0.0.1:8188");
}

TEST(TerminalPage, IgnoresScriptsThatAreNotItsCallbacks) {
  for (const std::string script : {"alert(1);", "window.AppendLog(42);", "window.AppendLog(\"open", "",
                                   "window.OnAIComplete(\"OK\"); window.x();"}) {
    std::ostringstream out;
    TerminalPage page(out);
    page.evaluate(script);
    EXPECT_EQ(out.str(), "") << script;
    EXPECT_FALSE(page.outcome().has_value()) << script;
  }
}

TEST(TerminalPage, RunsQueuedActionsOnTheCallingThreadInOrder) {
  std::ostringstream out;
  TerminalPage page(out);
  std::vector<int> order;
  std::thread::id ran_on;
  std::thread background([&] {
    for (int i = 0; i < 3; ++i)
      page.dispatch([&, i] {
        order.push_back(i);
        ran_on = std::this_thread::get_id();
      });
  });
  background.join();
  page.run_pending(0ms);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // An action queued while the caller waits wakes it.
  std::thread late([&] { page.dispatch([&] { order.push_back(3); }); });
  while (order.size() < 4) page.run_pending(10s);
  late.join();
  EXPECT_EQ(order.back(), 3);
}

}  // namespace
}  // namespace bexlo::native
