#pragma once
// PDF files written object by object, byte for byte as given, with a correct
// cross-reference table, so MuPDF reads them as written instead of
// repairing them. Plain strings only: the benchmarks build this file into
// their programs directly, without the rest of the test kit.
#include <string>
#include <vector>

namespace bexlo::testkit {

// Object k (from 1) is objects[k - 1]; `trailer` goes into the trailer
// dictionary after /Size, and `header` opens the file.
std::string assemble_pdf(const std::vector<std::string>& objects, const std::string& trailer = "/Root 1 0 R",
                         const std::string& header = "%PDF-1.7\n");

// A stream object: `dict` entries, its /Length and `data`.
std::string pdf_stream(const std::string& dict, const std::string& data);

}  // namespace bexlo::testkit
