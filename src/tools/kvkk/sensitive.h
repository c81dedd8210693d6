#pragma once
// Finding personal data in a text: identity numbers that pass their
// checksum, mobile numbers, e-mail addresses, card numbers, IBANs, and the
// names, places and organisations a named-entity recogniser finds.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "ml/token_entities.h"

namespace bexlo::tools::kvkk {

enum class Key { tc, phone, email, cc, iban, name, address, other };
inline constexpr std::array<std::string_view, 8> kKeyNames = {"tc",   "phone", "email",   "cc",
                                                              "iban", "name",  "address", "other"};

// Which kinds of data to remove.
class Keys {
 public:
  static Keys all();
  bool has(Key key) const { return bits_ & (1u << static_cast<unsigned>(key)); }
  void add(Key key) { bits_ |= 1u << static_cast<unsigned>(key); }
  bool empty() const { return bits_ == 0; }
  // name, address or other: the recogniser is needed
  bool needs_recogniser() const { return has(Key::name) || has(Key::address) || has(Key::other); }
  bool operator==(const Keys&) const = default;

 private:
  unsigned bits_ = 0;
};

// The task's options: text holding a JSON list of keys (or the list itself).
// Null, text that is not JSON, anything but a list, an empty list, or a list
// naming no known key select all eight; unknown entries are ignored.
Keys parse_options(const Json& options);

// The identity-number checksum on exactly 11 ASCII digits, the first not 0.
bool is_valid_tc(std::string_view digits);

// Something that finds named entities in a text (the BERT recogniser, or a
// stand-in in tests). find() throws on failure.
class EntityFinder {
 public:
  virtual ~EntityFinder() = default;
  virtual std::vector<ml::TokenEntity> find(std::string_view text) = 0;
};

// Gives the recogniser, loading it on first call; throws with the loader's
// message when it cannot be loaded.
using RecogniserSource = std::function<EntityFinder&()>;

// The record's notice when every kind was asked for and the recogniser could
// not be loaded (its reason follows in brackets), and the model's name in
// the model table.
inline constexpr std::string_view kNoRecogniserNotice =
    "Names, places and organisations were not redacted: the named-entity recogniser is not available. "
    "Identity numbers, phone numbers, e-mail addresses, card numbers and IBANs were.";
inline constexpr const char* kRecogniserModel = "bert-turkish-ner";

// The message a failure while the recogniser runs is reported with, followed
// by the failure's own message.
inline constexpr std::string_view kRecogniserFailed = "İstenen kişisel veri tespiti tamamlanamadı: ";

// The sensitive terms of `text` (valid UTF-8) for `keys`, each once, longest
// first (by characters). The recogniser is asked for only when a key needs it.
std::vector<std::string> find_sensitive_terms(std::string_view text, const Keys& keys,
                                              const RecogniserSource& recogniser);

// Each step on its own, for tests: every match in text order, as written.
std::vector<std::string> find_tc(std::string_view text);
std::vector<std::string> find_phones(std::string_view text);
std::vector<std::string> find_emails(std::string_view text);
std::vector<std::string> find_cards(std::string_view text);
std::vector<std::string> find_ibans(std::string_view text);

// The runs of 200 white-space separated words joined by single spaces that
// the recogniser reads, blank ones left out.
std::vector<std::string> recogniser_chunks(std::string_view text);

}  // namespace bexlo::tools::kvkk
