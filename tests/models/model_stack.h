#pragma once
// The whole native stack for the published-model tests: a loopback hub that
// serves the converted Whisper tiny under the name the product asks for
// (whisper.cpp's repository, which the hub here does not serve), and the
// bexlo command pointed at it. A test adds its language model to the hub or
// the data folder, then starts the stack; it is stopped with SIGTERM at the
// end and must end cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>

#include "core/process.h"
#include "model_testing.h"
#include "native/bexlo_command.h"
#include "native/stack_client.h"
#include "testkit/http_file_server.h"
#include "testkit/temp_dir.h"

namespace bexlo::models_testing {

struct ModelStack {
  testkit::HttpFileServer hub;
  native::testing::BexloCommand bexlo;
  std::optional<process::Child> running;
  std::optional<native::testing::StackClient> client;

  ModelStack() {
    hub.set("/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo-q5_0.bin",
            testkit::HttpFileServer::Route::file(testkit::read_file(fixture("ggml-whisper-tiny.bin"))));
    bexlo.env["HF_ENDPOINT"] = hub.base_url();
    bexlo.env["BEXLO_CPU_THREADS"] = "2";
  }
  ModelStack(const ModelStack&) = delete;
  ModelStack& operator=(const ModelStack&) = delete;

  void start() {
    using namespace std::chrono_literals;
    running = bexlo.spawn();
    ASSERT_TRUE(bexlo.wait_for_output("Bexlo is running at", 200s)) << bexlo.output();
    client.emplace(bexlo.port());
  }

  // SIGTERM, then a clean exit within two minutes.
  void stop() {
    using namespace std::chrono_literals;
    if (!running) return;
    const auto pid = running->pid();
    auto child = std::move(*running);
    running.reset();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    auto ended = child.wait_for(120s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->exit_code, 0) << bexlo.output();
  }

  ~ModelStack() { stop(); }
};

}  // namespace bexlo::models_testing
