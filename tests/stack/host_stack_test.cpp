// The host's container start-up, worker control and shut-down over the real
// backend tree: a stand-in engine answers like Podman, and its compose
// subcommand holds every call against the extracted compose file with
// docker-compose's own reading of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_testing.h"
#include "stack_files.h"
#include "testkit/temp_dir.h"

namespace bexlo::stack_testing {
namespace {

namespace fs = std::filesystem;
using host::testing::FakePrograms;
using host::testing::HostFixture;

// compose: the file in the working folder must be valid (with the profile
// when the call names it), and a named service must be one of it.
// $FAKE_DIR/plain-services gets what a plain `up` starts.
// docker-compose's answer for a file is kept by the file's digest, so the
// many calls of one test read it once.
const std::string kEngine = R"(
if [ "$1" = compose ]; then
  shift
  [ "$1" = version ] && exit 0
  [ "$1 $2" = "-p backend" ] || { echo "no project name"; exit 3; }
  shift 2
  profile=
  if [ "$1" = --profile ]; then profile="--profile $2"; shift 2; fi
  sum=$(sha256sum docker-compose.yml | cut -c1-64) || exit 4
  services="$FAKE_DIR/services-$sum${profile:+-ondemand}"
  if [ ! -f "$services" ]; then
    /usr/bin/docker-compose -p backend $profile config --services > "$services.part" || exit 4
    mv "$services.part" "$services"
  fi
  case "$1" in
    up)
      shift
      [ "$1" = -d ] || exit 5
      shift
      [ "$1" = --force-recreate ] && shift
      if [ -z "$1" ]; then
        /usr/bin/docker-compose -p backend config | python3 -c 'import sys, yaml
services = yaml.safe_load(sys.stdin)["services"]
print(" ".join(sorted(name for name, s in services.items() if "profiles" not in s)))' > "$FAKE_DIR/plain-services"
        exit 0
      fi
      grep -qx "$1" "$services" || { echo "no such service: $1"; exit 6; }
      echo "Container backend-$1-1 Started"; exit 0;;
    stop) exit 0;;
  esac
  exit 7
fi
exit 0)";

struct RealStack : ::testing::Test {
  FakePrograms fakes;
  HostFixture fixture;
  std::unique_ptr<host::Host> host;
  fs::path backend;

  void SetUp() override {
    fakes.add("podman", kEngine);
    fixture.options.control_port = static_cast<std::uint16_t>(testkit::free_port());
    fixture.options.tree = host::directory_tree(kTree);
    host = std::make_unique<host::Host>(fixture.options);
    backend = host->GetBackendDir();
    // The recogniser's source comes with its own program; where this tree
    // has none yet, a stand-in lets the image step read it.
    const auto& server = fixture.options.patched_server_source;
    if (!fixture.options.tree->contains(server)) testkit::write_file(backend / server / "stand-in.cpp", "\n");
  }
};

TEST_F(RealStack, StartsTheBaseThenEveryWorkerByNameAndStops) {
  std::vector<std::string> messages;
  auto error = host->StartContainers([&](const std::string& m) { messages.push_back(m); });
  ASSERT_FALSE(error) << error.message() << "\n" << ::testing::PrintToString(fakes.calls());

  // The image was built from the extracted recipe with the backend folder as
  // context, and a plain up starts only Redis and the orchestrator.
  auto builds = fakes.calls_starting("podman build");
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_THAT(builds[0].args, ::testing::EndsWith(" -f " + (backend / "services/runtime/Dockerfile").string() + " " +
                                                  backend.string()));
  EXPECT_EQ(testkit::read_file(backend / "docker-compose.yml"), testkit::read_file(kCompose));
  EXPECT_EQ(testkit::read_file(fakes.state_dir() / "plain-services"), "orchestrator redis\n");

  for (const auto& worker : host::allowed_workers()) {
    auto started = host->startComposeWorker("podman", backend, worker);
    EXPECT_FALSE(started.error) << worker << ": " << started.error.message() << "\n" << started.output;
    EXPECT_THAT(testkit::read_file(backend / ("worker-" + worker + "-compose.log")),
                ::testing::HasSubstr("Container backend-" + worker + "-1 Started"));
  }
  host->StopContainers();
  auto stops = fakes.calls_starting("podman compose -p backend --profile ondemand stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].cwd, backend.string());
}

}  // namespace
}  // namespace bexlo::stack_testing
