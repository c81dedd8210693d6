#pragma once
// Internal to src/pdf: the bridge between MuPDF's setjmp-based errors and C++
// exceptions. Every MuPDF call that can throw goes through call(), and every
// MuPDF object that needs dropping is held by an Owned, so no fz_try block
// ever has a C++ exception cross it, a `return` inside it, or a local that
// the error path reads after a longjmp.
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <type_traits>
#include <utility>

#include "pdf/pdf_error.h"

namespace bexlo::pdf::detail {

[[noreturn]] void throw_caught(fz_context* ctx);

// Runs `body` under fz_try and returns its value; a MuPDF error becomes a
// PdfError carrying MuPDF's message. `body` may only call MuPDF and touch
// trivially destructible values: a longjmp skips any destructor in it.
template <class Body>
auto call(fz_context* ctx, Body&& body) {
  using Result = decltype(body());
  if constexpr (std::is_void_v<Result>) {
    fz_try(ctx) { body(); }
    fz_catch(ctx) { throw_caught(ctx); }
  } else {
    static_assert(std::is_trivially_copyable_v<Result>, "MuPDF calls return plain values");
    Result result{};
    fz_var(result);  // kept in memory across the setjmp; read only on success
    fz_try(ctx) { result = body(); }
    fz_catch(ctx) { throw_caught(ctx); }
    return result;
  }
}

// Holds one reference to a MuPDF object and drops it on destruction.
template <class T, void (*Drop)(fz_context*, T*)>
class Owned {
 public:
  Owned(fz_context* ctx, T* object) : ctx_(ctx), object_(object) {}
  ~Owned() { Drop(ctx_, object_); }  // MuPDF's drop functions never throw
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  T* get() const { return object_; }

 private:
  fz_context* ctx_;
  T* object_;
};

using OwnedObj = Owned<pdf_obj, pdf_drop_obj>;
using OwnedBuffer = Owned<fz_buffer, fz_drop_buffer>;
using OwnedGraftMap = Owned<pdf_graft_map, pdf_drop_graft_map>;

}  // namespace bexlo::pdf::detail
