#include "platform/path_names.h"

namespace surfex {

std::string_view ExtractFileName(std::string_view path, std::string_view delimiters) {
  const auto cut = path.find_last_of(delimiters);
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string_view ExtractFileExt(std::string_view path, std::string_view delimiters) {
  const std::string_view name = ExtractFileName(path, delimiters);
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

std::string_view ExtractBaseName(std::string_view path, std::string_view delimiters) {
  const std::string_view name = ExtractFileName(path, delimiters);
  return name.substr(0, name.size() - ExtractFileExt(name, delimiters).size());
}

}  // namespace surfex
