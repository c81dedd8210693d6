#pragma once
// Accounts of the live service's pages and their login sessions. Passwords
// are kept only as salted PBKDF2-HMAC-SHA256 hashes in users.json; sessions
// live in memory and end with the service.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bexlo::live {

inline constexpr int kPasswordIterations = 100'000;

// 32 bytes of PBKDF2-HMAC-SHA256 over the password's bytes, as 64 lower-case
// hexadecimal characters.
std::string hash_password(const std::string& password, const std::string& salt_hex,
                          int iterations = kPasswordIterations);
// `bytes` random bytes from the operating system as lower-case hexadecimal.
std::string random_hex(std::size_t bytes);

struct UserRecord {
  std::string salt;
  std::string hash;
  bool admin = false;
};

struct UserEntry {
  std::string username;
  bool admin = false;
};

class UserStore {
 public:
  // Reads `path`. A missing file means no users; a file that cannot be read
  // or parsed is moved aside (to "<name>.broken-<time>") with a log line. With
  // no users the account "admin" is made as administrator with a generated
  // password and saved; the password is shown once on a terminal (standard
  // output when it is one, else `terminal`, the controlling one) and never
  // on a captured standard output, which hosts keep as a log file.
  explicit UserStore(std::filesystem::path path, const std::filesystem::path& terminal = "/dev/tty");

  bool verify(const std::string& username, const std::string& password) const;
  // False for an empty name or password or a name already present.
  bool add(const std::string& username, const std::string& password, bool admin);
  // False for an unknown user and for the last administrator.
  bool remove(const std::string& username);
  bool is_admin(const std::string& username) const;
  std::vector<UserEntry> list() const;  // sorted by name

  // The password made at the first start, empty otherwise (for tests).
  const std::string& generated_password() const { return generated_; }

 private:
  void save() const;
  static void show_on_terminal(const std::string& password, const std::filesystem::path& terminal);
  std::filesystem::path path_;
  std::map<std::string, UserRecord> users_;
  std::string generated_;
};

class SessionManager {
 public:
  std::string create(const std::string& username);
  std::optional<std::string> get_user(const std::string& token) const;
  void destroy(const std::string& token);

 private:
  std::map<std::string, std::string> sessions_;
};

}  // namespace bexlo::live
