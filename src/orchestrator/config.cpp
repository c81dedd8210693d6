/*
 * Builds the settings from Config's own defaults, passing them as fallbacks to the environment
 * lookups so that those values are written once, in the struct. Folders and the broker and result
 * addresses come from the shared settings functions, while host_request_limit and cors_origins
 * keep their struct values.
 */
#include "orchestrator/config.h"

#include "core/settings.h"

namespace bexlo::orchestrator {

Config Config::from_environment() {
  using settings::env_int_or;
  using settings::env_or;
  Config config;
  config.listen_address = env_or("BEXLO_ORCHESTRATOR_ADDRESS", config.listen_address);
  config.port = static_cast<int>(env_int_or("BEXLO_ORCHESTRATOR_PORT", config.port));
  config.inputs = settings::inputs_dir();
  config.outputs = settings::outputs_dir();
  config.frontend = settings::frontend_dir();
  const auto limit = env_int_or("BEXLO_MAX_UPLOAD_BYTES", static_cast<std::int64_t>(config.max_upload_bytes));
  // A negative value keeps the default: cast to unsigned, -1 would become 18446744073709551615, in
  // effect no limit. 0 is taken as given.
  if (limit >= 0) config.max_upload_bytes = static_cast<std::uint64_t>(limit);
  const auto field_limit = env_int_or("BEXLO_MAX_FIELD_BYTES", static_cast<std::int64_t>(config.max_field_bytes));
  if (field_limit >= 0) config.max_field_bytes = static_cast<std::size_t>(field_limit);
  config.broker_url = settings::broker_url();
  config.result_url = settings::result_url();
  config.engine_host_names = {env_or("BEXLO_PODMAN_HOST_NAME", "host.containers.internal"),
                              env_or("BEXLO_DOCKER_HOST_NAME", "host.docker.internal")};
  config.host_control_port = static_cast<int>(env_int_or("BEXLO_HOST_CONTROL_PORT", config.host_control_port));
  using std::chrono::milliseconds;
  // count() hands over the default as a plain number of milliseconds, the unit the variable is
  // read in: 15000 when it is not set.
  config.timing.stop_delay = milliseconds(env_int_or("BEXLO_WORKER_STOP_DELAY_MS", config.timing.stop_delay.count()));
  config.timing.poll_interval = milliseconds(env_int_or("BEXLO_TASK_POLL_MS", config.timing.poll_interval.count()));
  config.timing.monitor_lifetime =
      milliseconds(env_int_or("BEXLO_TASK_MONITOR_MS", config.timing.monitor_lifetime.count()));
  config.timing.backlog_interval =
      milliseconds(env_int_or("BEXLO_QUEUE_CHECK_MS", config.timing.backlog_interval.count()));
  return config;
}

}  // namespace bexlo::orchestrator
