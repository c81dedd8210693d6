#pragma once
#include <stdexcept>
#include <string>

namespace bexlo::pdf {

// Every failure inside MuPDF surfaces as this exception; what() is MuPDF's
// own message, unchanged, because that is what users and logs get to see.
class PdfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace bexlo::pdf
