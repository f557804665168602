/*
 * Stores HTTP header fields as an ordered list of name/value pairs, so every lookup is a linear
 * scan that compares names with EqualFold. It also checks that names and values are fit to go on
 * the wire.
 */
#include "net/headers.h"

#include <algorithm>

namespace fwk::net {

namespace {

// Folds only ASCII letters; every other byte, including UTF-8, has to match exactly.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // Strings of different lengths can never match, which saves the byte loop.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Every earlier field of that name is removed and the new one is appended last, so Set moves the
  // field to the end of the order.
  Remove(name);
  Add(name, value);
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  // A missing field and an empty value both give "", so only Has can tell them apart.
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Headers::HasToken(std::string_view name, std::string_view token) const {
  for (const auto& f : fields_) {
    if (!EqualFold(f.first, name)) continue;
    std::string_view rest = f.second;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      // Each comma-separated item is trimmed of spaces and tabs before the comparison, so
      // "keep-alive , Upgrade" holds "upgrade"; an empty item never matches a non-empty token.
      if (EqualFold(Trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool ValidHeaderName(std::string_view name) {
  // An empty name is not a token.
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    // Rejects CR, LF, every other control byte except tab, and DEL; bytes from 0x80 up pass, and
    // an empty value is valid.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace fwk::net
