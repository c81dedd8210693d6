#include "tools/blur/video_blur.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "tools/blur/feathered_blur.h"

namespace bexlo::tools::blur {
namespace {

constexpr int kThumbnailShrink = 8;

double overlap(const cv::Rect& a, const cv::Rect& b) {
  const double both = (a & b).area();
  const double either = static_cast<double>(a.area()) + b.area() - both;
  return either > 0 ? both / either : 0;
}

// A small grey picture of the frame, to tell how much it changed.
cv::Mat thumbnail(const cv::Mat& rgb) {
  cv::Mat small, grey;
  cv::resize(rgb, small, cv::Size(std::max(1, rgb.cols / kThumbnailShrink), std::max(1, rgb.rows / kThumbnailShrink)),
             0, 0, cv::INTER_AREA);
  cv::cvtColor(small, grey, cv::COLOR_RGB2GRAY);
  cv::Mat as_float;
  grey.convertTo(as_float, CV_32F);
  return as_float;
}

// Mean difference in grey levels between a frame's picture and the blend of
// its key frames' pictures at its place between them.
double picture_change(const cv::Mat& frame, const cv::Mat& from, const cv::Mat& to, double t) {
  cv::Mat blend;
  cv::addWeighted(from, 1.0 - t, to, t, 0.0, blend);
  return cv::mean(cv::abs(frame - blend))[0];
}

struct Detected {
  cv::Mat frame;  // blurred
  FrameReport report;
};

// One thread per detector set; a job runs on whichever set is free.
class DetectorPool {
 public:
  explicit DetectorPool(const std::vector<FrameBlurrer*>& blurrers) {
    for (FrameBlurrer* blurrer : blurrers) threads_.emplace_back([this, blurrer] { run(*blurrer); });
  }
  ~DetectorPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  std::future<Detected> detect(cv::Mat rgb) {
    auto job = std::make_shared<std::packaged_task<Detected(FrameBlurrer&)>>(
        [frame = std::move(rgb)](FrameBlurrer& blurrer) mutable {
          Detected done;
          blurrer.process_frame(frame, &done.report);
          done.frame = std::move(frame);
          return done;
        });
    std::future<Detected> result = job->get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back([job](FrameBlurrer& blurrer) { (*job)(blurrer); });
    }
    wake_.notify_one();
    return result;
  }

 private:
  void run(FrameBlurrer& blurrer) {
    while (true) {
      std::function<void(FrameBlurrer&)> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job(blurrer);  // a failure lands in the job's future
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void(FrameBlurrer&)>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

bool ready(const std::future<Detected>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

int key_interval(double fps) { return std::max(1, static_cast<int>(std::lround(fps * kKeySeconds))); }

std::optional<std::vector<std::pair<cv::Rect, cv::Rect>>> match_boxes(const std::vector<cv::Rect>& from,
                                                                      const std::vector<cv::Rect>& to) {
  if (from.size() != to.size()) return std::nullopt;
  struct Pair {
    double overlap;
    std::size_t from, to;
  };
  std::vector<Pair> pairs;
  for (std::size_t i = 0; i < from.size(); ++i)
    for (std::size_t j = 0; j < to.size(); ++j) {
      const double o = overlap(from[i], to[j]);
      if (o >= kSameObjectOverlap) pairs.push_back({o, i, j});
    }
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.overlap > b.overlap; });
  std::vector<bool> from_used(from.size()), to_used(to.size());
  std::vector<std::pair<cv::Rect, cv::Rect>> matched;
  for (const Pair& pair : pairs) {
    if (from_used[pair.from] || to_used[pair.to]) continue;
    from_used[pair.from] = to_used[pair.to] = true;
    matched.emplace_back(from[pair.from], to[pair.to]);
  }
  if (matched.size() != from.size()) return std::nullopt;
  return matched;
}

cv::Rect interpolate(const cv::Rect& from, const cv::Rect& to, double t) {
  const auto mix = [t](int a, int b) { return static_cast<int>(std::lround(a + t * (b - a))); };
  return cv::Rect(mix(from.x, to.x), mix(from.y, to.y), mix(from.width, to.width), mix(from.height, to.height));
}

struct VideoBlurrer::Impl {
  struct Pending {
    std::int64_t index = 0;
    cv::Mat frame;  // as decoded; moved into the detection of a key frame
    cv::Mat thumbnail;
    std::optional<std::future<Detected>> detection;  // key frames only
  };

  Impl(std::vector<FrameBlurrer*> blurrers, double fps)
      : threads(static_cast<int>(blurrers.size())), interval(key_interval(fps)), pool(blurrers) {}

  int threads;
  int interval;
  DetectorPool pool;
  std::int64_t next_index = 0;
  std::deque<Pending> pending;
  // The last key frame emitted: its boxes and picture.
  std::optional<FrameReport> last_key;
  cv::Mat last_key_thumbnail;

  // Frames held before the oldest key frame is waited for: enough for every
  // thread to have a key frame in hand.
  std::size_t holding_limit(std::size_t frame_bytes) const {
    const std::size_t by_threads = static_cast<std::size_t>((threads + 1) * interval);
    const std::size_t by_bytes = kHeldBytes / std::max<std::size_t>(1, frame_bytes);
    return std::max<std::size_t>(interval + 1, std::min(by_threads, by_bytes));
  }

  void emit_outcome(VideoBlurrer& owner, const FrameOutcome& outcome) {
    if (owner.on_outcome) owner.on_outcome(outcome);
  }

  // Emits the oldest group (the frames up to and including the first key
  // frame) when its key frame is detected, or when `wait` says to wait for
  // it. False when nothing was emitted.
  bool emit_group(VideoBlurrer& owner, const Emit& emit, bool wait) {
    auto key = std::find_if(pending.begin(), pending.end(), [](const Pending& p) { return p.detection.has_value(); });
    if (key == pending.end()) return false;
    if (!wait && !ready(*key->detection)) return false;
    Detected detected = key->detection->get();
    const std::size_t between = static_cast<std::size_t>(key - pending.begin());
    if (between > 0) emit_between(owner, emit, between, *key, detected.report);
    emit_outcome(owner, {key->index, true, detected.report});
    emit(detected.frame);
    last_key = std::move(detected.report);
    last_key_thumbnail = key->thumbnail;
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(between) + 1);
    return true;
  }

  // The frames between the last key frame and `key`.
  void emit_between(VideoBlurrer& owner, const Emit& emit, std::size_t count, const Pending& key,
                    const FrameReport& to) {
    const FrameReport& from = *last_key;
    const auto pose = match_boxes(from.pose_faces, to.pose_faces);
    const auto faces = match_boxes(from.cascade_faces, to.cascade_faces);
    const auto plates = match_boxes(from.plates, to.plates);
    const double span = static_cast<double>(key.index - (pending.front().index - 1));
    bool steady = pose && faces && plates;
    for (std::size_t i = 0; steady && i < count; ++i) {
      const double t = static_cast<double>(pending[i].index - (pending.front().index - 1)) / span;
      steady = picture_change(pending[i].thumbnail, last_key_thumbnail, key.thumbnail, t) <= kPictureChange;
    }
    if (!steady) {
      // Motion demands a look at each of them.
      std::vector<std::future<Detected>> detections;
      for (std::size_t i = 0; i < count; ++i) detections.push_back(pool.detect(std::move(pending[i].frame)));
      for (std::size_t i = 0; i < count; ++i) {
        Detected detected = detections[i].get();
        emit_outcome(owner, {pending[i].index, true, detected.report});
        emit(detected.frame);
      }
      return;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const double t = static_cast<double>(pending[i].index - (pending.front().index - 1)) / span;
      FrameOutcome outcome{pending[i].index, false, {}};
      cv::Mat& frame = pending[i].frame;
      // The stages' order of a detected frame: pose faces, then cascade faces, then plates.
      const auto blur_all = [&](const std::vector<std::pair<cv::Rect, cv::Rect>>& pairs, std::vector<cv::Rect>& into) {
        for (const auto& [a, b] : pairs) {
          const cv::Rect box = interpolate(a, b, t);
          apply_feathered_blur(frame, box.x, box.y, box.width, box.height);
          into.push_back(box);
        }
      };
      blur_all(*pose, outcome.report.pose_faces);
      blur_all(*faces, outcome.report.cascade_faces);
      blur_all(*plates, outcome.report.plates);
      emit_outcome(owner, outcome);
      emit(frame);
    }
  }
};

VideoBlurrer::VideoBlurrer(std::vector<FrameBlurrer*> blurrers, double fps) {
  if (blurrers.empty()) throw std::invalid_argument("the video blurrer needs a detector set");
  impl_ = std::make_unique<Impl>(std::move(blurrers), fps);
}

VideoBlurrer::~VideoBlurrer() = default;

void VideoBlurrer::push(cv::Mat rgb, const Emit& emit) {
  const std::size_t limit = impl_->holding_limit(rgb.total() * rgb.elemSize());
  Impl::Pending entry;
  entry.index = impl_->next_index++;
  entry.thumbnail = thumbnail(rgb);
  if (entry.index % impl_->interval == 0) {
    entry.detection = impl_->pool.detect(std::move(rgb));
  } else {
    entry.frame = std::move(rgb);
  }
  impl_->pending.push_back(std::move(entry));
  while (impl_->emit_group(*this, emit, impl_->pending.size() > limit)) {
  }
}

void VideoBlurrer::finish(const Emit& emit) {
  // The last frame closes the last interval as a key frame of its own.
  if (!impl_->pending.empty() && !impl_->pending.back().detection) {
    impl_->pending.back().detection = impl_->pool.detect(std::move(impl_->pending.back().frame));
  }
  while (impl_->emit_group(*this, emit, true)) {
  }
}

}  // namespace bexlo::tools::blur
