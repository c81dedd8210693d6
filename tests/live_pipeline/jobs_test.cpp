/*
 * Runs JobManager on a real event loop with its surroundings replaced: shell scripts stand in for
 * the decoder and the resolver, a queue of prepared results for the recogniser, and recording
 * objects for the viewers. Audio from the decoder script leads to recognitions, whose text becomes
 * viewer messages and lines in a transcript file. Each test body is a coroutine given to
 * Fixture::run, which stops all jobs once the body returns. What was recorded outlives the jobs,
 * so it can be checked afterwards.
 */
#include "live/jobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "loop_driver.h"
#include "testkit/temp_dir.h"

namespace bexlo::live {
namespace {

using testing::run_driver;
using testing::settle;
using testing::until;

// Viewers that keep every message they were sent.
struct RecordingViewers : ConnectionManager {
  std::vector<std::string> messages;
  Task<void> broadcast(std::string type, std::string text, std::optional<long long> number) override {
    messages.push_back(viewer_message(type, text, number));
    co_return;
  }
  // A fixed number that the job list must repeat in its "viewers" field.
  std::size_t viewer_count() const override { return 2; }
};

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The jobs member comes last so that it is destroyed first: its callbacks use the script, the
// viewers and the loop through this object.
struct Fixture {
  testkit::TempDir dir;
  EventLoop loop{4};
  Settings settings;
  // Results handed out in order, one per recognition. Once it is empty, further recognitions
  // return no segments.
  std::deque<TranscriptionResult> script;
  int recognitions = 0;
  std::map<std::string, std::shared_ptr<RecordingViewers>> viewers;
  std::unique_ptr<JobManager> jobs;

  Fixture() {
    settings = default_settings(dir.path());
    settings.step_sec = 0;
    // The decoder plays 9 seconds of audio at once, then stays silent.
    const auto pcm = dir.path() / "audio.pcm";
    // 32000 bytes are one second of 16-bit mono audio at 16 kHz, so this is 288000 bytes. The
    // temporary stream closes at the end of the statement, so the file is complete before a
    // decoder reads it.
    std::ofstream(pcm, std::ios::binary) << std::string(9 * 32000, '\x01');
    const auto decoder = dir.path() / "decoder";
    // exec puts sleep in the shell's own process, so ending that process leaves no sleep behind.
    // The script ignores its arguments.
    std::ofstream(decoder) << "#!/bin/sh\ncat '" << pcm.string() << "'\nexec sleep 60\n";
    ::chmod(decoder.c_str(), 0755);
    settings.ffmpeg_program = decoder.string();
    // The resolver finds a playable address for any page.
    const auto resolver = dir.path() / "resolver";
    std::ofstream(resolver) << "#!/bin/sh\necho '{\"url\": \"http://127.0.0.1:9/live.m3u8\"}'\n";
    ::chmod(resolver.c_str(), 0755);
    settings.resolver_program = resolver.string();
    jobs = std::make_unique<JobManager>(
        loop, settings,
        [this](std::string) -> Task<TranscriptionResult> {
          ++recognitions;
          TranscriptionResult r;
          if (!script.empty()) {
            r = std::move(script.front());
            script.pop_front();
          }
          r.audio_seconds = 8.0;
          co_return r;
        },
        nullptr, settings.transcripts_dir(),
        [this](const std::string& id) {
          // The map shares ownership, so the messages can still be read after the job has been
          // stopped and removed.
          auto v = std::make_shared<RecordingViewers>();
          viewers[id] = v;
          return v;
        });
  }
  void run(std::function<Task<void>()> driver) {
    // This lambda is a temporary that may be gone while its coroutine is still suspended, so it
    // captures nothing. Its parameters are copied into the coroutine and live as long as it does.
    run_driver(loop, [](Fixture* self, std::function<Task<void>()> body) -> Task<void> {
      co_await body();
      co_await self->jobs->stop_all();
    }(this, std::move(driver)));
  }
};

TEST(LiveJobs, BroadcastFromCaptureToTranscriptAndViewers) {
  Fixture f;
  // The first text has no sentence end and stays partial. The second replaces it: "Bugün hava
  // güzel." is complete and becomes final number 1, and "Yarın" is left over as a new partial.
  // That makes the three messages awaited below.
  f.script = {TranscriptionResult{{{" Merhaba", 0, 2, 0.0, -0.1}}, {}},
              TranscriptionResult{{{" Bugün hava güzel. Yarın", 0, 8, 0.0, -0.1}}, {}}};
  std::filesystem::path file;
  f.run([&]() -> Task<void> {
    // The spaces around the address are dropped. The identifier joins the v parameter, cut at the
    // "&", with the job's number.
    const auto job = f.jobs->start("  https://www.youtube.com/watch?v=abcDEF123&t=1 ");
    EXPECT_EQ(job->id, "abcDEF123-1");
    EXPECT_EQ(job->url, "https://www.youtube.com/watch?v=abcDEF123&t=1");
    file = job->store->path();
    co_await until([&] { return f.viewers["abcDEF123-1"]->messages.size() == 3; }, "three viewer messages");
    const Json list = f.jobs->list();
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], "abcDEF123-1");
    EXPECT_EQ(list[0]["started"], iso_local_time(job->started));
    EXPECT_EQ(list[0]["viewers"], 2);
    EXPECT_EQ(list[0]["error"], "");
    EXPECT_EQ(list[0]["running"], true);
    EXPECT_TRUE(co_await f.jobs->stop("abcDEF123-1"));
    // The pointer held here keeps the job usable after the manager has let it go; a second stop
    // finds nothing and returns false.
    EXPECT_FALSE(job->running());
    EXPECT_FALSE(co_await f.jobs->stop("abcDEF123-1"));
    EXPECT_EQ(f.jobs->get("abcDEF123-1"), nullptr);
    EXPECT_TRUE(f.jobs->list().empty());
  });
  EXPECT_EQ(f.viewers["abcDEF123-1"]->messages,
            (std::vector<std::string>{R"({"type":"partial","text":"Merhaba"})",
                                      R"({"type":"final","text":"Bugün hava güzel.","seg_id":1})",
                                      R"({"type":"partial","text":"Yarın"})"}));
  // Only finals (and corrections) reach the file.
  const std::string text = read(file);
  // Skips the 19 leading characters of the name, which the test does not fix. The rest holds the
  // video's identifier without the job number.
  EXPECT_EQ(file.filename().string().substr(19), "_abcDEF123.jsonl");
  // The pattern stops where the time begins, as that differs from run to run.
  EXPECT_NE(text.find(R"({"type":"final","text":"Bugün hava güzel.","ts":")"), std::string::npos) << text;
  EXPECT_EQ(text.find("partial"), std::string::npos);
  const RenderedTranscript r = render_segments(file);
  EXPECT_EQ(r.meta["url"], "https://www.youtube.com/watch?v=abcDEF123&t=1");
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].text, "Bugün hava güzel.");
}

TEST(LiveJobs, RefusalsAndNewIdentifiers) {
  Fixture f;
  f.run([&]() -> Task<void> {
    // Returns the refusal's text, or "" if the address was accepted, in which case a job has been
    // started.
    const auto refused = [&](const std::string& url) -> std::string {
      try {
        f.jobs->start(url);
      } catch (const JobRefused& e) {
        return e.what();
      }
      return "";
    };
    EXPECT_EQ(refused(" \t "), "URL boş olamaz");
    // The identifier "abc" is not used and the name falls back to "yayin", while the longer
    // "XYZxyz789" below is kept. Refused calls use up no number: the jobs get 1 and 2 despite the
    // refusals before them.
    const auto first = f.jobs->start("https://www.youtube.com/watch?v=abc");
    EXPECT_EQ(first->id, "yayin-1");
    // The trailing space does not hide the duplicate, so addresses are compared after trimming.
    EXPECT_EQ(refused("https://www.youtube.com/watch?v=abc "), "Bu yayın zaten deşifre ediliyor");
    const auto other = f.jobs->start("https://youtu.be/XYZxyz789");
    EXPECT_EQ(other->id, "XYZxyz789-2");
    const Json list = f.jobs->list();
    EXPECT_EQ(list.size(), 2u);
    // ASSERT macros use a plain return, which a coroutine cannot have, so this guards the indexing
    // below. Fixture::run still stops the jobs.
    if (list.size() != 2) co_return;
    EXPECT_EQ(list[0]["id"], "yayin-1");  // start order
    EXPECT_EQ(list[1]["id"], "XYZxyz789-2");
    EXPECT_TRUE(co_await f.jobs->stop("yayin-1"));
    // The same address again after a stop: a new job with its own file.
    const auto again = f.jobs->start("https://www.youtube.com/watch?v=abc");
    // Numbers are not reused: the stopped job's 1 stays taken and the next is 3.
    EXPECT_EQ(again->id, "yayin-3");
    EXPECT_NE(again->store->path(), first->store->path());
    EXPECT_TRUE(std::filesystem::exists(first->store->path()));
  });
  EXPECT_TRUE(f.jobs->list().empty());
}

TEST(LiveJobs, StreamProblemsShowInTheList) {
  Fixture f;
  f.settings.ffmpeg_program = (f.dir.path() / "missing-decoder").string();
  // Replaces the fixture's manager with one built from the changed settings. It gets no viewer
  // factory, hence the viewer count of 0 below.
  f.jobs = std::make_unique<JobManager>(
      f.loop, f.settings, [](std::string) -> Task<TranscriptionResult> { co_return TranscriptionResult{}; }, nullptr,
      f.settings.transcripts_dir());
  f.run([&]() -> Task<void> {
    f.jobs->start("ftp://example.invalid/live");
    // start() accepts the address; the problem appears in the list only later, and the job still
    // counts as running.
    co_await until([&] { return f.jobs->list()[0]["error"] != ""; }, "the stream's error");
    EXPECT_EQ(f.jobs->list()[0]["error"], "Yayın adresi çözülemedi: Geçerli bir HTTP/HTTPS yayın adresi girin.");
    EXPECT_EQ(f.jobs->list()[0]["viewers"], 0);
    EXPECT_EQ(f.jobs->list()[0]["running"], true);
  });
}

}  // namespace
}  // namespace bexlo::live
