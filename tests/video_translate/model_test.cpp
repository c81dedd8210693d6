// The video translator's speech model from the hub: a file that is not a
// whisper.cpp model never gets the model's name, and a real one is taken.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "speech/whisper.h"
#include "testkit/http_file_server.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"
#include "tools/video_translate/video_translate.h"

namespace bexlo {
namespace {

using testkit::ScopedEnv;

TEST(VideoTranslateModel, AFetchedFileThatIsNoSpeechModelIsRefusedAndNotKept) {
  testkit::HttpFileServer hub;
  const std::string route = "/ggerganov/whisper.cpp/resolve/main/" + std::string(speech::kModelFile);
  hub.set(route, testkit::HttpFileServer::Route::file("<html>sign in to continue</html>" + std::string(64, ' ')));
  testkit::TempDir models("bexlo-vt-models"), home("bexlo-vt-hf");
  ScopedEnv models_env("BEXLO_SPEECH_MODELS", models.path().string());
  ScopedEnv home_env("HF_HOME", home.path().string());
  ScopedEnv endpoint("HF_ENDPOINT", hub.base_url());
  const auto cached = home / "hub" / "models--ggerganov--whisper.cpp" / "snapshots" / "main" / speech::kModelFile;
  try {
    tools::video_translate::resolve_whisper_model();
    ADD_FAILURE() << "a web page was taken as the speech model";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("is not a whisper.cpp model file"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(cached));

  // "ggml" and the eleven numbers after it: what the check reads.
  const std::string model = "lmgg" + std::string(44, '\1') + "weights";
  hub.set(route, testkit::HttpFileServer::Route::file(model));
  EXPECT_EQ(tools::video_translate::resolve_whisper_model(), cached);
  EXPECT_EQ(testkit::read_file(cached), model);
}

}  // namespace
}  // namespace bexlo
