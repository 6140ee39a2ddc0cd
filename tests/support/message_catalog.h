// Message catalogs for tests of translated reports, built with gencat(1).
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// Builds the catalog file `file` holding message set 1 from `messages`, lines of the form
// `24 "text"`. False when gencat is missing or fails.
bool build_message_catalog(const std::filesystem::path& file, const std::string& messages);

}  // namespace testsupport
