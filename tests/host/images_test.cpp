// Images of the stack, the runtime image and the compose program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/core/backend_archive.h"
#include "host_testing.h"
#include "testkit/temp_dir.h"

namespace bexlo::host {
namespace {

using namespace std::chrono_literals;
using testing::FakePrograms;
using testing::HostFixture;
using testing::LocalServer;
namespace fs = std::filesystem;

// Images "exist" when listed in $FAKE_DIR/images; `pull` fails as many times
// as $FAKE_DIR/pull-failures says, then adds the image.
const std::string kPodmanImages = R"(
case "$1 $2" in
  "image inspect") grep -qxF "$3" "$FAKE_DIR/images" 2>/dev/null; exit $?;;
esac
case "$1" in
  pull)
    left=$(cat "$FAKE_DIR/pull-failures" 2>/dev/null || echo 0)
    if [ "$left" -gt 0 ]; then echo $((left-1)) > "$FAKE_DIR/pull-failures"; echo " registry timeout "; exit 1; fi
    echo "$2" >> "$FAKE_DIR/images"; exit 0;;
  load) printf 'Loading layer 1\rLoading layer 2\n\nLoaded image: redis\n'; exit 0;;
  build) echo localhost/bexlo-runtime:fixed >> "$FAKE_DIR/images"; exit 0;;
esac
exit 0)";

struct Images : ::testing::Test {
  FakePrograms fakes;
  HostFixture fixture;
  std::vector<std::string> messages;
  Progress progress = [this](const std::string& m) { messages.push_back(m); };
  void have(const std::vector<std::string>& images) {
    std::string list;
    for (auto& image : images) list += image + "\n";
    testkit::write_file(fakes.state_dir() / "images", list);
  }
  void SetUp() override { fakes.add("podman", kPodmanImages); }
};

TEST_F(Images, AllPresentIgnoresTheArchive) {
  have(fixture.options.required_images);
  testkit::write_file(fixture.options.offline_archive, "tar");
  auto host = fixture.make();
  EXPECT_FALSE(host->ensureRequiredImages("podman", progress));
  EXPECT_EQ(messages, std::vector<std::string>{"Sistem zaten hazır. Hızlı başlatılıyor..."});
  EXPECT_TRUE(fakes.calls_starting("podman load").empty());
  EXPECT_EQ(fixture.recorder.limit_of("podman image inspect"), 15s);
}

TEST_F(Images, ArchiveLoadsAndNothingIsPulled) {
  have({fixture.options.required_images[1], fixture.options.required_images[2]});
  testkit::write_file(fixture.options.offline_archive, "tar");
  auto host = fixture.make();
  EXPECT_FALSE(host->ensureRequiredImages("podman", progress));
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Çevrimdışı kurulum paketi bulundu! Yükleniyor (İnternet kullanılmayacak)...",
                          "Loading layer 1", "Loading layer 2", "Loaded image: redis"}));
  ASSERT_EQ(fakes.calls_starting("podman load").size(), 1u);
  EXPECT_EQ(fakes.calls_starting("podman load")[0].args, "load -i " + fixture.options.offline_archive.string());
  EXPECT_TRUE(fakes.calls_starting("podman pull").empty());
  EXPECT_FALSE(fs::exists(host->GetBackendDir() / ".installed"));
}

TEST_F(Images, ArchiveLoadFailure) {
  fakes.add("podman", R"([ "$1" = load ] && { echo "bad archive"; exit 2; }; exit 1)");
  testkit::write_file(fixture.options.offline_archive, "tar");
  EXPECT_EQ(fixture.make()->ensureRequiredImages("podman", progress).message(),
            "Çevrimdışı paket yüklemesinde hata oluştu: exit status 2");
}

TEST_F(Images, PullsWithPausesAndWritesTheInstalledMarker) {
  have({fixture.options.required_images[0]});
  testkit::write_file(fakes.state_dir() / "pull-failures", "1");
  testkit::TempDir tree;
  testkit::write_file(tree / "version.txt", "1.0.39\n");
  auto host = fixture.make(tree.path());
  EXPECT_FALSE(host->ensureRequiredImages("podman", progress));
  const auto& images = fixture.options.required_images;
  EXPECT_EQ(messages, (std::vector<std::string>{"İlk kurulum için eksik servis imajları arka planda indiriliyor...",
                                                "İmaj indiriliyor: " + images[1] + " (deneme 1/3)",
                                                "İmaj indiriliyor: " + images[1] + " (deneme 2/3)",
                                                "İmaj indiriliyor: " + images[2] + " (deneme 1/3)"}));
  EXPECT_EQ(fixture.clock.sleeps(), std::vector<std::chrono::milliseconds>{2s});
  EXPECT_EQ(fixture.recorder.limit_of("podman pull"), 45min);
  EXPECT_EQ(testkit::read_file(host->GetBackendDir() / ".installed"), "1.0.39\n");
}

TEST_F(Images, ThreeFailedPullsStopTheStep) {
  testkit::write_file(fakes.state_dir() / "pull-failures", "9");
  auto host = fixture.make();
  const auto& first = fixture.options.required_images[0];
  EXPECT_EQ(host->ensureRequiredImages("podman", progress).message(),
            first + " imajı üç denemede indirilemedi: registry timeout");
  EXPECT_EQ(fixture.clock.sleeps(), (std::vector<std::chrono::milliseconds>{2s, 4s}));
  EXPECT_EQ(fakes.calls_starting("podman pull").size(), 3u);
}

TEST_F(Images, PullTimeOutIsNamed) {
  fakes.add("podman", R"([ "$1" = pull ] && exec sleep 30; exit 0)");
  HostFixture quick(200ms);
  EXPECT_EQ(quick.make()->pullImageWithRetry("podman", "img", {}).message(),
            "img imajı üç denemede indirilemedi: indirme zaman aşımına uğradı");
}

TEST(ImageId, Normalised) {
  EXPECT_EQ(normalizedImageID("  sha256:abc123\n"), "abc123");
  EXPECT_EQ(normalizedImageID("abc123"), "abc123");
  EXPECT_EQ(normalizedImageID(" \n"), "");
}

struct RuntimeImage : Images {
  testkit::TempDir backend_dir{"bexlo-backend"};
  fs::path backend;
  void SetUp() override {
    Images::SetUp();
    backend = backend_dir.path();
    fs::create_directories(backend / "services/runtime");
    fs::create_directories(backend / "services/runtime/source/src/whisper_server");
    testkit::write_file(backend / "services/runtime/Dockerfile", "FROM base\n");
    testkit::write_file(backend / "services/runtime/source/src/whisper_server/main.cpp", "int main() {}\n");
  }
  std::size_t builds() { return fakes.calls_starting("podman build").size(); }
};

TEST_F(RuntimeImage, RebuildRules) {
  auto host = fixture.make();
  ASSERT_FALSE(host->ensureRuntimeImage("podman", backend, progress));
  ASSERT_EQ(builds(), 1u);
  auto build = fakes.calls_starting("podman build")[0];
  EXPECT_EQ(build.args, "build --build-arg BEXLO_RUNTIME_BASE_IMAGE=" + host->options().runtime_base_image +
                            " -t localhost/bexlo-runtime:fixed -f " +
                            (backend / "services/runtime/Dockerfile").string() + " " + backend.string());
  EXPECT_EQ(build.cwd, backend.string());
  EXPECT_EQ(messages, std::vector<std::string>{
                          "Araçların ortak çalışma ortamı hazırlanıyor (yalnızca ilk kurulum/güncellemede)..."});
  auto marker = testkit::read_file(backend / ".runtime-image-sha256");
  EXPECT_EQ(marker.size(), 64u);
  EXPECT_EQ(marker, host->runtimeFingerprint(backend));

  struct Step {
    const char* name;
    std::function<void()> change;
    std::size_t builds_after;
  } steps[] = {
      {"nothing changed", [] {}, 1},
      {"new backend version, same recipe", [&] { testkit::write_file(backend / ".backend-version", "1.0.40"); }, 1},
      {"image removed", [&] { testkit::write_file(fakes.state_dir() / "images", ""); }, 2},
      {"recipe changed", [&] { testkit::write_file(backend / "services/runtime/Dockerfile", "FROM base2\n"); }, 3},
      {"server source changed",
       [&] {
         testkit::write_file(backend / "services/runtime/source/src/whisper_server/main.cpp",
                             "int main() { return 1; }\n");
       },
       4},
      {"server source gained a file",
       [&] { testkit::write_file(backend / "services/runtime/source/src/whisper_server/server.h", "#pragma once\n"); },
       5},
      {"marker lost", [&] { fs::remove(backend / ".runtime-image-sha256"); }, 6},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    ASSERT_FALSE(host->ensureRuntimeImage("podman", backend, progress));
    EXPECT_EQ(builds(), step.builds_after);
  }
}

TEST_F(RuntimeImage, FingerprintCoversPathsAndImageSources) {
  auto host = fixture.make();
  auto plain = host->runtimeFingerprint(backend);
  testkit::TempDir other;
  fs::copy(backend, other.path(), fs::copy_options::recursive);
  EXPECT_NE(host->runtimeFingerprint(other.path()), plain);

  fs::create_directories(backend / "src/tools");
  testkit::write_file(backend / "src/tools/ocr.cpp", "v1");
  fixture.options.runtime_image_sources = {"src"};
  auto with_sources = fixture.make();
  auto first = with_sources->runtimeFingerprint(backend);
  EXPECT_NE(first, plain);
  testkit::write_file(backend / "src/tools/ocr.cpp", "v2");
  EXPECT_NE(with_sources->runtimeFingerprint(backend), first);
}

TEST_F(RuntimeImage, EverySourceOfTheTreeRebuildsTheImageWhenItChanges) {
  testkit::TempDir tree{"bexlo-tree"};
  for (const char* file :
       {"version.txt", "docker-compose.yml", "orchestrator/main.cpp", "services/common/queue/task_queue.cpp",
        "services/pdf_merge/merge.cpp", "services/runtime/Dockerfile", "services/live_transcription_native/app/app.py",
        "frontend/index.html"}) {
    fs::create_directories((tree.path() / file).parent_path());
    testkit::write_file(tree.path() / file, std::string("v1 of ") + file);
  }
  auto host = fixture.make(tree.path());
  EXPECT_EQ(host->options().runtime_image_sources,
            (std::vector<std::string>{"docker-compose.yml", "orchestrator", "services/common", "services/pdf_merge",
                                      "services/runtime"}));

  fs::copy(tree.path(), backend, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  ASSERT_FALSE(host->ensureRuntimeImage("podman", backend, progress));
  ASSERT_EQ(builds(), 1u);
  struct Step {
    const char* file;
    std::size_t builds_after;
  } steps[] = {
      {nullptr, 1},
      {"services/pdf_merge/merge.cpp", 2},
      {"services/common/queue/task_queue.cpp", 3},
      {"orchestrator/main.cpp", 4},
      {"docker-compose.yml", 5},
      // Not compiled into the image: no rebuild.
      {"frontend/index.html", 5},
      {"services/live_transcription_native/app/app.py", 5},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.file ? step.file : "nothing changed");
    if (step.file) testkit::write_file(backend / step.file, "v2");
    ASSERT_FALSE(host->ensureRuntimeImage("podman", backend, progress));
    EXPECT_EQ(builds(), step.builds_after);
  }
}

TEST(RuntimeImageSources, ComeFromTheTreeOnlyWhenNotGiven) {
  testkit::TempDir tree{"bexlo-tree"};
  fs::create_directories(tree.path() / "services/ocr");
  HostFixture fixture;
  EXPECT_EQ(fixture.make(tree.path())->options().runtime_image_sources, std::vector<std::string>{"services/ocr"});
  fixture.options.runtime_image_sources = {"src"};
  EXPECT_EQ(fixture.make(tree.path())->options().runtime_image_sources, std::vector<std::string>{"src"});
  fixture.options.runtime_image_sources.clear();
  fixture.options.runtime_image_sources_from_tree = false;
  EXPECT_TRUE(fixture.make(tree.path())->options().runtime_image_sources.empty());
  // This test program carries no tree: nothing to add, and no throw.
  EXPECT_TRUE(runtime_image_sources_of(*embedded_backend_tree()).empty());
}

TEST_F(RuntimeImage, Failures) {
  fakes.add("podman", R"([ "$1" = build ] && exit 7; exit 1)");
  auto host = fixture.make();
  auto error = host->ensureRuntimeImage("podman", backend, progress);
  EXPECT_EQ(error.message(), "worker runtime imajı oluşturulamadı: exit status 7");
  EXPECT_TRUE(error.is("exit status 7"));
  EXPECT_FALSE(fs::exists(backend / ".runtime-image-sha256"));

  fs::remove(backend / "services/runtime/Dockerfile");
  EXPECT_THAT(host->ensureRuntimeImage("podman", backend, progress).message(),
              ::testing::StartsWith("worker runtime kaynağı okunamadı (" +
                                    (backend / "services/runtime/Dockerfile").string() + "): "));

  // The server's folder without a file is a missing source too.
  testkit::write_file(backend / "services/runtime/Dockerfile", "FROM base\n");
  const auto server = backend / "services/runtime/source/src/whisper_server";
  fs::remove_all(server);
  fs::create_directories(server);
  EXPECT_THAT(host->ensureRuntimeImage("podman", backend, progress).message(),
              ::testing::StartsWith("worker runtime kaynağı okunamadı (" + server.string() + "): "));
}

struct ComposeProvider : ::testing::Test {
  FakePrograms fakes;
  HostFixture fixture;
  testkit::TempDir folder{"bexlo-compose"};
  std::vector<std::string> messages;
  Progress progress = [this](const std::string& m) { messages.push_back(m); };
  fs::path program() { return folder / "docker-compose.exe"; }
  void SetUp() override {
    fixture.options.compose_program_min_bytes = 100;
    fakes.add("podman", R"([ "$1" = compose ] && exit 125; exit 0)");
  }
};

TEST_F(ComposeProvider, NothingToDoWhenComposeWorks) {
  fakes.add("podman", "exit 0");
  fixture.options.compose_download_url = "http://127.0.0.1:9/never";
  EXPECT_FALSE(fixture.make()->EnsureComposeProvider(folder.path(), progress));
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(fixture.recorder.limit_of("podman compose version"), 15s);
}

TEST_F(ComposeProvider, ProgramOnPathIsEnough) {
  fakes.add("podman-compose", "exit 0");
  fixture.options.compose_download_url = "http://127.0.0.1:9/never";
  EXPECT_FALSE(fixture.make()->EnsureComposeProvider(folder.path(), progress));
  EXPECT_FALSE(fs::exists(program()));
}

TEST_F(ComposeProvider, DownloadsOverASmallCopyThroughPart) {
  std::string body(300, 'x');
  LocalServer server([&](int, const std::string& target) -> std::pair<unsigned, std::string> {
    if (target == "/latest") return {200, body};
    return {404, "missing"};
  });
  fixture.options.compose_download_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/latest";
  testkit::write_file(program(), "too small");
  testkit::write_file(folder / "docker-compose.exe.part", "stale");
  auto host = fixture.make();
  EXPECT_FALSE(host->EnsureComposeProvider(folder.path(), progress));
  EXPECT_EQ(testkit::read_file(program()), body);
  EXPECT_FALSE(fs::exists(folder / "docker-compose.exe.part"));
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Sisteminizde bir compose aracı bulunamadı. docker-compose otomatik olarak indiriliyor "
                          "(yaklaşık 60MB)...",
                          "docker-compose başarıyla indirildi ve kuruldu!"}));

  // Big enough now: kept.
  messages.clear();
  EXPECT_FALSE(host->EnsureComposeProvider(folder.path(), progress));
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(server.requests(), 1);
}

TEST_F(ComposeProvider, NotFoundLeavesNoFile) {
  LocalServer server([](int, const std::string&) -> std::pair<unsigned, std::string> { return {404, "nope"}; });
  fixture.options.compose_download_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/latest";
  EXPECT_EQ(fixture.make()->EnsureComposeProvider(folder.path(), progress).message(),
            "docker-compose indirilemedi, HTTP durum kodu: 404");
  EXPECT_FALSE(fs::exists(program()));
  EXPECT_FALSE(fs::exists(folder / "docker-compose.exe.part"));
}

TEST_F(ComposeProvider, UnreachableServer) {
  fixture.options.compose_download_url = "http://127.0.0.1:" + std::to_string(testkit::free_port()) + "/latest";
  EXPECT_THAT(fixture.make()->EnsureComposeProvider(folder.path(), progress).message(),
              ::testing::StartsWith("docker-compose indirilemedi: "));
  EXPECT_FALSE(fs::exists(folder / "docker-compose.exe.part"));
}

TEST(ComposeProviderChoice, ByEngineAndPath) {
  struct Case {
    const char* engine;
    std::vector<const char*> on_path;
    const char* chosen;  // nullptr: the downloaded program's full path
  } cases[] = {
      {"podman", {"podman-compose", "docker-compose"}, "podman-compose"},
      {"podman", {"docker-compose"}, "docker-compose"},
      {"podman", {}, nullptr},
      {"docker", {"podman-compose", "docker-compose"}, "docker-compose"},
      {"docker", {"podman-compose"}, "podman-compose"},
      {"docker", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.engine) + " with " + std::to_string(c.on_path.size()));
    FakePrograms fakes;
    for (auto name : c.on_path) fakes.add(name, "exit 0");
    HostFixture fixture;
    testkit::TempDir backend;
    auto chosen = fixture.make()->chooseComposeProvider(c.engine, backend.path());
    std::string expected = c.chosen ? c.chosen : (backend / "docker-compose.exe").string();
    EXPECT_EQ(chosen, expected);
    EXPECT_EQ(std::string(std::getenv("PODMAN_COMPOSE_PROVIDER")), expected);
  }
}

TEST(RequiredImages, RedisAndTheRuntimeBaseFromTheSettings) {
  testing::HostFixture fixture;
  fixture.options.required_images.clear();
  ::unsetenv("BEXLO_REDIS_IMAGE");
  ::unsetenv("BEXLO_RUNTIME_BASE_IMAGE");
  auto host = fixture.make();
  EXPECT_EQ(host->options().required_images, (std::vector<std::string>{kDefaultRedisImage, kDefaultRuntimeBaseImage}));
  EXPECT_EQ(host->options().runtime_base_image, kDefaultRuntimeBaseImage);

  // Pinned by digest through the settings; the build starts from the same base.
  const std::string redis = "docker.io/library/redis@sha256:" + std::string(64, 'a');
  const std::string base = "docker.io/library/debian@sha256:" + std::string(64, 'b');
  ::setenv("BEXLO_REDIS_IMAGE", redis.c_str(), 1);
  ::setenv("BEXLO_RUNTIME_BASE_IMAGE", base.c_str(), 1);
  auto pinned = fixture.make();
  ::unsetenv("BEXLO_REDIS_IMAGE");
  ::unsetenv("BEXLO_RUNTIME_BASE_IMAGE");
  EXPECT_EQ(pinned->options().required_images, (std::vector<std::string>{redis, base}));
  EXPECT_EQ(pinned->options().runtime_base_image, base);
}

}  // namespace
}  // namespace bexlo::host
