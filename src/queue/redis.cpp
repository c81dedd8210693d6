#include "queue/redis.h"

#include <hiredis/hiredis.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <csignal>
#include <mutex>
#include <thread>

#include "core/log.h"

namespace bexlo::queue {
namespace {

int parse_number(std::string_view text, const char* what) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0)
    throw std::invalid_argument(std::string("invalid ") + what + " in Redis address: " + std::string(text));
  return value;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int value = 0;
      auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      if (ec == std::errc() && end == text.data() + i + 3) {
        out.push_back(static_cast<char>(value));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

timeval to_timeval(std::chrono::milliseconds duration) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(duration.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
  return tv;
}

Reply convert(const redisReply* raw) {
  Reply reply;
  switch (raw->type) {
    case REDIS_REPLY_STRING:
      reply.type = Reply::Type::String;
      reply.text.assign(raw->str, raw->len);
      break;
    case REDIS_REPLY_STATUS:
      reply.type = Reply::Type::Status;
      reply.text.assign(raw->str, raw->len);
      break;
    case REDIS_REPLY_INTEGER:
      reply.type = Reply::Type::Integer;
      reply.integer = raw->integer;
      break;
    case REDIS_REPLY_ARRAY:
      reply.type = Reply::Type::Array;
      for (std::size_t i = 0; i < raw->elements; ++i) reply.elements.push_back(convert(raw->element[i]));
      break;
    case REDIS_REPLY_ERROR:
      throw RedisError(std::string(raw->str, raw->len));
    default:
      reply.type = Reply::Type::Nil;
  }
  return reply;
}

// Takes "user:password@" or "password@" off the front of an address's
// authority into the address and gives back the host part.
std::string_view take_credentials(std::string_view authority, RedisAddress& address) {
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return authority;
  std::string_view credentials = authority.substr(0, at);
  auto colon = credentials.find(':');
  if (colon == std::string_view::npos) {
    address.password = percent_decode(credentials);
  } else {
    address.user = percent_decode(credentials.substr(0, colon));
    address.password = percent_decode(credentials.substr(colon + 1));
  }
  return authority.substr(at + 1);
}

}  // namespace

void ignore_broken_pipes() {
  // hiredis writes with plain write(): a server that went away between two
  // commands would otherwise end the whole process with SIGPIPE instead of
  // giving the EPIPE that the reconnection handles.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

RedisAddress RedisAddress::parse(std::string_view url) {
  RedisAddress address;
  if (url.starts_with("unix://")) {
    std::string_view rest = url.substr(7);
    auto query = rest.find('?');
    address.socket_path = std::string(rest.substr(0, query));
    if (address.socket_path.empty()) throw std::invalid_argument("Redis socket address without a path");
    if (query != std::string_view::npos) {
      std::string_view params = rest.substr(query + 1);
      while (!params.empty()) {
        auto amp = params.find('&');
        std::string_view item = params.substr(0, amp);
        if (item.starts_with("db=")) address.db = parse_number(item.substr(3), "database");
        if (item.starts_with("password=")) address.password = percent_decode(item.substr(9));
        params = amp == std::string_view::npos ? std::string_view{} : params.substr(amp + 1);
      }
    }
    return address;
  }
  const bool sentinel = url.starts_with("sentinel://");
  if (!url.starts_with("redis://") && !sentinel)
    throw std::invalid_argument("unsupported Redis address: " + std::string(url));
  std::string_view rest = url.substr(sentinel ? 11 : 8);
  if (auto query = rest.find('?'); query != std::string_view::npos) {
    std::string_view params = rest.substr(query + 1);
    rest = rest.substr(0, query);
    while (!params.empty()) {
      auto amp = params.find('&');
      std::string_view item = params.substr(0, amp);
      if (item.starts_with("sentinel_password=")) address.sentinel_password = percent_decode(item.substr(18));
      params = amp == std::string_view::npos ? std::string_view{} : params.substr(amp + 1);
    }
  }
  if (sentinel) {
    // /<master name>[/db]
    auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash + 1 >= rest.size())
      throw std::invalid_argument("Sentinel address without a master name: " + std::string(url));
    std::string_view path = rest.substr(slash + 1);
    auto db_slash = path.find('/');
    address.master_name = percent_decode(path.substr(0, db_slash));
    if (address.master_name.empty())
      throw std::invalid_argument("Sentinel address without a master name: " + std::string(url));
    if (db_slash != std::string_view::npos && db_slash + 1 < path.size())
      address.db = parse_number(path.substr(db_slash + 1), "database");
    std::string_view authority = rest.substr(0, slash);
    authority = take_credentials(authority, address);
    while (!authority.empty()) {
      auto comma = authority.find(',');
      std::string_view item = authority.substr(0, comma);
      authority = comma == std::string_view::npos ? std::string_view{} : authority.substr(comma + 1);
      if (item.empty()) continue;
      std::string host;
      int port = 26379;
      if (item.starts_with('[')) {
        auto close = item.find(']');
        if (close == std::string_view::npos) throw std::invalid_argument("invalid Sentinel host: " + std::string(url));
        host = std::string(item.substr(1, close - 1));
        if (item.substr(close + 1).starts_with(':')) port = parse_number(item.substr(close + 2), "port");
      } else {
        auto colon = item.rfind(':');
        host = std::string(item.substr(0, colon));
        if (colon != std::string_view::npos) port = parse_number(item.substr(colon + 1), "port");
      }
      if (host.empty()) throw std::invalid_argument("invalid Sentinel host: " + std::string(url));
      address.sentinels.emplace_back(host, port);
    }
    if (address.sentinels.empty())
      throw std::invalid_argument("Sentinel address without a Sentinel: " + std::string(url));
    address.host.clear();
    address.port = 0;
    return address;
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string_view db = rest.substr(slash + 1);
    db = db.substr(0, db.find('?'));
    if (!db.empty()) address.db = parse_number(db, "database");
  }
  authority = take_credentials(authority, address);
  if (authority.starts_with('[')) {  // [::1]:6379
    auto close = authority.find(']');
    if (close == std::string_view::npos) throw std::invalid_argument("invalid Redis host: " + std::string(url));
    address.host = std::string(authority.substr(1, close - 1));
    authority = authority.substr(close + 1);
    if (authority.starts_with(':')) address.port = parse_number(authority.substr(1), "port");
  } else {
    auto colon = authority.rfind(':');
    address.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) address.port = parse_number(authority.substr(colon + 1), "port");
  }
  if (address.host.empty()) address.host = "localhost";
  return address;
}

std::string RedisAddress::describe() const {
  if (via_sentinel()) {
    std::string list;
    for (const auto& [host, port] : sentinels) list += (list.empty() ? "" : ",") + host + ":" + std::to_string(port);
    return "master " + master_name + " of Sentinel " + list + "/" + std::to_string(db);
  }
  std::string where = socket_path.empty() ? host + ":" + std::to_string(port) : "unix:" + socket_path;
  return where + "/" + std::to_string(db);
}

RedisConnection::RedisConnection(RedisAddress address, RetryPolicy policy)
    : address_(std::move(address)), policy_(policy) {
  ignore_broken_pipes();
}

RedisConnection::~RedisConnection() { drop(); }

void RedisConnection::drop() {
  if (context_ != nullptr) redisFree(context_);
  context_ = nullptr;
}

bool RedisConnection::ask_sentinels(std::string& host, int& port, std::string& why) {
  const timeval timeout = to_timeval(policy_.connect_timeout);
  for (const auto& [sentinel_host, sentinel_port] : address_.sentinels) {
    const std::string where = sentinel_host + ":" + std::to_string(sentinel_port);
    redisContext* sentinel = redisConnectWithTimeout(sentinel_host.c_str(), sentinel_port, timeout);
    if (sentinel == nullptr || sentinel->err != 0) {
      why = "Sentinel " + where + ": " + (sentinel != nullptr ? sentinel->errstr : "out of memory");
      if (sentinel != nullptr) redisFree(sentinel);
      continue;
    }
    redisSetTimeout(sentinel, timeout);
    auto ask = [&](std::vector<std::string> argv) {
      std::vector<const char*> parts;
      std::vector<std::size_t> lengths;
      for (const auto& arg : argv) {
        parts.push_back(arg.data());
        lengths.push_back(arg.size());
      }
      return static_cast<redisReply*>(
          redisCommandArgv(sentinel, static_cast<int>(argv.size()), parts.data(), lengths.data()));
    };
    bool ok = true;
    if (!address_.sentinel_password.empty()) {
      redisReply* auth = ask({"AUTH", address_.sentinel_password});
      ok = auth != nullptr && auth->type != REDIS_REPLY_ERROR;
      if (auth != nullptr) freeReplyObject(auth);
      if (!ok) why = "Sentinel " + where + " refused its password";
    }
    redisReply* reply = ok ? ask({"SENTINEL", "get-master-addr-by-name", address_.master_name}) : nullptr;
    if (ok && reply != nullptr && reply->type == REDIS_REPLY_ARRAY && reply->elements == 2 &&
        reply->element[0]->type == REDIS_REPLY_STRING && reply->element[1]->type == REDIS_REPLY_STRING) {
      host.assign(reply->element[0]->str, reply->element[0]->len);
      std::string port_text(reply->element[1]->str, reply->element[1]->len);
      try {
        port = parse_number(port_text, "port");
        freeReplyObject(reply);
        redisFree(sentinel);
        return true;
      } catch (const std::invalid_argument&) {
        why = "Sentinel " + where + " named a master with the port " + port_text;
      }
    } else if (ok) {
      why = "Sentinel " + where + (reply == nullptr ? std::string(": ") + sentinel->errstr
                                                    : " does not know the master " + address_.master_name);
    }
    if (reply != nullptr) freeReplyObject(reply);
    redisFree(sentinel);
  }
  return false;
}

bool RedisConnection::try_connect(std::string& why) {
  const timeval timeout = to_timeval(policy_.connect_timeout);
  std::string host = address_.host;
  int port = address_.port;
  if (address_.via_sentinel() && !ask_sentinels(host, port, why)) return false;
  redisContext* context = address_.socket_path.empty()
                              ? redisConnectWithTimeout(host.c_str(), port, timeout)
                              : redisConnectUnixWithTimeout(address_.socket_path.c_str(), timeout);
  if (context == nullptr) {
    why = "out of memory";
    return false;
  }
  if (context->err != 0) {
    why = context->errstr;
    redisFree(context);
    return false;
  }
  context_ = context;
  try {
    if (!address_.password.empty()) {
      std::vector<std::string> auth{"AUTH"};
      if (!address_.user.empty()) auth.push_back(address_.user);
      auth.push_back(address_.password);
      send(auth, policy_.connect_timeout);
    }
    if (address_.db != 0) send({"SELECT", std::to_string(address_.db)}, policy_.connect_timeout);
    if (address_.via_sentinel()) {
      // Named by a Sentinel while a failover is under way, a server may
      // already (or still) be a replica: writes there would be refused.
      Reply role = send({"ROLE"}, policy_.connect_timeout);
      if (role.type != Reply::Type::Array || role.elements.empty() || role.elements[0].text != "master") {
        why = "the server " + host + ":" + std::to_string(port) + " the Sentinel named is not a master yet";
        drop();
        return false;
      }
    }
  } catch (const RedisUnavailable& e) {
    why = e.what();
    drop();
    return false;
  } catch (const RedisError& e) {
    why = e.what();
    drop();
    return false;
  }
  const std::string now_at = address_.socket_path.empty() ? host + ":" + std::to_string(port) : address_.socket_path;
  if (address_.via_sentinel() && now_at != connected_to_)
    log::info("Redis master {} is at {}", address_.master_name, now_at);
  connected_to_ = now_at;
  return true;
}

void RedisConnection::connect_with_retry() {
  const auto start = std::chrono::steady_clock::now();
  auto pause = policy_.first_pause;
  bool reported = false;
  for (;;) {
    std::string why;
    if (try_connect(why)) {
      if (reported) log::info("Connected to Redis at {}", address_.describe());
      return;
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    if (policy_.give_up_after && waited >= *policy_.give_up_after)
      throw RedisUnavailable("Redis at " + address_.describe() + " is unreachable: " + why);
    if (!reported) {
      log::warn("Redis at {} is unreachable ({}); retrying", address_.describe(), why);
      reported = true;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(policy_.longest_pause, pause * 2);
  }
}

Reply RedisConnection::send(const std::vector<std::string>& argv, std::chrono::milliseconds read_timeout) {
  std::vector<const char*> parts;
  std::vector<std::size_t> lengths;
  for (const auto& arg : argv) {
    parts.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  const timeval timeout = to_timeval(read_timeout);
  redisSetTimeout(context_, timeout);
  auto* raw =
      static_cast<redisReply*>(redisCommandArgv(context_, static_cast<int>(argv.size()), parts.data(), lengths.data()));
  if (raw == nullptr) {
    std::string why = context_->err != 0 ? context_->errstr : "no reply";
    drop();
    throw RedisUnavailable("Redis at " + address_.describe() + " failed during " + argv.front() + ": " + why);
  }
  std::unique_ptr<redisReply, decltype(&freeReplyObject)> owned(raw, freeReplyObject);
  if (address_.via_sentinel() && raw->type == REDIS_REPLY_ERROR) {
    // A master turned replica by a failover: the command was not run, and
    // the Sentinel names the new master at the reconnection.
    const std::string_view error(raw->str, raw->len);
    if (error.starts_with("READONLY") || error.starts_with("UNBLOCKED") || error.starts_with("MASTERDOWN")) {
      const std::string why(error);
      drop();
      throw RedisUnavailable("Redis at " + address_.describe() + " is no longer the master: " + why);
    }
  }
  return convert(raw);
}

Reply RedisConnection::command_once(const std::vector<std::string>& argv, std::chrono::milliseconds read_timeout) {
  if (context_ == nullptr) connect_with_retry();
  return send(argv, read_timeout);
}

int RedisConnection::socket_fd() const { return context_ != nullptr ? context_->fd : -1; }

std::optional<Reply> RedisConnection::wait_reply(int stop_fd) {
  if (context_ == nullptr) throw RedisUnavailable("Redis at " + address_.describe() + " is not connected");
  auto broken = [this](const std::string& why) {
    drop();
    return RedisUnavailable("Redis at " + address_.describe() + " broke while waiting: " + why);
  };
  for (;;) {
    void* raw = nullptr;
    if (redisGetReplyFromReader(context_, &raw) != REDIS_OK) throw broken(context_->errstr);
    if (raw != nullptr) {
      std::unique_ptr<redisReply, decltype(&freeReplyObject)> owned(static_cast<redisReply*>(raw), freeReplyObject);
      return convert(owned.get());
    }
    pollfd fds[2] = {{context_->fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int ready = ::poll(fds, stop_fd >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw broken(std::strerror(errno));
    }
    if (stop_fd >= 0 && fds[1].revents != 0) return std::nullopt;
    // Readable (or closed): the read below cannot block.
    if (redisBufferRead(context_) != REDIS_OK) throw broken(context_->errstr);
  }
}

Reply RedisConnection::command(const std::vector<std::string>& argv, std::chrono::milliseconds read_timeout) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (context_ == nullptr) connect_with_retry();
    try {
      return send(argv, read_timeout);
    } catch (const RedisUnavailable& e) {
      const auto waited = std::chrono::steady_clock::now() - start;
      if (policy_.give_up_after && waited >= *policy_.give_up_after) throw;
      log::warn("{}; reconnecting", e.what());
      std::this_thread::sleep_for(policy_.first_pause);
    }
  }
}

}  // namespace bexlo::queue
