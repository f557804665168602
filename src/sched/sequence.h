// Image sequences: one file per frame in one folder ("shot_0001.dpx",
// "shot_0002.dpx", ...). A player reads them in order, frame after frame, so
// the scheduler fetches the next frames ahead as it fetches a clip's next GOPs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fwk::sched {

struct FileRef;

// A frame file's name: stem, frame number (the last run of digits before the
// extension) and extension, of an image format that is stored a frame a file.
struct FrameName {
  std::string stem;
  int64_t number = 0;
  std::string ext;  // lower case
};
std::optional<FrameName> ParseFrameName(std::string_view name);

// The frames of one sequence in frame-number order; numbers may have gaps.
struct Sequence {
  // Stable across rebuilds of the folder tree: folder, stem and extension.
  std::string id;
  // Without their own `sequence` link.
  std::vector<FileRef> frames;
};

struct FolderFile {
  std::string_view name;
  FileRef* ref = nullptr;
};

// Links every file of one folder that belongs to a sequence of at least two
// frames to its sequence and its place in it. `folder` names the folder
// uniquely among all folders.
void LinkSequences(std::string_view folder, const std::vector<FolderFile>& files);

}  // namespace fwk::sched
