// The speech layer on its own: language codes, which model file is used,
// FFmpeg's conversion and whisper-cli's runs with the tiny model, and how
// their failures read.
#include <gtest/gtest.h>

#include <cstdlib>

#include "audio_fixtures.h"
#include "core/hub.h"
#include "core/settings.h"
#include "speech/whisper.h"
#include "testkit/http_file_server.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"
#include "tools/transcribe/transcribe.h"

namespace bexlo {
namespace {

namespace fs = std::filesystem;
using testkit::HttpFileServer;

using testkit::ScopedEnv;

TEST(Speech, SettingsDefaultsAndOverrides) {
  for (const char* name : {"BEXLO_WHISPER_BIN", "BEXLO_WHISPER_DIR", "BEXLO_SPEECH_MODELS"}) {
    std::optional<std::string> old;
    if (const char* value = std::getenv(name)) old = value;
    ::unsetenv(name);
    const auto restore = [&] {
      if (old) ::setenv(name, old->c_str(), 1);
    };
    if (std::string(name) == "BEXLO_WHISPER_BIN") {
      EXPECT_EQ(settings::whisper_bin_dir(), "/opt/bexlo-whisper/bin");
      EXPECT_EQ(speech::whisper_cli(), "/opt/bexlo-whisper/bin/whisper-cli");
    } else if (std::string(name) == "BEXLO_WHISPER_DIR") {
      EXPECT_EQ(settings::whisper_work_dir(), "/whisper.cpp");
    } else {
      EXPECT_EQ(settings::speech_models_dir(), "/opt/bexlo-models");
      EXPECT_EQ(speech::local_model_path(), "/opt/bexlo-models/ggml-large-v3-turbo-q5_0.bin");
    }
    restore();
  }
  ScopedEnv bin("BEXLO_WHISPER_BIN", "/data/whisper/bin");
  EXPECT_EQ(speech::whisper_cli(), "/data/whisper/bin/whisper-cli");
}

TEST(Speech, LanguageCodes) {
  const std::pair<const char*, const char*> cases[] = {
      {"Turkish", "tr"}, {"English", "en"},   {"German", "auto"}, {"Auto", "auto"},
      {"", "auto"},      {"turkish", "auto"}, {"tr", "auto"},
  };
  for (const auto& [language, code] : cases) EXPECT_EQ(speech::language_code(language), code) << language;
}

TEST(Speech, TranscriptNamesAndArguments) {
  EXPECT_EQ(tools::transcribe::base_name("abc.tar.gz"), "abc.tar");
  EXPECT_EQ(tools::transcribe::base_name("f3c2.voice.mp3"), "f3c2.voice");
  EXPECT_EQ(tools::transcribe::base_name("noext"), "noext");
  EXPECT_EQ(tools::transcribe::whisper_arguments(3, "/m/model.bin", "/in/abc.tar_16k.wav", "/out/abc.tar", "German"),
            (std::vector<std::string>{"-t", "3", "-m", "/m/model.bin", "-f", "/in/abc.tar_16k.wav", "-otxt", "-of",
                                      "/out/abc.tar", "-mc", "0", "-sns", "-et", "2.2", "-l", "auto"}));
  EXPECT_EQ(tools::transcribe::whisper_arguments(1, "m", "w", "o", "Turkish").back(), "tr");
}

TEST(Speech, Utf8TextKeepsLinesAndRepairsBytes) {
  EXPECT_EQ(speech::utf8_text("one\ntwo\r\n\xff three\n"), "one\ntwo\n\xEF\xBF\xBD three\n");
  EXPECT_EQ(speech::utf8_text("G\xC3\xBCn ayd\xC4\xB1n"), "G\xC3\xBCn ayd\xC4\xB1n");
}

// The local model must be a regular file of at least 500,000,000 bytes;
// anything less is a cut-short extraction and the hub copy is used.
// Enough of a whisper.cpp file's start (magic and header) to pass as one.
std::string model_bytes(const std::string& rest) { return "lmgg" + std::string(44, '\1') + rest; }

TEST(Speech, ModelResolution) {
  struct Case {
    const char* name;
    std::optional<std::uintmax_t> local_size;  // none: no file; 0 with folder: a folder
    bool folder;
    bool local_used;
  };
  const Case cases[] = {
      {"one byte short", 499'999'999, false, false},
      {"exactly the minimum", 500'000'000, false, true},
      {"the extracted model's size", 574'041'195, false, true},
      {"missing", std::nullopt, false, false},
      {"a folder of that name", std::nullopt, true, false},
  };
  const std::string route = std::string("/") + speech::kModelRepo + "/resolve/main/" + speech::kModelFile;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpFileServer hub;
    hub.set(route, HttpFileServer::Route::file(model_bytes("hub copy")));
    testkit::TempDir models("bexlo-speech-models"), home("bexlo-hf");
    ScopedEnv models_env("BEXLO_SPEECH_MODELS", models.path().string());
    ScopedEnv home_env("HF_HOME", home.path().string());
    ScopedEnv endpoint("HF_ENDPOINT", hub.base_url());
    const fs::path local = models / speech::kModelFile;
    if (c.local_size) {
      testkit::write_file(local, "");
      fs::resize_file(local, *c.local_size);  // sparse: no disk is used
    }
    if (c.folder) fs::create_directories(local);

    int reports = 0;
    const fs::path chosen = speech::resolve_model_path([&](const download::Progress&) { ++reports; });
    if (c.local_used) {
      EXPECT_EQ(chosen, local);
      EXPECT_EQ(hub.gets(route), 0);
    } else {
      EXPECT_EQ(chosen, hub::cache_path(speech::kModelRepo, speech::kModelFile));
      EXPECT_EQ(testkit::read_file(chosen), model_bytes("hub copy"));
      EXPECT_EQ(hub.gets(route), 1);
      EXPECT_GT(reports, 0);
      // Cached: the next task does not fetch again.
      EXPECT_EQ(speech::resolve_model_path(), chosen);
      EXPECT_EQ(hub.gets(route), 1);
    }
  }
}

// What a captive portal or a wrong address gives instead of a model: never
// kept under the model's name, and a file placed there by hand is refused
// by its name before whisper-cli reads it.
TEST(Speech, FileThatIsNoModelIsRefusedByName) {
  const std::string route = std::string("/") + speech::kModelRepo + "/resolve/main/" + speech::kModelFile;
  HttpFileServer hub;
  hub.set(route, HttpFileServer::Route::file("<html>sign in to continue</html>"));
  testkit::TempDir models("bexlo-speech-models"), home("bexlo-hf");
  ScopedEnv models_env("BEXLO_SPEECH_MODELS", models.path().string());
  ScopedEnv home_env("HF_HOME", home.path().string());
  ScopedEnv endpoint("HF_ENDPOINT", hub.base_url());
  const fs::path cached = hub::cache_path(speech::kModelRepo, speech::kModelFile);
  try {
    speech::resolve_model_path();
    ADD_FAILURE() << "a web page was taken for the model";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(speech::kModelFile), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("not a whisper.cpp model"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(cached));
  EXPECT_FALSE(fs::exists(cached.string() + ".part"));

  testkit::write_file(cached, "GGUF but not whisper");
  ScopedEnv offline("HF_HUB_OFFLINE", "1");
  try {
    speech::resolve_model_path();
    ADD_FAILURE() << "a foreign file was taken for the model";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(cached.string()), std::string::npos) << e.what();
  }
}

TEST(Speech, FailedModelFetchNamesTheFile) {
  HttpFileServer hub;  // serves nothing
  testkit::TempDir models("bexlo-speech-models"), home("bexlo-hf");
  ScopedEnv models_env("BEXLO_SPEECH_MODELS", models.path().string());
  ScopedEnv home_env("HF_HOME", home.path().string());
  ScopedEnv endpoint("HF_ENDPOINT", hub.base_url());
  try {
    speech::resolve_model_path();
    ADD_FAILURE() << "resolved without a model";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(speech::kModelFile), std::string::npos) << e.what();
  }
}

TEST(Speech, ConversionToSixteenKilohertzMono) {
  testkit::TempDir dir("bexlo-speech");
  testkit::make_audio(dir / "tone.ogg", "sine=frequency=440:duration=1", "ogg");
  speech::to_wav16k(dir / "tone.ogg", dir / "tone_16k.wav");
  const auto format = testkit::wav_format(dir / "tone_16k.wav");
  EXPECT_EQ(format.rate, 16000);
  EXPECT_EQ(format.channels, 1);
  EXPECT_EQ(format.bits, 16);
  EXPECT_EQ(format.pcm, 1);
}

TEST(Speech, ConversionFailuresGiveFfmpegsOwnWords) {
  testkit::TempDir dir("bexlo-speech");
  testkit::write_file(dir / "notes.mp3", "these are notes, not sound\n");
  testkit::write_file(dir / "empty.wav", "");
  for (const char* name : {"notes.mp3", "empty.wav", "missing.wav"}) {
    SCOPED_TRACE(name);
    try {
      speech::to_wav16k(dir / name, dir / "out.wav");
      ADD_FAILURE() << "converted";
    } catch (const speech::ProgramFailed& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find((dir / name).string()), std::string::npos) << message;
      // The reason, not FFmpeg's banner and build settings.
      EXPECT_EQ(message.find("ffmpeg version"), std::string::npos) << message;
      EXPECT_EQ(message.find("configuration:"), std::string::npos) << message;
    }
  }
}

TEST(Speech, WhisperCliRunsTheTinyModelAndTellsTheLanguage) {
  testkit::TempDir dir("bexlo-speech");
  ScopedEnv bin("BEXLO_WHISPER_BIN", BEXLO_WHISPER_TEST_BIN);
  ScopedEnv work("BEXLO_WHISPER_DIR", dir.path().string());
  speech::prepare_process_env();
  EXPECT_EQ(std::string(std::getenv("GGML_BACKEND_PATH")), BEXLO_WHISPER_TEST_BIN);
  EXPECT_TRUE(std::string(std::getenv("LD_LIBRARY_PATH")).starts_with(BEXLO_WHISPER_TEST_BIN));
  EXPECT_EQ(speech::whisper_cli(), fs::path(BEXLO_WHISPER_TEST_BIN) / "whisper-cli");

  testkit::make_audio(dir / "tone.wav", "sine=frequency=300:duration=2");
  speech::to_wav16k(dir / "tone.wav", dir / "tone_16k.wav");
  const std::string log =
      speech::run_whisper_cli({"-t", "2", "-m", BEXLO_TINY_WHISPER, "-f", (dir / "tone_16k.wav").string(), "-otxt",
                               "-osrt", "-of", (dir / "tone").string(), "-l", "auto"});
  EXPECT_NE(log.find("auto-detected language: "), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(dir / "tone.txt"));
  EXPECT_TRUE(fs::exists(dir / "tone.srt"));
}

TEST(Speech, WhisperCliFailuresReadAsItsLogOrTheCommand) {
  testkit::TempDir dir("bexlo-speech");
  ScopedEnv work("BEXLO_WHISPER_DIR", dir.path().string());
  {
    ScopedEnv bin("BEXLO_WHISPER_BIN", BEXLO_WHISPER_TEST_BIN);
    testkit::write_file(dir / "broken.bin", "not a model");
    testkit::make_audio(dir / "tone.wav", "sine=frequency=300:duration=1");
    try {
      speech::run_whisper_cli({"-m", (dir / "broken.bin").string(), "-f", (dir / "tone.wav").string()});
      ADD_FAILURE() << "ran";
    } catch (const speech::ProgramFailed& e) {
      EXPECT_NE(std::string(e.what()).find("broken.bin"), std::string::npos) << e.what();
    }
  }
  {
    ScopedEnv bin("BEXLO_WHISPER_BIN", (dir / "nowhere").string());
    try {
      speech::run_whisper_cli({"-h"});
      ADD_FAILURE() << "ran";
    } catch (const speech::ProgramFailed& e) {
      EXPECT_EQ(std::string(e.what()),
                "cannot start " + (dir / "nowhere" / "whisper-cli").string() + ": No such file or directory");
    }
  }
  {
    // A program that says nothing on failing is described by its command and status.
    testkit::write_file(dir / "bin" / "whisper-cli", "#!/bin/sh\nexit 3\n");
    fs::permissions(dir / "bin" / "whisper-cli", fs::perms::owner_all);
    ScopedEnv bin("BEXLO_WHISPER_BIN", (dir / "bin").string());
    try {
      speech::run_whisper_cli({"-l", "auto"});
      ADD_FAILURE() << "ran";
    } catch (const speech::ProgramFailed& e) {
      EXPECT_EQ(std::string(e.what()),
                "command " + (dir / "bin" / "whisper-cli").string() + " -l auto exited with status 3");
    }
  }
}

}  // namespace
}  // namespace bexlo
