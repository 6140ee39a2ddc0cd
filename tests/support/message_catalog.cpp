/*
 * Compiles message text into a catalog with gencat, through a temporary source file beside it.
 */
#include "message_catalog.h"

#include <cstdlib>

#include "run_program.h"

namespace testsupport {

namespace fs = std::filesystem;

bool build_message_catalog(const fs::path& file, const std::string& messages) {
  fs::create_directories(file.parent_path());
  const fs::path source = file.string() + ".msg";
  // Without $quote the quotation marks would become part of the message text.
  write_file(source, "$quote \"\n$set 1\n" + messages);
  const std::string cmd = "gencat '" + file.string() + "' '" + source.string() + "' 2>/dev/null";
  const bool built = std::system(cmd.c_str()) == 0;
  fs::remove(source);
  return built;
}

}  // namespace testsupport
