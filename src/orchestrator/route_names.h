#pragma once
// The short names the orchestrator's route files write their handlers with,
// so each file does not spell them out again.
#include <filesystem>

#include "net/http.h"
#include "net/request.h"
#include "net/response.h"

namespace bexlo::orchestrator::route_names {

namespace fs = std::filesystem;
namespace http = net::http;
using net::Request;
using net::Response;
using net::Task;

}  // namespace bexlo::orchestrator::route_names
