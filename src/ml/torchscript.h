#pragma once
// TorchScript networks on the processor through libtorch, behind plain
// buffers: no torch type crosses this header, so only torchscript.cpp pays
// libtorch's compile time and tools stay free of its headers.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace bexlo::ml {

// A TorchScript file that cannot be read or is not a module.
class TorchLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A forward that libtorch refused (wrong shapes, an error raised inside
// the network), or an output that is not float tensors.
class TorchRunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A float32 tensor in row-major (contiguous) order, borrowed from the caller.
struct FloatTensorView {
  std::span<const float> data;
  std::vector<std::int64_t> shape;
};

// A float32 tensor owned by the caller, row-major.
struct FloatTensor {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

// The number of elements a shape holds; throws std::invalid_argument on a
// negative dimension.
std::int64_t element_count(const std::vector<std::int64_t>& shape);

class TorchScriptModule {
 public:
  // Loads the module onto the processor in evaluation mode. libtorch's
  // intra-op threads follow settings::cpu_threads(). Throws TorchLoadError
  // naming the file.
  explicit TorchScriptModule(const std::filesystem::path& file);
  ~TorchScriptModule();
  TorchScriptModule(const TorchScriptModule&) = delete;
  TorchScriptModule& operator=(const TorchScriptModule&) = delete;

  // Runs forward(inputs...) without gradients. A tensor output gives one
  // tensor; a tuple or list of tensors gives them in order. Throws
  // TorchRunError with libtorch's message (without its backtrace), and
  // std::invalid_argument when a view's data does not match its shape.
  std::vector<FloatTensor> forward(const std::vector<FloatTensorView>& inputs);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bexlo::ml
