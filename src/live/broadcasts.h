#pragma once
// The broadcast layer plugged into the service's start-up: the optional
// cleaner (process and client), the job manager on the shared recogniser
// client, the start-up stream and stopping every broadcast at shut-down.
#include <memory>

#include "live/jobs.h"
#include "live/llm_cleaner.h"
#include "live/service.h"
#include "live/users.h"
#include "live/web.h"

namespace bexlo::live {

class BroadcastLayer {
 public:
  BroadcastLayer() = default;
  ~BroadcastLayer();
  BroadcastLayer(const BroadcastLayer&) = delete;
  BroadcastLayer& operator=(const BroadcastLayer&) = delete;

  // The service's hooks; they refer to this object, which must outlive the
  // service's run().
  ServiceHooks hooks();

  // After start-up: the job manager (null before), the cleaner (null when
  // cleaning is off or its server did not start).
  JobManager* jobs() { return jobs_.get(); }
  LLMCleanerClient* cleaner() { return cleaner_.get(); }

 private:
  std::unique_ptr<LLMServerProcess> llm_process_;
  bool llm_ready_ = false;
  std::unique_ptr<LLMCleanerClient> cleaner_;
  std::unique_ptr<UserStore> users_;
  SessionManager sessions_;
  std::unique_ptr<LiveWeb> web_;
  std::unique_ptr<JobManager> jobs_;
};

}  // namespace bexlo::live
