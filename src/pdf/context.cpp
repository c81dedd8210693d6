#include "pdf/context.h"

#include <string>

#include "core/log.h"
#include "pdf/mupdf_call.h"

namespace bexlo::pdf {
namespace {

// MuPDF prints warnings and errors to stderr by default; ours go to the log.
// Errors also reach the caller as PdfError, so they are only debug lines.
void log_warning(void*, const char* message) { log::warn("mupdf: {}", message); }
void log_error(void*, const char* message) { log::debug("mupdf error: {}", message); }

}  // namespace

namespace detail {

void throw_caught(fz_context* ctx) { throw PdfError(std::string(fz_caught_message(ctx))); }

}  // namespace detail

Context::Context() : ctx_(fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT)) {
  if (ctx_ == nullptr) throw PdfError("cannot create MuPDF context");
  fz_set_warning_callback(ctx_, log_warning, nullptr);
  fz_set_error_callback(ctx_, log_error, nullptr);
}

Context::~Context() { fz_drop_context(ctx_); }

Context& Context::this_thread() {
  thread_local Context context;
  return context;
}

}  // namespace bexlo::pdf
