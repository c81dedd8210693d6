// bexlo-pack-backend <folder> <executable>: appends the assembled backend
// folder to the linked host executable (a build step after linking).
#include <iostream>

#include "host/core/backend_archive.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bexlo-pack-backend <backend folder> <executable>\n";
    return 2;
  }
  try {
    auto entries = bexlo::host::append_backend_archive(argv[1], argv[2]);
    // Read back what was written, so a broken archive fails the build, not the user.
    bexlo::host::archive_tree(argv[2])->read("version.txt");
    std::cout << "bexlo-pack-backend: " << entries.size() << " entries of " << argv[1] << " appended to " << argv[2]
              << "\n";
  } catch (const std::exception& error) {
    std::cerr << "bexlo-pack-backend: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
