#include "live/users.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "core/json.h"
#include "live/logging.h"

namespace bexlo::live {
namespace {

std::string to_hex(const unsigned char* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xf];
  }
  return out;
}

std::optional<std::string> from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = value(hex[i]), low = value(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("the system's random source failed");
  }
  return out;
}

// 9 random bytes in URL-safe Base64: 12 characters, no padding.
std::string new_password() {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string bytes = random_bytes(9);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  return out;
}

}  // namespace

std::string random_hex(std::size_t bytes) {
  const std::string raw = random_bytes(bytes);
  return to_hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string hash_password(const std::string& password, const std::string& salt_hex, int iterations) {
  const auto salt = from_hex(salt_hex);
  if (!salt) throw std::invalid_argument("salt is not hexadecimal");
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt->data()), static_cast<int>(salt->size()),
                        iterations, EVP_sha256(), sizeof out, out) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return to_hex(out, sizeof out);
}

UserStore::UserStore(std::filesystem::path path, const std::filesystem::path& terminal) : path_(std::move(path)) {
  std::error_code ec;
  if (std::filesystem::exists(path_, ec)) {
    try {
      std::ifstream in(path_, std::ios::binary);
      if (!in) throw std::runtime_error("cannot be opened");
      Json doc = Json::parse(in);
      const Json& users = doc.at("users");
      if (!users.is_object()) throw std::runtime_error("\"users\" is not an object");
      for (const auto& [name, record] : users.items()) {
        UserRecord r{record.at("salt").get<std::string>(), record.at("hash").get<std::string>(),
                     record.value("admin", false)};
        if (!from_hex(r.salt) || r.hash.size() != 64 || !from_hex(r.hash)) {
          throw std::runtime_error("bad record for " + name);
        }
        users_[name] = std::move(r);
      }
    } catch (const std::exception& e) {
      users_.clear();
      const auto stamp =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      auto aside = path_;
      aside += ".broken-" + std::to_string(stamp);
      std::filesystem::rename(path_, aside, ec);
      logger("auth")->error("users.json okunamadı ({}); {} olarak kenara alındı, yeni kullanıcı deposu oluşturuluyor.",
                            e.what(), aside.filename().string());
    }
  }
  if (users_.empty()) {
    generated_ = new_password();
    const std::string salt = random_hex(16);
    users_["admin"] = UserRecord{salt, hash_password(generated_, salt), true};
    save();
    show_on_terminal(generated_, terminal);
  }
}

void UserStore::show_on_terminal(const std::string& password, const std::filesystem::path& terminal) {
  const std::string message = "İlk çalıştırma: 'admin' kullanıcısı oluşturuldu. Geçici şifre: " + password +
                              " (users.json içinden yeni kullanıcı ekleyip bu hesabı güncelleyin).\n";
  // Standard output goes into a log file whenever a host captures it (the
  // native runtime, the container engine): the password is written only to
  // a terminal, where it is seen once and kept nowhere.
  if (::isatty(STDOUT_FILENO) == 1) {
    std::cout << message << std::flush;
    return;
  }
  const int fd = ::open(terminal.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_APPEND);
  bool shown = false;
  if (fd >= 0) {
    shown = ::write(fd, message.data(), message.size()) == static_cast<ssize_t>(message.size());
    ::close(fd);
  }
  std::cout << (shown ? "İlk çalıştırma: 'admin' kullanıcısı oluşturuldu; geçici şifresi terminalde gösterildi ve "
                        "hiçbir yere kaydedilmedi.\n"
                      : "İlk çalıştırma: 'admin' kullanıcısı oluşturuldu; çıktı bir terminal olmadığı için geçici "
                        "şifresi gösterilmedi ve kaydedilmedi. Görmek için users.json dosyasını silip hizmeti bir "
                        "terminalde yeniden başlatın.\n")
            << std::flush;
}

void UserStore::save() const {
  Json users = Json::object();
  for (const auto& [name, r] : users_) users[name] = Json{{"salt", r.salt}, {"hash", r.hash}, {"admin", r.admin}};
  Json doc{{"users", users}};
  // Written beside and renamed, so a crash never leaves half a file.
  auto temporary = path_;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << doc.dump(2) << "\n";
    out.flush();
    if (!out) throw std::runtime_error("users.json could not be written");
  }
  std::filesystem::rename(temporary, path_);
}

bool UserStore::verify(const std::string& username, const std::string& password) const {
  auto it = users_.find(username);
  if (it == users_.end()) return false;
  const std::string computed = hash_password(password, it->second.salt);
  const std::string& stored = it->second.hash;
  return computed.size() == stored.size() && CRYPTO_memcmp(computed.data(), stored.data(), stored.size()) == 0;
}

bool UserStore::add(const std::string& username, const std::string& password, bool admin) {
  if (username.empty() || password.empty() || users_.contains(username)) return false;
  const std::string salt = random_hex(16);
  users_[username] = UserRecord{salt, hash_password(password, salt), admin};
  save();
  return true;
}

bool UserStore::remove(const std::string& username) {
  auto it = users_.find(username);
  if (it == users_.end()) return false;
  if (it->second.admin) {
    int admins = 0;
    for (const auto& [name, r] : users_) admins += r.admin ? 1 : 0;
    if (admins <= 1) return false;
  }
  users_.erase(it);
  save();
  return true;
}

bool UserStore::is_admin(const std::string& username) const {
  auto it = users_.find(username);
  return it != users_.end() && it->second.admin;
}

std::vector<UserEntry> UserStore::list() const {
  std::vector<UserEntry> out;
  for (const auto& [name, r] : users_) out.push_back({name, r.admin});
  return out;
}

std::string SessionManager::create(const std::string& username) {
  std::string token = random_hex(16);
  sessions_[token] = username;
  return token;
}

std::optional<std::string> SessionManager::get_user(const std::string& token) const {
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void SessionManager::destroy(const std::string& token) { sessions_.erase(token); }

}  // namespace bexlo::live
