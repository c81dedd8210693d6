#include "queue/protocol.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "core/ids.h"

namespace bexlo::queue {

std::string queue_key(std::string_view queue) { return "bexlo:queue:" + std::string(queue); }
std::string running_key(std::string_view queue) { return "bexlo:running:" + std::string(queue); }
std::string worker_running_key(std::string_view queue, std::string_view worker_id) {
  return "bexlo:running:" + std::string(queue) + ":" + std::string(worker_id);
}
std::string heartbeat_key(std::string_view queue, std::string_view worker_id) {
  return "bexlo:alive:" + std::string(queue) + ":" + std::string(worker_id);
}
std::string workers_key(std::string_view queue) { return "bexlo:workers:" + std::string(queue); }
std::string grace_key(std::string_view queue, std::string_view worker_id) {
  return "bexlo:grace:" + std::string(queue) + ":" + std::string(worker_id);
}
std::string deaths_key(std::string_view task_id) { return "bexlo:deaths:" + std::string(task_id); }
std::string task_key(std::string_view task_id) { return "bexlo:task:" + std::string(task_id); }
std::string record_channel(std::string_view task_id) { return "bexlo:record:" + std::string(task_id); }
std::string task_of_record_channel(std::string_view channel) {
  constexpr std::string_view prefix = "bexlo:record:";
  return channel.starts_with(prefix) ? std::string(channel.substr(prefix.size())) : std::string();
}

std::string new_worker_id() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "host");
  std::string name;
  // Keys are split on ':' by people reading them; keep the name to plain characters.
  for (const char* c = host; *c != '\0'; ++c)
    name.push_back(std::isalnum(static_cast<unsigned char>(*c)) || *c == '-' || *c == '.' ? *c : '_');
  return name + "-" + std::to_string(::getpid()) + "-" + uuid_v4().substr(0, 8);
}

std::string TaskMessage::to_text() const {
  Json message = {{"id", id},         {"task", task},       {"args", args},      {"kwargs", kwargs},
                  {"queue", queue},   {"sent_at", sent_at}, {"attempt", attempt}};
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

TaskMessage TaskMessage::from_text(std::string_view text) {
  Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) throw std::invalid_argument("not a JSON object");
  auto text_member = [&](const char* name) -> std::string {
    auto it = message.find(name);
    if (it == message.end() || !it->is_string()) throw std::invalid_argument(std::string("missing text member ") + name);
    return it->get<std::string>();
  };
  TaskMessage parsed;
  parsed.id = text_member("id");
  parsed.task = text_member("task");
  parsed.queue = message.value("queue", "");
  parsed.sent_at = message.value("sent_at", "");
  if (auto it = message.find("args"); it != message.end()) {
    if (!it->is_array()) throw std::invalid_argument("args is not a list");
    parsed.args = *it;
  }
  if (auto it = message.find("kwargs"); it != message.end()) {
    if (!it->is_object()) throw std::invalid_argument("kwargs is not a map");
    parsed.kwargs = *it;
  }
  if (auto it = message.find("attempt"); it != message.end() && it->is_number_integer()) parsed.attempt = it->get<int>();
  return parsed;
}

std::string_view state_name(TaskState state) {
  switch (state) {
    case TaskState::Pending: return "PENDING";
    case TaskState::Progress: return "PROGRESS";
    case TaskState::Success: return "SUCCESS";
    case TaskState::Failure: return "FAILURE";
    case TaskState::Revoked: return "REVOKED";
  }
  return "PENDING";
}

bool is_finished(TaskState state) {
  return state == TaskState::Success || state == TaskState::Failure || state == TaskState::Revoked;
}

std::string TaskStatus::to_text() const {
  Json record = {{"status", state_name(state)}};
  switch (state) {
    case TaskState::Success: record["result"] = result; break;
    case TaskState::Progress: record["info"] = info; break;
    case TaskState::Failure: record["error"] = error; break;
    default: break;
  }
  record["date_done"] = utc_now_iso();
  return record.dump(-1, ' ', false, Json::error_handler_t::replace);
}

TaskStatus TaskStatus::from_text(std::string_view text) {
  Json record = Json::parse(text, nullptr, false);
  if (!record.is_object() || !record.contains("status") || !record["status"].is_string())
    throw std::invalid_argument("malformed task state record");
  const std::string name = record["status"].get<std::string>();
  TaskStatus status;
  if (name == "PENDING") {
    status.state = TaskState::Pending;
  } else if (name == "PROGRESS") {
    status.state = TaskState::Progress;
    status.info = record.value("info", Json::object());
  } else if (name == "SUCCESS") {
    status.state = TaskState::Success;
    status.result = record.value("result", Json());
  } else if (name == "FAILURE") {
    status.state = TaskState::Failure;
    auto error = record.find("error");
    status.error = error != record.end() && error->is_string() ? error->get<std::string>() : "";
  } else if (name == "REVOKED") {
    status.state = TaskState::Revoked;
  } else {
    throw std::invalid_argument("unknown task state " + name);
  }
  return status;
}

}  // namespace bexlo::queue
