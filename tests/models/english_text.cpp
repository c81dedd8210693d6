/*
 * Builds English test sentences without a random source: english_sentences fills fixed frames with
 * entries picked from the name lists by sentence index, then appends prose cut from licence files
 * on the machine. Equal counts therefore give equal generated sentences on each run, while the
 * licence part depends on those files being readable. The lengths of the lists and of the frames
 * decide which entries meet, so adding an entry changes the sentences.
 */
#include "english_text.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace bexlo::models_test {

const std::vector<Person>& people() {
  static const std::vector<Person> list{
      {"Angela", "Merkel"},   {"Barack", "Obama"},     {"José", "Mourinho"},      {"Marie", "Curie"},
      {"Wolfgang", "Müller"}, {"Emma", "Thompson"},    {"Kofi", "Annan"},         {"Nelson", "Mandela"},
      {"Frida", "Kahlo"},     {"Lionel", "Messi"},     {"Serena", "Williams"},    {"Haruki", "Murakami"},
      {"Orhan", "Pamuk"},     {"Gabriel", "García"},   {"Ada", "Lovelace"},       {"Alan", "Turing"},
      {"Jacinda", "Ardern"},  {"Vladimir", "Nabokov"}, {"Chimamanda", "Adichie"}, {"Björn", "Borg"},
      {"Sophie", "Dubois"},   {"Peter", "O'Connor"},   {"Anna", "Kowalski"},      {"John", "Smith"},
  };
  return list;
}

const std::vector<std::string>& places() {
  static const std::vector<std::string> list{
      "Berlin",  "Paris", "London",    "New York",    "Tokyo",   "Istanbul",  "Buenos Aires", "Cairo",
      "Zürich",  "Lagos", "Melbourne", "Mexico City", "Toronto", "São Paulo", "Kraków",       "Edinburgh",
      "Germany", "Kenya", "Brazil",    "Canada",      "Japan",   "Norway",    "India",        "Portugal",
  };
  return list;
}

const std::vector<std::string>& organisations() {
  static const std::vector<std::string> list{
      "Siemens",          "the United Nations", "Google",         "Microsoft",    "the European Union",
      "Reuters",          "Toyota",             "the World Bank", "Oxford University", "Amnesty International",
      "Deutsche Bank",    "NASA",               "the BBC",        "Nestlé",       "Volkswagen",
      "the Red Cross",    "Airbus",             "UNICEF",         "Samsung",      "the New York Times",
  };
  return list;
}

namespace {

// A marker added here needs its own replace step in english_sentences, or it stays in the text.
// Only a frame that opens with {O} gets the capitalised article.
const std::vector<std::string> frames{
    "{P} was born in {L} and later moved to {L2}.",
    "{P} joined {O} in 2019 as head of research.",
    "According to {O}, {P} will visit {L} next week.",
    "\"We are proud of this result,\" said {P}, a spokesperson for {O}.",
    "The meeting between {P} and {P2} took place in {L}.",
    "{O} opened a new office in {L} on 3 March.",
    "Yesterday {P} told reporters in {L} that {O} had no comment.",
    "{L}'s mayor met {P} to discuss the flood.",
    "A report by {O} praised {P2}'s work in {L}.",
    "{P} (born 1961) is a former employee of {O}.",
    "Shares of {O} rose 4.5% after {P} resigned.",
    "Flights from {L} to {L2} were cancelled, {O} said.",
    "{P} and {P2} co-founded a start-up in {L}.",
    "In {L}, {P} signed an agreement with {O}.",
    "Dr. {P} lectured at {O} about climate policy.",
    "The novel by {P} is set in {L} during the 1920s.",
};

std::string replace_all(std::string s, const std::string& key, const std::string& value) {
  // Searching on from behind the inserted value keeps a value that contains the key from being
  // expanded again. The key must not be empty, as that matches everywhere.
  for (std::size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size()))
    s.replace(at, key.size(), value);
  return s;
}

std::string capitalised(std::string s) {
  if (s.starts_with("the ")) s[0] = 'T';
  return s;
}

// Sentences of a plain-text file: lines joined, cut after ". ".
std::vector<std::string> file_sentences(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream all;
  std::string line;
  while (std::getline(in, line)) all << line << ' ';
  std::string text = all.str();
  std::string squeezed;
  for (char c : text) {
    // Leading spaces go and runs shrink to one, so indentation and blank lines leave no gaps.
    if (c == ' ' && (squeezed.empty() || squeezed.back() == ' ')) continue;
    squeezed += c;
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < squeezed.size()) {
    std::size_t end = squeezed.find(". ", start);
    if (end == std::string::npos) end = squeezed.size();
    // The full stop stays with its sentence: in "One. Two. " end is 3, the piece is "One." and the
    // next start is 5. Without a match, end is the text's size, substr stops there and the loop
    // finishes.
    std::string s = squeezed.substr(start, end + 1 - start);
    while (!s.empty() && s.front() == ' ') s.erase(0, 1);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    // Bounds are in bytes; the lower one drops scraps such as a clause number "2." cut at its own
    // full stop.
    if (s.size() >= 30 && s.size() <= 400) out.push_back(s);
    start = end + 2;
  }
  return out;
}

}  // namespace

std::vector<std::string> english_sentences(std::size_t generated, std::size_t from_licences) {
  std::vector<std::string> out;
  const auto& ps = people();
  const auto& ls = places();
  const auto& os = organisations();
  for (std::size_t i = 0; i < generated; ++i) {
    // Steps that share no factor with the list sizes, so the pairs vary.
    const Person& p = ps[(i * 7) % ps.size()];
    // With 24 people the two never coincide: that would need 4i + 3 to be a multiple of 24, and it
    // is odd. The places differ likewise, through 8i + 1.
    const Person& p2 = ps[(i * 11 + 3) % ps.size()];
    const std::string& l = ls[(i * 5) % ls.size()];
    const std::string& l2 = ls[(i * 13 + 1) % ls.size()];
    const std::string& o = os[(i * 3) % os.size()];
    std::string s = frames[i % frames.size()];
    // Some sentences name only the surname, as running text does.
    const std::string name = i % 4 == 3 ? p.last : p.first + " " + p.last;
    s = replace_all(s, "{P2}", p2.first + " " + p2.last);
    s = replace_all(s, "{P}", name);
    s = replace_all(s, "{L2}", l2);
    s = replace_all(s, "{L}", l);
    // Must come before the general {O} step, which would use up the marker. For i = 5 this gives
    // "The Red Cross opened a new office in Paris on 3 March."
    if (s.starts_with("{O}")) s = capitalised(o) + s.substr(3);
    s = replace_all(s, "{O}", o);
    out.push_back(s);
  }
  std::size_t taken = 0;
  for (const char* name : {"/usr/share/common-licenses/Apache-2.0", "/usr/share/common-licenses/GPL-3"}) {
    for (const std::string& s : file_sentences(name)) {
      // Tested before the push, so a count of 0 adds nothing. The second file only fills what the
      // first leaves short.
      if (taken == from_licences) return out;
      out.push_back(s);
      ++taken;
    }
  }
  return out;
}

}  // namespace bexlo::models_test
