#include "stack_client.h"

#include <gtest/gtest.h>

#include "native_testing.h"
#include "net/client.h"
#include "testkit/temp_dir.h"

namespace bexlo::native::testing {

using namespace std::chrono_literals;

Json StackClient::run(const std::string& route, const net::MultipartBody& form, std::chrono::seconds limit) {
  net::ClientRequest submit;
  submit.method = net::http::verb::post;
  submit.port = port_;
  submit.target = route;
  submit.timeout = 60s;
  net::ClientResponse submitted = net::http_request(submit, form);
  EXPECT_EQ(submitted.status, 200u) << route << " " << submitted.body;
  if (submitted.status != 200u) return Json();
  return follow(submitted.json().at("task_id").get<std::string>(), route, limit);
}

Json StackClient::follow(const std::string& task_id, const std::string& what, std::chrono::seconds limit) {
  net::ClientRequest poll;
  poll.port = port_;
  poll.target = "/tasks/" + task_id;
  Json status;
  EXPECT_TRUE(eventually(
      [&] {
        status = net::http_request(poll).json();
        const std::string state = status.value("status", "");
        return state == "SUCCESS" || state == "FAILURE";
      },
      limit))
      << what << " " << status.dump();
  return status;
}

bool StackClient::fetch(const std::string& address, const std::filesystem::path& file) {
  net::ClientRequest get;
  get.port = port_;
  get.target = address;
  net::ClientResponse answer = net::http_request(get);
  EXPECT_EQ(answer.status, 200u) << address;
  testkit::write_file(file, answer.body);
  return answer.status == 200u;
}

std::filesystem::path StackClient::download(const Json& status, const std::filesystem::path& folder) {
  net::ClientRequest get;
  get.port = port_;
  get.target = status.at("result").at("download_url").get<std::string>() + "?download=true";
  net::ClientResponse file = net::http_request(get);
  EXPECT_EQ(file.status, 200u);
  const std::string disposition = file.header("Content-Disposition");
  const std::string prefix = "attachment; filename=\"";
  EXPECT_EQ(disposition.rfind(prefix, 0), 0u) << disposition;
  const std::string name = disposition.substr(prefix.size(), disposition.find('"', prefix.size()) - prefix.size());
  testkit::write_file(folder / name, file.body);
  return folder / name;
}

}  // namespace bexlo::native::testing
