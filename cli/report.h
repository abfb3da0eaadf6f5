// How pakmeld-cli words a message on standard error: its own name first, then the file
// the message is about as the user gave it, with the run's private paths left out.
#pragma once

#include <filesystem>
#include <string>

namespace pakmeld::cli {

// "pakmeld-cli: FILE: TEXT"; "pakmeld-cli: TEXT" when no file is named.
std::string reportLine(const std::string& file, const std::string& text);

// A file argument as a message names it: as given, and '' for an empty one, which
// would otherwise read as no file at all.
std::string givenName(const std::string& argument);

// `text` with each path inside the private `workRoot` replaced by what the user can
// place: a member's bare name (the file the message names tells whose), or for a work
// area itself the temporary directory that holds the root.
std::string withoutPrivatePaths(const std::string& text, const std::filesystem::path& workRoot);

// The same for any work root whose name begins with `rootPrefix` and six more
// characters: for a text that outlived its run's root (a system error's).
std::string withoutPrivatePathsOf(const std::string& text, const std::string& rootPrefix);

}  // namespace pakmeld::cli
