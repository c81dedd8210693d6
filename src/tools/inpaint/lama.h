#pragma once
// The LaMa inpainting network in its TorchScript form (big-lama.pt), called
// as forward(image [1, 3, H, W] in 0..1, mask [1, 1, H, W] of 0 and 1) and
// answering [1, 3, H, W] in 0..1. Its convolutions and Fourier units want
// sides that are multiples of 8, so the input is padded by mirroring at the
// right and bottom and the answer cut back.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "image/image.h"
#include "tools/inpaint/inpaint.h"

namespace bexlo::ml {
class TorchScriptModule;
}

namespace bexlo::worker {
class TaskCall;
}

namespace bexlo::tools::inpaint {

inline constexpr int kPadMultiple = 8;
inline constexpr const char* kModelFile = "big-lama.pt";

// The next multiple of `multiple` from `side` (a side already on one stays).
int padded_side(int side, int multiple);
// Grows the pixels to padded sides by mirroring at the right and bottom
// edges, the edge pixel repeated (a b c | c b a), as often as needed for
// images smaller than the padding.
image::Pixels pad_mirrored(const image::Pixels& pixels, int multiple);

class LamaNetwork : public Network {
 public:
  // Loads the TorchScript file; throws ml::TorchLoadError naming it.
  explicit LamaNetwork(const std::filesystem::path& model);
  ~LamaNetwork() override;
  image::Pixels fill(const image::Pixels& rgb, const image::Pixels& mask) override;

 private:
  std::unique_ptr<ml::TorchScriptModule> module_;
};

// Where the worker keeps the network: <torch home>/hub/checkpoints/big-lama.pt.
std::filesystem::path lama_model_path(const std::filesystem::path& torch_home);

// The worker's one network, fetched when missing and loaded once at start,
// with the log lines that say so. After a failure the worker runs without
// it (network() stays null) and the failure is logged with its reason.
class LamaKeeper {
 public:
  LamaKeeper(std::filesystem::path model, std::string url);
  ~LamaKeeper();
  // Never throws.
  void load_at_start();
  Network* network() const { return network_.get(); }

 private:
  std::filesystem::path model_;
  std::string url_;
  std::unique_ptr<LamaNetwork> network_;
};

}  // namespace bexlo::tools::inpaint
