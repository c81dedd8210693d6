// Starting programs on Windows: the command-line quoting, hidden windows,
// output, input, environment, limits and stopping, against the fake engine
// programs built next to these tests.
#include "core/process.h"

#include <gtest/gtest.h>
#include <windows.h>
// needs windows.h first
#include <shellapi.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/command_line.h"
#include "host/platform/platform.h"

namespace bexlo::process {
namespace {

using namespace std::chrono_literals;

std::string fake(const char* name) {
  return (host::platform::ExecutableDir() / "fakes" / (std::string(name) + ".exe")).string();
}

std::string narrow(const wchar_t* text) {
  char out[4096];
  int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof(out), nullptr, nullptr);
  return size > 0 ? std::string(out) : std::string();
}

std::wstring widen(const std::string& text) {
  wchar_t out[4096];
  int size = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out, 4096);
  return size > 0 ? std::wstring(out) : std::wstring();
}

struct QuotingCase {
  std::vector<std::string> argv;
  std::string line;
};

const std::vector<QuotingCase>& quoting_cases() {
  static const std::vector<QuotingCase> cases{
      {{"podman", "--version"}, R"(podman --version)"},
      {{"wsl", "-d", "podman-machine-default", "--", "echo", ""}, R"(wsl -d podman-machine-default -- echo "")"},
      {{"podman", "C:\\Program Files\\Bexlo"}, R"(podman "C:\Program Files\Bexlo")"},
      {{"podman", "C:\\a b\\"}, R"(podman "C:\a b\\")"},
      {{"podman", "say \"hi\""}, R"(podman "say \"hi\"")"},
      {{"podman", "back\\\"quote"}, R"(podman "back\\\"quote")"},
      {{"podman", "C:\\plain\\path"}, R"(podman C:\plain\path)"},
      {{"podman", "tab\there"}, "podman \"tab\there\""},
      {{"podman", "x;& | <y> %PATH% ^"}, R"(podman "x;& | <y> %PATH% ^")"},
      {{"podman", "Ağ çözümü"}, R"(podman "Ağ çözümü")"},
  };
  return cases;
}

TEST(WindowsCommandLine, QuotesAsTheTableSaysAndSplitsBack) {
  for (const auto& [argv, line] : quoting_cases()) {
    SCOPED_TRACE(line);
    EXPECT_EQ(WindowsCommandLine(argv), line);
    int count = 0;
    std::wstring wide = widen(WindowsCommandLine(argv));
    wchar_t** split = ::CommandLineToArgvW(wide.c_str(), &count);
    ASSERT_NE(split, nullptr);
    std::vector<std::string> back;
    for (int i = 0; i < count; ++i) back.push_back(narrow(split[i]));
    ::LocalFree(split);
    EXPECT_EQ(back, argv);
  }
}

TEST(RunProgram, ArgumentsArriveUnchangedInAHiddenWindow) {
  for (const auto& [argv, line] : quoting_cases()) {
    SCOPED_TRACE(line);
    Command command;
    command.argv = argv;
    command.argv[0] = fake(argv[0] == "wsl" ? "wsl" : "podman");
    command.output = Output::Stdout;
    command.time_limit = 20s;
    auto result = run(command);
    ASSERT_TRUE(result.ok()) << result.error;
    std::string expected = "window=hidden\n";
    for (std::size_t i = 1; i < argv.size(); ++i) expected += "arg=[" + argv[i] + "]\n";
    EXPECT_EQ(result.output, expected);
  }
}

TEST(RunProgram, ProgramsAreFoundOnThePathOfTheChild) {
  Command command;
  command.argv = {"podman", "--version"};
  command.env["PATH"] = (host::platform::ExecutableDir() / "fakes").string();
  command.output = Output::Stdout;
  command.time_limit = 20s;
  auto result = run(command);
  EXPECT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.output, "window=hidden\narg=[--version]\n");

  command.argv = {"no-such-engine", "--version"};
  result = run(command);
  EXPECT_FALSE(result.started);
  EXPECT_FALSE(result.ok());
}

TEST(RunProgram, StatusStreamsInputAndEnvironment) {
  Command command;
  command.argv = {fake("podman"), "--stderr", "boom", "--exit", "3"};
  command.output = Output::Combined;
  command.time_limit = 20s;
  auto result = run(command);
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.error, "exit status 3");
  EXPECT_NE(result.output.find("\nboom\n"), std::string::npos);

  command.output = Output::Stdout;
  result = run(command);
  EXPECT_EQ(result.output.find("\nboom\n"), std::string::npos);

  command.argv = {fake("podman"), "--echo-stdin"};
  command.stdin_data = std::string(200'000, 'x') + "end";  // more than a pipe holds
  result = run(command);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_NE(result.output.find(std::string(200'000, 'x') + "end"), std::string::npos);
  command.stdin_data.reset();

  ::SetEnvironmentVariableW(L"BEXLO_DROPPED", L"here");
  command.argv = {fake("podman"), "--env", "BEXLO_SET", "--env", "BEXLO_DROPPED"};
  command.env["bexlo_set"] = "değer";  // names compare without case
  command.env["BEXLO_DROPPED"] = std::nullopt;
  result = run(command);
  ::SetEnvironmentVariableW(L"BEXLO_DROPPED", nullptr);
  EXPECT_NE(result.output.find("BEXLO_SET=değer"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("BEXLO_DROPPED unset"), std::string::npos) << result.output;
}

TEST(RunProgram, LinesArriveOneByOne) {
  Command command;
  command.argv = {fake("wsl"), "-l", "-v"};
  command.output = Output::Lines;
  command.time_limit = 20s;
  std::vector<std::string> lines;
  command.on_line = [&](const std::string& line) { lines.push_back(line); };
  auto result = run(command);
  EXPECT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(lines, (std::vector<std::string>{"window=hidden", "arg=[-l]", "arg=[-v]"}));
}

bool process_ends(DWORD id, std::chrono::milliseconds limit) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, id);
  if (process == nullptr) return true;
  bool ended = ::WaitForSingleObject(process, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}

TEST(RunProgram, TimeLimitEndsTheProgramAndWhatItStarted) {
  Command command;
  command.argv = {fake("podman"), "--spawn-sleeper", "--sleep", "60000"};
  command.output = Output::Stdout;
  command.time_limit = 1500ms;
  auto begin = std::chrono::steady_clock::now();
  auto result = run(command);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.error, "timed out after 1500ms");
  auto at = result.output.find("sleeper=");
  ASSERT_NE(at, std::string::npos) << result.output;
  DWORD sleeper = static_cast<DWORD>(std::stoul(result.output.substr(at + 8)));
  EXPECT_TRUE(process_ends(sleeper, 10s));
}

TEST(ChildProgram, RunsAlongsideAndStops) {
  auto log = std::filesystem::path(testing::TempDir()) / "bexlo-child.log";
  std::filesystem::remove(log);
  Command command;
  command.argv = {fake("podman"), "machine", "start", "--sleep", "60000"};
  command.output = Output::LogFile;
  command.log_file = log;
  auto child = Child::spawn(command);
  EXPECT_GT(child.pid(), 0);
  EXPECT_TRUE(child.running());
  EXPECT_FALSE(child.wait_for(200ms));
  auto read_log = [&] {
    std::ifstream in(log);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Stopped only once it has written its report, which a slow start delays.
  for (int i = 0; i < 2000 && read_log().find("arg=[start]") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  auto result = child.stop();
  EXPECT_FALSE(child.running());
  EXPECT_FALSE(result.ok());

  command.argv = {fake("podman"), "--exit", "0"};
  auto quick = Child::spawn(command);
  auto ended = quick.wait_for(20s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->ok()) << ended->error;
  // Both wrote their report to the log, the second after the first.
  std::string text = read_log();
  EXPECT_NE(text.find("arg=[machine]\narg=[start]"), std::string::npos) << text;
  EXPECT_NE(text.find("arg=[--exit]\narg=[0]"), std::string::npos) << text;

  command.argv = {fake("podman"), "--sleep", "60000"};
  command.time_limit = 500ms;
  auto limited = Child::spawn(command);
  auto limited_end = limited.wait_for(20s);
  ASSERT_TRUE(limited_end);
  EXPECT_TRUE(limited_end->timed_out);

  command.argv = {"no-such-engine"};
  EXPECT_THROW(Child::spawn(command), std::runtime_error);
}

}  // namespace
}  // namespace bexlo::process
