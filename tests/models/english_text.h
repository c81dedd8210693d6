#pragma once
// English text for the published recogniser: sentences made from people,
// places and organisations in varied frames (accents, hyphens, possessives,
// numbers, quotes), plus real prose from Debian's licence texts, which has
// few names and much punctuation.
#include <string>
#include <vector>

namespace bexlo::models_test {

struct Person {
  std::string first, last;
};

// Real-world kinds of names the recogniser was trained on.
const std::vector<Person>& people();
const std::vector<std::string>& places();
const std::vector<std::string>& organisations();

// About `generated` sentences from the frames, then up to `from_licences`
// sentences of Debian's licence texts, one per element, no line breaks.
std::vector<std::string> english_sentences(std::size_t generated, std::size_t from_licences);

}  // namespace bexlo::models_test
