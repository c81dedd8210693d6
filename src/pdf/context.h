#pragma once
// A MuPDF context. MuPDF objects belong to the context that made them and a
// context must not be used by two threads at once, so each thread gets its
// own: Context::this_thread(). A worker runs one task at a time, so one per
// thread is all it needs.
#include "pdf/pdf_error.h"

struct fz_context;

namespace bexlo::pdf {

class Context {
 public:
  // Throws PdfError when MuPDF cannot allocate a context.
  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The calling thread's context, made on first use.
  static Context& this_thread();

  // For code inside src/pdf that calls MuPDF directly.
  fz_context* raw() const { return ctx_; }

 private:
  fz_context* ctx_;
};

}  // namespace bexlo::pdf
