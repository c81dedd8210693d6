#include <gtest/gtest.h>

#include <cstdlib>

#include "core/settings.h"

namespace bexlo {
namespace {

TEST(ModelSettings, ContainerDefaultsAndOverrides) {
  for (const char* name : {"U2NET_HOME", "BEXLO_TOOL_MODELS", "BEXLO_WORKER_CODE", "HF_HOME", "HF_ENDPOINT",
                           "TORCH_HOME", "HF_HUB_OFFLINE"})
    ::unsetenv(name);
  EXPECT_EQ(settings::u2net_home(), "/root/.u2net");
  EXPECT_EQ(settings::tool_models_dir(), "/worker_code");
  EXPECT_EQ(settings::hf_home(), "/root/.cache/huggingface");
  EXPECT_EQ(settings::hf_endpoint(), "https://huggingface.co");
  EXPECT_EQ(settings::torch_home(), "/root/.cache/torch");
  EXPECT_TRUE(settings::edsr_model_url().ends_with("/EDSR_x4.pb"));
  EXPECT_TRUE(settings::u2net_model_url().ends_with("/u2net.onnx"));
  EXPECT_FALSE(settings::hf_offline());

  // The tool folder follows the worker code folder unless it is set itself.
  ::setenv("BEXLO_WORKER_CODE", "/opt/workers", 1);
  EXPECT_EQ(settings::tool_models_dir(), "/opt/workers");
  ::setenv("BEXLO_TOOL_MODELS", "/data/models/tools", 1);
  EXPECT_EQ(settings::tool_models_dir(), "/data/models/tools");
  ::setenv("HF_ENDPOINT", "http://127.0.0.1:9999//", 1);
  EXPECT_EQ(settings::hf_endpoint(), "http://127.0.0.1:9999");

  struct Case {
    const char* value;
    bool offline;
  };
  for (const Case c :
       {Case{"1", true}, Case{"TRUE", true}, Case{"yes", true}, Case{"0", false}, Case{"no", false}, Case{"", false}}) {
    ::setenv("HF_HUB_OFFLINE", c.value, 1);
    EXPECT_EQ(settings::hf_offline(), c.offline) << c.value;
  }
  for (const char* name : {"BEXLO_TOOL_MODELS", "BEXLO_WORKER_CODE", "HF_ENDPOINT", "HF_HUB_OFFLINE"}) ::unsetenv(name);
}

}  // namespace
}  // namespace bexlo
