/*
 * Resolves a slash-separated path to a tree item, asking TreeSource for one item or one folder
 * listing per step. A leading ID jumps straight to that item. Each following name is matched
 * exactly, or else ignoring ASCII case. More than one match is an error that lists the candidates'
 * IDs.
 */
#include "cli/tree.h"

#include <algorithm>
#include <string>

#include "base/encoding.h"

namespace fwk::cli {

namespace {

std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    // Empty and "." parts are dropped, so "/a//b/" gives "a" and "b", and "/" gives nothing.
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The root's children are only "Shared with me" and "My shares", so an ID
// prefix there can never be a name.
bool IsItemID(std::string_view s) {
  return s == "root" || s.starts_with("d:") || s.starts_with("s:") || s.starts_with("f:");
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string Where(const std::string& walked) { return walked.empty() ? "the team folder" : Quote(walked); }

}  // namespace

Result<api::Item> Resolve(const TreeSource& tree, std::string_view path) {
  std::vector<std::string_view> names = Components(path);
  std::string walked;
  api::Item at;
  at.id = "root";
  at.dir = true;
  if (!names.empty() && IsItemID(names.front())) {
    auto start = tree.item(names.front());
    if (!start) return Fail(start.error());
    at = std::move(*start);
    walked = names.front();
    names.erase(names.begin());
  } else if (names.empty()) {
    // An empty path returns the source's own root item, not the bare `at` above with only id and
    // dir set.
    return tree.item("root");
  }
  for (std::string_view name : names) {
    if (!at.dir) return Fail(Quote(walked) + " is a file, not a folder");
    auto children = tree.children(at.id);
    if (!children) return Fail(children.error());
    std::vector<const api::Item*> found;
    for (const auto& c : *children) {
      if (c.name == name) found.push_back(&c);
    }
    // Case-insensitive matching runs only when no exact name exists, so "a001.MOV" finds
    // "A001.mov" unless a child is named exactly "a001.MOV".
    if (found.empty()) {
      for (const auto& c : *children) {
        if (SameIgnoringCase(c.name, name)) found.push_back(&c);
      }
    }
    if (found.empty()) return Fail("no " + Quote(name) + " in " + Where(walked));
    if (found.size() > 1) {
      std::string ids;
      for (const auto* c : found) ids += (ids.empty() ? "" : ", ") + c->id;
      return Fail(Quote(name) + " in " + Where(walked) + " names " + std::to_string(found.size()) +
                  " items; give one by its ID instead (" + ids + ")");
    }
    at = *found.front();
    // walked spells names as the tree does, after any leading ID, and feeds the error messages
    // above.
    walked += (walked.empty() ? "" : "/") + at.name;
  }
  return at;
}

}  // namespace fwk::cli
