#pragma once
// Published model weights read without any tensor library: safetensors files
// and PyTorch checkpoints (`torch.save`, both the zip archive of torch 1.6 and
// later and the older single-stream format). Each tensor comes out by name
// with its dtype, shape and row-major bytes, so the networks written on
// libtorch and anything else can build from the same reader.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bexlo::ml {

// A file that is not a readable weights file of a known kind, or a tensor
// asked for that it lacks. The message names the file.
class WeightsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class DType { F64, F32, F16, BF16, I64, I32, I16, I8, U8, Bool };

// Bytes per element.
std::size_t dtype_size(DType dtype);
// The safetensors spelling: "F32", "BF16", "I64", "BOOL"...
std::string_view dtype_name(DType dtype);

// One tensor: its bytes are row-major (contiguous, little-endian) and belong
// to the Weights it came from, which must outlive them.
struct Tensor {
  std::string name;
  DType dtype = DType::F32;
  std::vector<std::int64_t> shape;
  std::span<const std::byte> bytes;

  std::int64_t numel() const;
  // The values widened or narrowed to float (integers and booleans too).
  std::vector<float> to_float() const;
  // The values of an integer or boolean tensor as int64; throws WeightsError
  // for a floating-point one.
  std::vector<std::int64_t> to_int64() const;
};

class Weights {
 public:
  // Reads a file by its content: a zip archive is a PyTorch checkpoint, a
  // pickle stream the older PyTorch format, otherwise safetensors. The file
  // is mapped, not copied; tensors stored with gaps or offsets (views of a
  // shared storage) are copied into contiguous form.
  static Weights load(const std::filesystem::path& file);

  Weights(Weights&&) noexcept;
  Weights& operator=(Weights&&) noexcept;
  ~Weights();

  // In the order the file lists them (safetensors: its header's order;
  // PyTorch: the state dict's order).
  const std::vector<Tensor>& tensors() const { return tensors_; }
  // nullptr when absent.
  const Tensor* find(std::string_view name) const;
  // Throws WeightsError naming the tensor and the file when absent.
  const Tensor& at(std::string_view name) const;
  // The safetensors "__metadata__" strings (empty for PyTorch files).
  const std::map<std::string, std::string>& metadata() const { return metadata_; }
  const std::filesystem::path& file() const { return file_; }

  struct Storage;

 private:
  Weights() = default;
  std::filesystem::path file_;
  std::shared_ptr<Storage> storage_;
  std::vector<Tensor> tensors_;
  std::map<std::string, std::string> metadata_;

  friend class WeightsReader;
};

}  // namespace bexlo::ml
