#include "sched/sequence.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <tuple>

#include "sched/fetcher.h"

namespace fwk::sched {
namespace {

// Formats written a frame a file by scanners, renderers and cameras. Video
// containers are left out: reading one clip does not mean the next is wanted.
constexpr std::array<std::string_view, 14> kFrameFormats = {
    "ari", "bmp", "cin", "dng", "dpx", "exr", "j2c", "jp2", "jpeg", "jpg", "png", "tga", "tif", "tiff"};

}  // namespace

std::optional<FrameName> ParseFrameName(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (std::ranges::find(kFrameFormats, ext) == kFrameFormats.end()) return std::nullopt;
  size_t digits = dot;
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1])) != 0) --digits;
  // Up to 15 digits keeps the number within 64 bits.
  if (digits == dot || dot - digits > 15) return std::nullopt;
  int64_t number = 0;
  for (size_t i = digits; i < dot; ++i) number = number * 10 + (name[i] - '0');
  return FrameName{std::string(name.substr(0, digits)), number, std::move(ext)};
}

void LinkSequences(std::string_view folder, const std::vector<FolderFile>& files) {
  // By stem and extension; padding may differ ("frame999", "frame1000").
  std::map<std::pair<std::string, std::string>, std::vector<std::pair<int64_t, FileRef*>>> groups;
  for (const FolderFile& f : files) {
    if (auto frame = ParseFrameName(f.name)) {
      groups[{std::move(frame->stem), std::move(frame->ext)}].emplace_back(frame->number, f.ref);
    }
  }
  for (auto& [name, frames] : groups) {
    if (frames.size() < 2) continue;
    // Ties (the same number written with other padding) keep folder order.
    std::ranges::stable_sort(frames, {}, &std::pair<int64_t, FileRef*>::first);
    auto seq = std::make_shared<Sequence>();
    seq->id = std::string(folder) + '\0' + name.first + '\0' + name.second;
    seq->frames.reserve(frames.size());
    for (const auto& [number, ref] : frames) {
      seq->frames.push_back(*ref);
      seq->frames.back().sequence.reset();
    }
    for (size_t i = 0; i < frames.size(); ++i) {
      frames[i].second->sequence = seq;
      frames[i].second->frame = i;
    }
  }
}

}  // namespace fwk::sched
