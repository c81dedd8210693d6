#include "ml/torchscript.h"

#include <ATen/Parallel.h>
#include <torch/script.h>

#include <mutex>

#include "core/settings.h"
#include "ml/torch_support.h"

namespace bexlo::ml {

namespace {

void append_output(const c10::IValue& value, std::vector<FloatTensor>& out) {
  if (value.isTensor()) {
    at::Tensor tensor = value.toTensor();
    if (!tensor.is_floating_point()) {
      throw TorchRunError("the network gave a tensor of type " + std::string(c10::toString(tensor.scalar_type())) +
                          ", not floating point");
    }
    tensor = tensor.to(at::kCPU, at::kFloat).contiguous();
    FloatTensor result;
    result.shape.assign(tensor.sizes().begin(), tensor.sizes().end());
    const float* first = tensor.data_ptr<float>();
    result.data.assign(first, first + tensor.numel());
    out.push_back(std::move(result));
    return;
  }
  if (value.isTuple()) {
    for (const auto& element : value.toTupleRef().elements()) append_output(element, out);
    return;
  }
  if (value.isList()) {
    for (const c10::IValue& element : value.toListRef()) append_output(element, out);
    return;
  }
  throw TorchRunError("the network gave a " + value.tagKind() + ", not tensors");
}

}  // namespace

std::int64_t element_count(const std::vector<std::int64_t>& shape) {
  std::int64_t count = 1;
  for (const std::int64_t dim : shape) {
    if (dim < 0) throw std::invalid_argument("a tensor dimension is negative");
    count *= dim;
  }
  return count;
}

struct TorchScriptModule::Impl {
  torch::jit::script::Module module;
};

TorchScriptModule::TorchScriptModule(const std::filesystem::path& file) : impl_(std::make_unique<Impl>()) {
  set_torch_threads();
  try {
    impl_->module = torch::jit::load(file.string(), at::kCPU);
    impl_->module.eval();
  } catch (const c10::Error& error) {
    throw TorchLoadError("cannot load the TorchScript file " + file.string() + ": " + torch_message(error));
  } catch (const std::exception& error) {
    throw TorchLoadError("cannot load the TorchScript file " + file.string() + ": " + error.what());
  }
}

TorchScriptModule::~TorchScriptModule() = default;

std::vector<FloatTensor> TorchScriptModule::forward(const std::vector<FloatTensorView>& inputs) {
  std::vector<c10::IValue> arguments;
  arguments.reserve(inputs.size());
  for (const auto& view : inputs) {
    if (element_count(view.shape) != static_cast<std::int64_t>(view.data.size())) {
      throw std::invalid_argument("a tensor's data does not match its shape");
    }
    // from_blob only borrows: the network reads the caller's buffer and, in
    // inference mode, writes nothing into it.
    arguments.emplace_back(torch::from_blob(const_cast<float*>(view.data.data()), view.shape, at::kFloat));
  }
  try {
    c10::InferenceMode inference;
    const c10::IValue value = impl_->module.forward(std::move(arguments));
    std::vector<FloatTensor> out;
    append_output(value, out);
    return out;
  } catch (const c10::Error& error) {
    throw TorchRunError(torch_message(error));
  } catch (const TorchRunError&) {
    throw;
  } catch (const std::exception& error) {
    // An exception raised by the script itself (torch::jit::JITException).
    throw TorchRunError(error.what());
  }
}

}  // namespace bexlo::ml
