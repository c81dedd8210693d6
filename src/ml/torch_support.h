#pragma once
// What every network on libtorch in this folder shares. Only src/ml's torch
// files include this; it names c10::Error without pulling torch in.
#include <string>

namespace c10 {
class Error;
}

namespace bexlo::ml {

// c10::Error's what() carries a C++ backtrace after the message; users and
// logs want the message.
std::string torch_message(const c10::Error& error);

// libtorch's threads from settings::cpu_threads(). The inter-op pool can be
// sized only before its first use, once per process; the intra-op count is
// set on every call.
void set_torch_threads();

}  // namespace bexlo::ml
