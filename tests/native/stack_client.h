#pragma once
// A client of the whole running stack, as the web page uses it: submit a
// form, follow the task to its end, download what it made.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/json.h"
#include "net/multipart_body.h"

namespace bexlo::native::testing {

class StackClient {
 public:
  explicit StackClient(std::uint16_t port) : port_(port) {}

  // Posts `form` to `route` and follows the task until SUCCESS or FAILURE
  // (the test fails if neither comes within `limit`, two minutes unless
  // said). An empty Json when the submit itself is refused.
  Json run(const std::string& route, const net::MultipartBody& form,
           std::chrono::seconds limit = std::chrono::seconds(120));

  // Polls /tasks/<task_id> until SUCCESS or FAILURE and returns the last record.
  Json follow(const std::string& task_id, const std::string& what = "",
              std::chrono::seconds limit = std::chrono::seconds(120));

  // GET `address` into `file`; true when it answered 200.
  bool fetch(const std::string& address, const std::filesystem::path& file);

  // GET <download_url>?download=true into `folder`, under the name the
  // attachment header gives, as a browser saving it would.
  std::filesystem::path download(const Json& status, const std::filesystem::path& folder);

 private:
  std::uint16_t port_;
};

}  // namespace bexlo::native::testing
