/*
 * Runs soffice and pandoc as child processes for tests that need a second opinion on a document.
 * Both helpers build an argument list, set a time limit and run it. A failed run is reported with
 * EXPECT_TRUE, which doesn't stop the caller, so the returned text may then be empty or partial.
 */
#include "pdf_to_docx/office.h"

#include <gtest/gtest.h>

#include "core/process.h"

namespace bexlo::docx_testing {

using namespace std::chrono_literals;

std::string libreoffice_convert(const std::vector<std::filesystem::path>& files, const std::string& format,
                                const std::filesystem::path& out_dir, const std::string& input_filter) {
  // soffice hands its work to an instance already running on the same profile, so a separate
  // profile keeps this run apart.
  const std::filesystem::path profile = out_dir / "lo-profile";
  process::Command command;
  command.argv = {"soffice", "-env:UserInstallation=file://" + profile.string(), "--headless", "--norestore"};
  if (!input_filter.empty()) command.argv.push_back("--infilter=" + input_filter);
  command.argv.insert(command.argv.end(), {"--convert-to", format, "--outdir", out_dir.string()});
  for (const auto& f : files) command.argv.push_back(f.string());
  command.time_limit = 180s;  // a cold start on a loaded two-core machine is slow
  command.env["HOME"] = out_dir.string();
  const process::Result result = process::run(command);
  EXPECT_TRUE(result.ok()) << "soffice: " << result.error << "\n" << result.output;
  return result.output;
}

std::string pandoc_read(const std::filesystem::path& docx, const std::string& format) {
  process::Command command;
  command.argv = {"pandoc", "-f", "docx", "-t", format, "--wrap=none", docx.string()};
  command.time_limit = 60s;
  // Only standard output is the document; warnings mixed into it would spoil the comparisons.
  command.output = process::Output::Stdout;
  const process::Result result = process::run(command);
  EXPECT_TRUE(result.ok()) << "pandoc: " << result.error;
  return result.output;
}

}  // namespace bexlo::docx_testing
