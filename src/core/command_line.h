#pragma once
// Windows has no argument vector: a child gets one command-line string and
// splits it back itself (CommandLineToArgvW and the C runtime use the same
// rules). These join an argument vector so that it splits back unchanged.
#include <string>
#include <vector>

namespace bexlo::process {

// One argument, quoted only when it must be: empty, or holding a space, tab,
// newline, vertical tab or double quote. Inside quotes, backslashes are
// doubled only where they precede a quote (or the closing quote).
std::string QuoteWindowsArgument(const std::string& argument);
// The arguments quoted and joined by single spaces.
std::string WindowsCommandLine(const std::vector<std::string>& argv);

}  // namespace bexlo::process
