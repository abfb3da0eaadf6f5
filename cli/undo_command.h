// pakmeld-cli undo, and what info says of the undo of a packet.
#pragma once

#include <filesystem>
#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

namespace pakmeld::cli {

// Undoes the last merge or purge of `dest` after its question: answered by `yes`
// beforehand, else on the terminal when standard input is one; without either the
// question is printed and nothing changes. 0 when undone, 1 otherwise.
int undoCommand(const std::string& dest, bool yes, double waitSeconds, const std::string& lang, std::istream& in,
                std::ostream& out, std::ostream& err);

// One line for info: what an undo of `archive` would restore, or "none", in Italian
// or English.
std::string undoSummary(const std::filesystem::path& archive, bool italian);
// The same for info --json.
nlohmann::json undoJson(const std::filesystem::path& archive);
// The lines of info that name the folders set aside beside the archive (none: no line).
std::string setAsideLines(const std::filesystem::path& archive, bool italian);

}  // namespace pakmeld::cli
