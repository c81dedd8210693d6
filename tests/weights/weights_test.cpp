/*
 * Checks that saved model weights load with exact contents and that broken files are refused.
 * Fixtures in several formats hold the same tensors, described once in expected.json, so one
 * parameterised test compares each format with the same list. Further tests cover lookup by name,
 * integer access and metadata, and then build damaged or handmade files in a temporary folder.
 * Errors are expected as WeightsError throughout, and another exception type would fail the tests.
 */
#include "ml/weights.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "core/json.h"
#include "testkit/temp_dir.h"

namespace bexlo::ml {
namespace {

const std::filesystem::path fixtures = BEXLO_WEIGHTS_FIXTURES;

// Parsed again on each call. It is an array, and its order is the tensor order that the loader has
// to reproduce.
Json expected() { return Json::parse(testkit::read_file(fixtures / "expected.json")); }

class WeightsFiles : public testing::TestWithParam<const char*> {};

// Every tensor of every format comes back with the name, dtype, shape and
// values PyTorch wrote, in the file's order: views with gaps and offsets into
// shared storages included.
TEST_P(WeightsFiles, GiveBackEveryTensorAsWritten) {
  const Weights w = Weights::load(fixtures / GetParam());
  const Json want = expected();
  // Has to stop the test on a mismatch, because the loop below indexes the loaded tensors by
  // positions in the expected list.
  ASSERT_EQ(w.tensors().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Tensor& t = w.tensors()[i];
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.name, want[i]["name"].get<std::string>());
    EXPECT_EQ(dtype_name(t.dtype), want[i]["dtype"].get<std::string>());
    EXPECT_EQ(t.shape, want[i]["shape"].get<std::vector<std::int64_t>>());
    // The byte count is elements times element size, so a view into a larger storage must not
    // bring its neighbours or gaps along.
    EXPECT_EQ(t.bytes.size(), static_cast<std::size_t>(t.numel()) * dtype_size(t.dtype));
    const std::vector<float> values = t.to_float();
    const auto want_values = want[i]["values"].get<std::vector<double>>();
    ASSERT_EQ(values.size(), want_values.size());
    // JSON holds the values as doubles. They are narrowed to float first, since a stored float can
    // only match the expected number at that precision.
    for (std::size_t k = 0; k < values.size(); ++k) EXPECT_FLOAT_EQ(values[k], static_cast<float>(want_values[k])) << k;
    // Compares addresses: lookup by name must hand out the same object that the list holds, not a
    // copy.
    EXPECT_EQ(&w.at(t.name), &t);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, WeightsFiles,
                         testing::Values("weights.safetensors", "weights_zip.bin", "weights_legacy.bin"));

TEST(Weights, IntegersComeBackExactly) {
  const Weights w = Weights::load(fixtures / "weights_zip.bin");
  EXPECT_EQ(w.at("position_ids").to_int64(), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  // Asking for integers from this tensor throws instead of converting its values.
  EXPECT_THROW(w.at("half").to_int64(), WeightsError);
}

TEST(Weights, SafetensorsMetadataIsKept) {
  const Weights w = Weights::load(fixtures / "weights.safetensors");
  EXPECT_EQ(w.metadata().at("format"), "pt");
}

TEST(Weights, MissingTensorNamesTheTensorAndTheFile) {
  const Weights w = Weights::load(fixtures / "weights.safetensors");
  // The two lookups differ on a missing name: find gives a null pointer to check, while at throws.
  EXPECT_EQ(w.find("nope"), nullptr);
  try {
    w.at("decoder.bias");
    FAIL() << "no error";
  } catch (const WeightsError& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("decoder.bias"));
    EXPECT_THAT(e.what(), testing::HasSubstr("weights.safetensors"));
  }
}

// Damaged files are refused with a WeightsError, never read past their end.
TEST(Weights, DamagedFilesAreRefused) {
  testkit::TempDir dir;
  const std::string zip = testkit::read_file(fixtures / "weights_zip.bin");
  const std::string legacy = testkit::read_file(fixtures / "weights_legacy.bin");
  const std::string safe = testkit::read_file(fixtures / "weights.safetensors");
  std::string offsets_outside = safe;
  const auto at = offsets_outside.find("\"data_offsets\": [0, 96]");
  ASSERT_NE(at, std::string::npos);
  // Old and new text are both 23 characters, so the header length stays right and only the claimed
  // range changes, from 96 to 99 bytes.
  offsets_outside.replace(at, 23, "\"data_offsets\": [0, 99]");
  std::string huge_header = safe;
  // The file starts with an 8-byte little-endian header length, so byte 7 is the highest. Setting
  // it to 0x7f claims more than 9 * 10^18 bytes.
  huge_header[7] = '\x7f';
  // The cuts hit different places. A zip ends with a directory record of at least 22 bytes, so
  // losing 10 bytes breaks that record even though the tensor data is still there.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"text", "this is not a model\n"},
      {"zip cut in half", zip.substr(0, zip.size() / 2)},
      {"zip without its end", zip.substr(0, zip.size() - 10)},
      {"legacy cut", legacy.substr(0, legacy.size() - 40)},
      {"legacy pickle cut", legacy.substr(0, 300)},
      {"safetensors cut", safe.substr(0, safe.size() - 4)},
      {"safetensors header length too large", huge_header},
      {"safetensors offsets not matching the shape", offsets_outside},
  };
  for (const auto& [what, content] : cases) {
    SCOPED_TRACE(what);
    const auto file = dir / "bad.bin";
    testkit::write_file(file, content);
    EXPECT_THROW(Weights::load(file), WeightsError);
  }
  // A file that cannot be opened gives the same error type as a damaged one, so callers need one
  // handler.
  EXPECT_THROW(Weights::load(dir / "absent.bin"), WeightsError);
}

TEST(Weights, HalfPrecisionSpecialValues) {
  // 0x7c00 infinity, 0xfc00 minus infinity, 0x0001 the smallest subnormal,
  // 0x3c00 one; written by hand as a safetensors file.
  testkit::TempDir dir;
  const std::string header = R"({"h":{"dtype":"F16","shape":[4],"data_offsets":[0,8]}})";
  // Reserves the 8 bytes of the length field, which the memcpy below fills in. The header text and
  // then the four 2-byte values follow, matching the offsets 0 to 8.
  std::string file(8, '\0');
  const std::uint64_t n = header.size();
  std::memcpy(file.data(), &n, 8);
  file += header;
  for (std::uint16_t v : {std::uint16_t{0x7c00}, std::uint16_t{0xfc00}, std::uint16_t{0x0001}, std::uint16_t{0x3c00}})
    file.append(reinterpret_cast<const char*>(&v), 2);
  testkit::write_file(dir / "h.safetensors", file);
  const auto values = Weights::load(dir / "h.safetensors").at("h").to_float();
  EXPECT_EQ(values[0], std::numeric_limits<float>::infinity());
  EXPECT_EQ(values[1], -std::numeric_limits<float>::infinity());
  // The smallest half-precision subnormal is 2^-24, about 5.96e-08. A conversion that flushed
  // subnormals to zero would fail here.
  EXPECT_FLOAT_EQ(values[2], 5.9604645e-08f);
  EXPECT_EQ(values[3], 1.0f);
}

}  // namespace
}  // namespace bexlo::ml
