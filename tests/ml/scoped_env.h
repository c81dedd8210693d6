#pragma once
// The model tests' name for the testkit's scoped environment variable.
#include "testkit/scoped_env.h"

namespace bexlo::ml {

using testkit::ScopedEnv;

}  // namespace bexlo::ml
