// bexlo-live: the live transcription service.
#include <csignal>
#include <iostream>

#include "live/broadcasts.h"
#include "live/logging.h"
#include "live/service.h"
#include "live/settings.h"

int main(int argc, char** argv) {
  using namespace bexlo::live;
  std::signal(SIGPIPE, SIG_IGN);
  std::optional<CommandLine> line;
  try {
    line = parse_command_line(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  if (!line) return 0;
  Settings settings = load_settings();
  if (line->port) settings.web_port = *line->port;
  settings.startup_stream = line->stream;
  try {
    BroadcastLayer broadcasts;
    Service service(std::move(settings), broadcasts.hooks());
    return service.run();
  } catch (const std::exception& e) {
    logger("main")->error("{}", e.what());
    return 1;
  }
}
