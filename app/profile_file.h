// Reads and writes single keys of a sections-and-keys settings file
// ("[Section]" lines, then "key=value" lines), keeping every line it does not touch.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <QString>

namespace pakmeld::app {

// The value of `key` in `section` (both matched without regard to case), with
// the blanks around it dropped and then cut to bufferSize - 1 characters, the
// way a fixed read buffer with its closing zero holds it. nullopt when the
// file, the section or the key is missing; a present empty value gives "".
std::optional<std::string> readProfileString(const QString& file, std::string_view section,
                                             std::string_view key, std::size_t bufferSize);

// Makes the line of `key` in `section` read key=value, the value written as
// given (trailing blanks included). Creates the file, the section or the key
// when missing; every other line stays as it was, byte for byte. False when
// the file could not be written.
[[nodiscard]] bool writeProfileString(const QString& file, std::string_view section,
                                      std::string_view key, std::string_view value);

}  // namespace pakmeld::app
