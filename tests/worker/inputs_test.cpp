// The one rule by which a task finds the stored input it names.
#include "worker/inputs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/temp_dir.h"

namespace bexlo::worker {
namespace {

namespace fs = std::filesystem;

// Builds a real folder tree and runs the three lookups against it: the names that must resolve
// come first, then a table of names that must not.
TEST(StoredInput, OnlyAPlainNameInsideTheInputsFolderIsFound) {
  testkit::TempDir dir("bexlo-inputs");
  const fs::path inputs = dir / "inputs";
  fs::create_directories(inputs / "folder");
  testkit::write_file(inputs / "a1b2.photo.png", "inside");
  // Sits one level above inputs, so "../secret.txt" would reach a real file and a refusal cannot
  // be put down to a missing target.
  testkit::write_file(dir / "secret.txt", "outside");
  testkit::write_file(inputs / "folder" / "nested.txt", "nested");

  EXPECT_EQ(stored_input(inputs, "a1b2.photo.png"), inputs / "a1b2.photo.png");
  EXPECT_EQ(existing_input(inputs, "a1b2.photo.png"), inputs / "a1b2.photo.png");
  // Unlike the other two lookups, input_path accepts a plain name with no file behind it.
  EXPECT_EQ(input_path(inputs, "not-yet-there.pdf"), inputs / "not-yet-there.pdf");

  // Joining a folder with an absolute path drops the folder, so inputs / absolute is the outside
  // file itself.
  const std::string absolute = (dir / "secret.txt").string();
  struct Case {
    std::string name;
    bool plain;  // refused only because nothing is stored under it
  };
  // The length 16 keeps the embedded NUL: 14 characters of a stored name, the NUL, then "x". Read
  // as a C string, it would match the stored file.
  for (const Case& refused : {Case{"", false}, Case{".", false}, Case{"..", false}, Case{"../secret.txt", false},
                              Case{absolute, false}, Case{"folder/nested.txt", false},
                              Case{"folder/../a1b2.photo.png", false}, Case{"..\\secret.txt", true},
                              Case{std::string("a1b2.photo.png\0x", 16), false}, Case{"folder", true},
                              Case{"missing.png", true}}) {
    SCOPED_TRACE(refused.name);
    EXPECT_EQ(is_plain_name(refused.name), refused.plain);
    EXPECT_EQ(stored_input(inputs, refused.name), std::nullopt);
    try {
      existing_input(inputs, refused.name);
      // Records a failure without throwing, so the handler below cannot swallow it.
      ADD_FAILURE() << "found";
    } catch (const std::runtime_error& e) {
      // what() ends at a NUL of the name.
      const std::string message = "Input file not found: " + (inputs / refused.name).string();
      EXPECT_STREQ(e.what(), message.c_str());
    }
    if (!refused.plain) {
      EXPECT_THROW(input_path(inputs, refused.name), std::runtime_error);
    }
  }
  EXPECT_EQ(testkit::read_file(dir / "secret.txt"), "outside");
}

}  // namespace
}  // namespace bexlo::worker
