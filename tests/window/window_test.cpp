// The real window (WebKitGTK under Xvfb) with the setup page and the bridge
// over a scripted runtime: what the user sees at each step, read back from
// the page itself.
#include <gtest/gtest.h>

#include <mutex>

#include "host/core/bridge.h"
#include "host/setup/setup_page.h"
#include "host/window/bridge_binding.h"
#include "host/window/desktop.h"
#include "testkit/temp_dir.h"
#include "window_testing.h"

namespace bexlo::host::window::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One display for the whole program: the toolkit stays connected to the
// first one it opened.
VirtualDisplay& display() {
  static VirtualDisplay shared;
  return shared;
}

// The state of one step's status line.
std::string status_of(const std::string& id) {
  return "(() => { const s = document.getElementById('" + id +
         "'); return { text: s.textContent, look: s.className, color: getComputedStyle(s).color }; })()";
}
std::string shown(const std::string& id) {
  return "getComputedStyle(document.getElementById('" + id + "')).display !== 'none'";
}
std::string enabled(const std::string& id) { return "!document.getElementById('" + id + "').disabled"; }
std::string click(const std::string& id) { return "document.getElementById('" + id + "').click(); true"; }
const char kLogLines[] = "Array.from(document.getElementById('logs-container').childNodes).map((n) => n.textContent)";

const char kBlue[] = "rgb(33, 150, 243)";
const char kGreen[] = "rgb(76, 175, 80)";
const char kRed[] = "rgb(244, 67, 54)";

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display();
    window_ = Window::create(kWindowTitle, kClientWidth, kClientHeight, temp_ / "webview", temp_ / "webview-cache");
    ASSERT_NE(window_, nullptr);
    BridgeOptions options;
    options.open_in_browser = [this](const std::string& url) {
      std::lock_guard hold(opened_lock_);
      opened_.push_back(url);
    };
    bridge_ = std::make_unique<Bridge>(runtime_, *window_, options);
    bind_bridge(*window_, *bridge_);
    setup_address_ = setup::file_address(temp_ / "ai_setup.html");
    window_->set_trusted(
        [this](const std::string& address) { return is_host_document(address, setup_address_, web_.port()); });
  }

  void TearDown() override {
    runtime_.stop();
    if (bridge_) bridge_->wait_for_startup();
    window_.reset();
    bridge_.reset();
  }

  // Shows a fresh setup page and waits until it has loaded.
  void load_setup(Driver& driver) {
    driver.query("window.__previous = true");
    driver.on_window([this] { setup::LoadSetupUI(*window_, temp_.path(), web_.port()); });
    ASSERT_TRUE(
        driver.wait_until("window.__previous !== true && document.readyState === 'complete' && "
                          "document.title === 'AI Powered Tool Suite Setup'"));
  }

  void open(Driver& driver, const std::string& url) {
    driver.query("window.__previous = true");
    driver.on_window([this, url] { window_->navigate(url); });
    ASSERT_TRUE(driver.wait_until("window.__previous !== true && document.readyState === 'complete'"));
  }

  std::string web_address() const { return "http://127.0.0.1:" + std::to_string(web_.port()); }

  FakeWebInterface web_;
  ScriptedRuntime runtime_{web_.port()};
  testkit::TempDir temp_{"bexlo-window"};
  std::string setup_address_;
  std::unique_ptr<Window> window_;
  std::unique_ptr<Bridge> bridge_;
  std::mutex opened_lock_;
  std::vector<std::string> opened_;
};

TEST_F(WindowTest, ReadyMachineTurnsTheThreeStepsGreenAndMovesToTheWebInterface) {
  runtime_.progress = {"Redis başlatılıyor", "Orkestratör bekleniyor"};
  runtime_.hold_start = true;
  runtime_.on_started = [this] { web_.ready = true; };
  Driver(*window_).run([&](Driver& d) {
    load_setup(d);
    EXPECT_EQ(d.value("[window.innerWidth, window.innerHeight]"), json({kClientWidth, kClientHeight}));
    ASSERT_TRUE(
        d.wait_until("document.getElementById('ai-status').textContent.startsWith('Servisler') && "
                     "document.getElementById('logs-container').childNodes.length === 3"));
    EXPECT_EQ(d.value(status_of("wsl-status")),
              json({{"text", "WSL Kurulu ve Hazır!"}, {"look", "status success"}, {"color", kGreen}}));
    EXPECT_EQ(d.value(status_of("podman-status")),
              json({{"text", "Podman Kurulu ve Çalışıyor!"}, {"look", "status success"}, {"color", kGreen}}));
    EXPECT_EQ(d.value(status_of("ai-status")),
              json({{"text", "Servisler başlatılıyor, bu işlem ilk seferde uzun sürebilir..."},
                    {"look", "status progress"},
                    {"color", kBlue}}));
    EXPECT_EQ(d.value(kLogLines), json({"Log akışı başlatıldı...", "Redis başlatılıyor", "Orkestratör bekleniyor"}));
    EXPECT_EQ(d.value(shown("logs-container")), true);
    for (const char* button : {"btn-wsl", "btn-podman", "btn-fix", "btn-ai"}) {
      EXPECT_EQ(d.value(shown(button)), false) << button;
    }
    EXPECT_TRUE(d.snapshot(screenshot_dir() / "setup-page-starting.png"));

    runtime_.release_start();
    ASSERT_TRUE(d.wait_until("document.title === 'Bexlo test web'"));
    const std::string address = d.value("location.href").get<std::string>();
    EXPECT_TRUE(address.starts_with(web_address() + "/?t=")) << address;
    // The web interface gets the bridge as well.
    d.query("window.HostBackendReady().then((ready) => { window.__ready = ready; }); true");
    EXPECT_TRUE(d.wait_until("window.__ready === true"));
    EXPECT_TRUE(d.snapshot(screenshot_dir() / "web-interface.png"));
  });
  EXPECT_EQ(runtime_.wsl_calls, 1);
  EXPECT_EQ(runtime_.engine_calls, 1);
  EXPECT_EQ(runtime_.starts, 1);
}

TEST_F(WindowTest, RebootRequestStopsAtTheFirstStepAndItsButtonRunsThatStepAlone) {
  runtime_.set(runtime_.wsl_errors, {"REBOOT_REQUIRED", ""});
  Driver(*window_).run([&](Driver& d) {
    load_setup(d);
    ASSERT_TRUE(d.wait_until(shown("btn-wsl")));
    EXPECT_EQ(d.value(status_of("wsl-status")),
              json({{"text", "Kurulum tamamlandı, lütfen bilgisayarınızı yeniden başlatın."},
                    {"look", "status error"},
                    {"color", kRed}}));
    EXPECT_EQ(d.value("document.getElementById('btn-wsl').textContent"), "Kontrol Et & Kur");
    EXPECT_EQ(d.value("document.getElementById('podman-status').textContent"), "Bekliyor...");
    EXPECT_EQ(d.value("document.getElementById('ai-status').textContent"), "Bekliyor...");
    EXPECT_EQ(d.value(shown("logs-container")), false);

    d.query(click("btn-wsl"));
    ASSERT_TRUE(d.wait_until("document.getElementById('wsl-status').textContent === 'WSL Kurulu ve Hazır!'"));
    EXPECT_EQ(d.value("document.getElementById('podman-status').textContent"), "Bekliyor...");
  });
  EXPECT_EQ(runtime_.wsl_calls, 2);
  EXPECT_EQ(runtime_.engine_calls, 0);
  EXPECT_EQ(runtime_.starts, 0);
}

// Linux has no WSL: its step is shown as not needed without asking the
// runtime, and a message's line break shows as one.
TEST_F(WindowTest, WithoutWslTheFirstStepIsNotNeededAndLineBreaksShow) {
  runtime_.has_wsl = false;
  runtime_.set(runtime_.engine_errors, {"WSL kurulumu başarısız oldu: exit status 1\nDetay: erişim engellendi"});
  Driver(*window_).run([&](Driver& d) {
    load_setup(d);
    ASSERT_TRUE(d.wait_until(shown("btn-podman")));
    EXPECT_EQ(d.value(status_of("wsl-status")),
              json({{"text", "Gerekli değil: bu sistem WSL kullanmaz."}, {"look", "status success"}, {"color", kGreen}}));
    EXPECT_EQ(d.value(shown("btn-wsl")), false);
    // The text keeps its line break and the status line's style shows it.
    EXPECT_EQ(d.value("[document.getElementById('podman-status').textContent, "
                      "getComputedStyle(document.getElementById('podman-status')).whiteSpace]"),
              json({"WSL kurulumu başarısız oldu: exit status 1\nDetay: erişim engellendi", "pre-line"}));
  });
  EXPECT_EQ(runtime_.wsl_calls, 0);
}

TEST_F(WindowTest, PodmanFailuresOfTheMachineAlsoOfferTheRepair) {
  struct Case {
    std::string result;
    bool repair;
  };
  const std::vector<Case> cases = {
      {"podman machine start: exit status 125: Error: vm already running", true},
      {"Cannot CONNECT to Podman socket", true},
      {"ssh: handshake failed", true},
      {"Sanal Makine yanıt vermiyor", true},
      {"Timeout while waiting for the engine", true},
      {"Podman veya Docker sisteminizde bulunamadı! Lütfen bir container motoru kurun", false},
      {"exit status 1", false},
  };
  Driver(*window_).run([&](Driver& d) {
    for (const Case& c : cases) {
      runtime_.set(runtime_.engine_errors, {c.result});
      load_setup(d);
      ASSERT_TRUE(d.wait_until(shown("btn-podman"))) << c.result;
      EXPECT_EQ(d.value(status_of("podman-status")),
                json({{"text", c.result}, {"look", "status error"}, {"color", kRed}}));
      EXPECT_EQ(d.value(shown("btn-fix")), c.repair) << c.result;
      EXPECT_EQ(d.value("document.getElementById('ai-status').textContent"), "Bekliyor...");
    }

    // The repair: a failed one keeps "Kontrol Et" disabled, a good one
    // enables it, and the check then runs that step alone.
    runtime_.set(runtime_.engine_errors, {"exit status 125", ""});
    runtime_.set(runtime_.repair_errors, {"makine silinemedi", ""});
    load_setup(d);
    ASSERT_TRUE(d.wait_until(shown("btn-fix")));
    d.query(click("btn-fix"));
    ASSERT_TRUE(d.wait_until("document.getElementById('podman-status').textContent === 'makine silinemedi'"));
    EXPECT_EQ(d.value(enabled("btn-podman")), false);
    EXPECT_EQ(d.value(enabled("btn-fix")), true);
    d.query(click("btn-fix"));
    ASSERT_TRUE(
        d.wait_until("document.getElementById('podman-status').textContent === "
                     "'Onarım başarılı! Lütfen Kontrol Et butonuna tekrar basın.'"));
    EXPECT_EQ(d.value(status_of("podman-status"))["color"], kGreen);
    EXPECT_EQ(d.value(enabled("btn-podman")), true);
    d.query(click("btn-podman"));
    ASSERT_TRUE(d.wait_until("document.getElementById('podman-status').textContent === 'Podman Kurulu ve Çalışıyor!'"));
    EXPECT_EQ(d.value("document.getElementById('ai-status').textContent"), "Bekliyor...");
    EXPECT_TRUE(d.snapshot(screenshot_dir() / "setup-page-repaired.png"));
  });
  EXPECT_EQ(runtime_.repair_calls, 2);
  EXPECT_EQ(runtime_.starts, 0);
}

TEST_F(WindowTest, FailedStartShowsItsErrorAndASecondPressStartsWithAFreshLog) {
  runtime_.progress = {"<b>kalın</b> & <img src=x onerror=\"window.__injected=1\">"};
  runtime_.start_error = "Redis başlatılamadı: exit status 1";
  Driver(*window_).run([&](Driver& d) {
    load_setup(d);
    ASSERT_TRUE(d.wait_until(shown("btn-ai")));
    EXPECT_EQ(d.value(status_of("ai-status")),
              json({{"text", "Hata: Redis başlatılamadı: exit status 1"}, {"look", "status error"}, {"color", kRed}}));
    EXPECT_EQ(d.value(kLogLines), json({"Log akışı başlatıldı...", runtime_.progress[0]}));
    // Markup in a message is text, never elements.
    EXPECT_EQ(d.value("document.querySelectorAll('#logs-container b, #logs-container img').length"), 0);
    EXPECT_EQ(d.value("window.__injected === undefined"), true);
    EXPECT_TRUE(d.snapshot(screenshot_dir() / "setup-page-failed.png"));

    runtime_.progress = {"ikinci deneme"};
    runtime_.hold_start = true;
    d.query(click("btn-ai"));
    ASSERT_TRUE(
        d.wait_until("document.getElementById('logs-container').childNodes.length === 2 && "
                     "document.getElementById('logs-container').lastChild.textContent === 'ikinci deneme'"));
    EXPECT_EQ(d.value(kLogLines), json({"Log akışı başlatıldı...", "ikinci deneme"}));
    EXPECT_EQ(d.value(status_of("ai-status"))["look"], "status progress");
  });
  EXPECT_EQ(runtime_.starts, 2);
}

TEST_F(WindowTest, BridgeServesCallsOneAtATimeInOrderAndRejectsWrongArguments) {
  runtime_.worker_call_time = 150ms;
  Driver(*window_).run([&](Driver& d) {
    open(d, web_address() + "/calls");
    d.query(R"js(
      window.__results = null;
      const settle = (p) => p.then((value) => ({ value: value }), (error) => ({ rejected: String(error) }));
      Promise.all([
        settle(HostStartTool("worker-merge")),
        settle(HostStopTool("worker-split")),
        settle(HostStartTool("worker-ocr")),
        settle(HostStartTool()),
        settle(HostStartTool(5)),
        settle(HostCheckWSL("extra")),
        settle(HostOpenURL({ url: "https://example.org" })),
        settle(HostStartAI(1, 2)),
        settle(HostStartTool("worker-merge; rm -rf ~")),
        settle(HostBackendReady()),
        settle(HostOpenURL("https://example.org/a b")),
        settle(HostOpenURL("javascript:alert(1)")),
        settle(HostStopLiveTranscribe()),
      ]).then((results) => { window.__results = results; });
      true)js");
    ASSERT_TRUE(d.wait_until("window.__results !== null"));
    EXPECT_EQ(d.value("window.__results"), json::parse(R"([
                {"value": "OK"}, {"value": "OK"}, {"value": "OK"},
                {"rejected": "HostStartTool takes 1 argument, not 0"},
                {"rejected": "HostStartTool: argument 1 must be a text, not number"},
                {"rejected": "HostCheckWSL takes 0 arguments, not 1"},
                {"rejected": "HostOpenURL: argument 1 must be a text, not object"},
                {"rejected": "HostStartAI takes 0 arguments, not 2"},
                {"value": "Geçersiz worker adı: worker-merge; rm -rf ~"},
                {"value": false},
                {"value": null}, {"value": null},
                {"value": "OK"}
              ])"));
  });
  EXPECT_EQ(runtime_.worker_calls(), (std::vector<std::string>{"start worker-merge", "stop worker-split",
                                                               "start worker-ocr", "stop worker-live-transcription"}));
  EXPECT_FALSE(runtime_.overlapped);
  EXPECT_EQ(runtime_.wsl_calls, 0);
  EXPECT_EQ(runtime_.starts, 0);
  EXPECT_EQ(opened_, std::vector<std::string>{"https://example.org/a%20b"});
}

// The live service's start may wait minutes for it: the page's other calls
// are answered meanwhile.
TEST_F(WindowTest, ALongLiveServiceWaitHoldsUpNoOtherCall) {
  runtime_.hold_live = true;
  Driver(*window_).run([&](Driver& d) {
    open(d, web_address() + "/calls");
    d.query(R"js(
      window.__live = null; window.__stop = null;
      HostStartLiveTranscribe("https://example.org/stream").then((v) => { window.__live = v; });
      HostStopTool("worker-ocr").then((v) => { window.__stop = v; });
      true)js");
    ASSERT_TRUE(d.wait_until("window.__stop !== null"));
    EXPECT_EQ(d.value("window.__stop"), "OK");
    EXPECT_EQ(d.value("window.__live"), nullptr);
    runtime_.release_live();
    ASSERT_TRUE(d.wait_until("window.__live !== null"));
    EXPECT_EQ(d.value("window.__live"), "OK");
  });
}

TEST_F(WindowTest, ProgressAndOutcomeTextsArriveIntact) {
  const std::vector<std::string> texts = {
      R"(say "merhaba" and 'hi')",
      R"(C:\Users\ayşe\AppData\ and \n as two characters)",
      "two\nlines\r\nand a\ttab",
      "</script><script>window.__injected = 1</script>",
      "<img src=x onerror=\"window.__injected = 1\">",
      "`${window.__injected = 1}` and \");window.__injected=1;(\"",
      "line\u2028separator\u2029paragraph",
      "Türkçe ğüşiöç ĞÜŞİÖÇ 🚀",
      std::string("nul\x01"
                  "control\x1f"
                  "chars"),
  };
  runtime_.set(runtime_.wsl_errors, {"REBOOT_REQUIRED"});  // the page stops at the first step
  Driver(*window_).run([&](Driver& d) {
    load_setup(d);
    ASSERT_TRUE(d.wait_until(shown("btn-wsl")));
    for (const auto& text : texts) {
      d.on_window([&] { window_->evaluate(append_log_script(text)); });
      ASSERT_TRUE(d.wait_until("document.getElementById('logs-container').childNodes.length > 0"));
      EXPECT_EQ(d.value("document.getElementById('logs-container').lastChild.textContent"), text);
      d.on_window([&] { window_->evaluate(on_ai_complete_script(text)); });
      EXPECT_EQ(d.value("document.getElementById('ai-status').textContent"), "Hata: " + text);
    }
    EXPECT_EQ(d.value("document.getElementById('logs-container').childNodes.length"), texts.size());
    EXPECT_EQ(d.value("window.__injected === undefined"), true);
    d.on_window([&] { window_->evaluate(on_ai_complete_script("OK")); });
    EXPECT_EQ(d.value(status_of("ai-status")),
              json({{"text", "Başarılı! Arayüze geçiliyor..."}, {"look", "status success"}, {"color", kGreen}}));
  });
}

TEST_F(WindowTest, OnlyTheHostsOwnPagesMayCallTheHost) {
  FakeWebInterface elsewhere;
  Driver(*window_).run([&](Driver& d) {
    open(d, "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/page");
    d.query(
        "window.__answer = null; HostCheckWSL().then((v) => { window.__answer = { value: v }; }, "
        "(e) => { window.__answer = { rejected: String(e) }; }); true");
    ASSERT_TRUE(d.wait_until("window.__answer !== null"));
    EXPECT_EQ(d.value("window.__answer"), json({{"rejected", "this page may not call the host"}}));

    // On the host's own page: names the host never bound and malformed
    // messages are refused, never left hanging.
    open(d, web_address() + "/page");
    d.query(R"js(
      window.__answers = null;
      const channel = window.webkit.messageHandlers.bexlo;
      const settle = (p) => p.then((value) => ({ value: value }), (error) => ({ rejected: String(error.message || error) }));
      Promise.all([
        settle(channel.postMessage(JSON.stringify({ name: "HostFormatDisk", args: [] }))),
        settle(channel.postMessage("not json")),
        settle(channel.postMessage(JSON.stringify({ name: "HostCheckWSL" }))),
        settle(channel.postMessage(42)),
      ]).then((answers) => { window.__answers = answers; });
      true)js");
    ASSERT_TRUE(d.wait_until("window.__answers !== null"));
    EXPECT_EQ(d.value("window.__answers"), json::parse(R"([
      {"rejected": "HostFormatDisk is not bound"},
      {"rejected": "malformed bridge call"},
      {"rejected": "malformed bridge call"},
      {"rejected": "malformed bridge call"}
    ])"));
  });
  EXPECT_EQ(runtime_.wsl_calls, 0);
}

TEST(HostDocument, IsTheSetupPageOrTheOrchestratorsInterface) {
  const std::string setup = "file:///run/user/1000/ai_setup.html";
  struct Case {
    std::string address;
    bool host;
  };
  const std::vector<Case> cases = {
      {"file:///run/user/1000/ai_setup.html", true},
      {"file:///run/user/1000/ai_setup.html?x=1", true},
      {"file:///run/user/1000/ai_setup.html.evil", false},
      {"file:///tmp/ai_setup.html", false},
      {"http://127.0.0.1:8188", true},
      {"http://127.0.0.1:8188/?t=1700000000000", true},
      {"http://localhost:8188/index.html", true},
      {"http://127.0.0.1:81880/", false},
      {"http://127.0.0.1:8189/", false},
      {"http://127.0.0.1:8188.evil.example/", false},
      {"http://127.0.0.1:8188@evil.example/", false},
      {"https://127.0.0.1:8188/", false},
      {"http://example.org/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_host_document(c.address, setup, 8188), c.host) << c.address;
  EXPECT_FALSE(is_host_document("", "", 8188));
}

}  // namespace
}  // namespace bexlo::host::window::testing
