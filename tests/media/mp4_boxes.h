// Hand-built boxes for the cases no encoder writes: broken sizes, odd sample
// tables, absurd counts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "media/mp4.h"

namespace fwk::media {
// Prints a Range as the half-open span [off, +len), so failed comparisons of GOP lists read as
// byte spans.
inline void PrintTo(const Range& r, std::ostream* os) { *os << "[" << r.off << ", +" << r.len << ")"; }
}  // namespace fwk::media

namespace fwk::media::test {

// Case tables print as their names.
template <class T>
  requires requires(const T& c) { c.name; }
// Matches any type with a `name` member; tests that pull it in with `using test::PrintTo` see each
// case-table row by its name instead of as a byte dump.
void PrintTo(const T& c, std::ostream* os) {
  *os << c.name;
}

inline void Put32(Bytes& b, uint64_t v) {
  // Writes the low 32 bits big-endian, high byte first: 0x0102 becomes 00 00 01 02.
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
inline void Put64(Bytes& b, uint64_t v) {
  // Two big-endian halves, high word first, make one 64-bit big-endian value.
  Put32(b, v >> 32);
  Put32(b, v & 0xffffffff);
}
inline void PutType(Bytes& b, std::string_view type) { b.insert(b.end(), type.begin(), type.end()); }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes Box(std::string_view type, const Bytes& body) {
  Bytes b;
  // The size counts the 8 header bytes too, so an empty body gives 8.
  Put32(b, 8 + body.size());
  PutType(b, type);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A box with the 64-bit size form; `size` overrides the true size.
inline Bytes LargeBox(std::string_view type, const Bytes& body, uint64_t size = 0) {
  Bytes b;
  // A size field of 1 says a 64-bit size follows the type; 16 is that header of 4 + 4 + 8 bytes.
  Put32(b, 1);
  PutType(b, type);
  // An override lets the box claim more than it holds, such as a large "free" box whose bytes are
  // never written.
  Put64(b, size != 0 ? size : 16 + body.size());
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A box whose size field is given as is.
inline Bytes RawBox(std::string_view type, uint32_t size_field, const Bytes& body = {}) {
  Bytes b;
  Put32(b, size_field);
  PutType(b, type);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Version and flags, then the values as 32-bit numbers.
inline Bytes Full32(std::initializer_list<uint64_t> values) {
  // Version and flags are four zero bytes.
  Bytes b(4, 0);
  for (uint64_t v : values) Put32(b, v);
  return b;
}

inline Bytes Table32(std::string_view type, const std::vector<uint32_t>& entries) {
  Bytes b = Full32({entries.size()});
  for (uint32_t e : entries) Put32(b, e);
  return Box(type, b);
}

inline Bytes Co64(const std::vector<uint64_t>& offsets) {
  Bytes b = Full32({offsets.size()});
  for (uint64_t o : offsets) Put64(b, o);
  return Box("co64", b);
}

inline Bytes Stsz(uint32_t fixed, uint32_t count, const std::vector<uint32_t>& sizes = {}) {
  // Sizes are written as given whatever `fixed` and `count` say, so the table can disagree with
  // itself.
  Bytes b = Full32({fixed, count});
  for (uint32_t s : sizes) Put32(b, s);
  return Box("stsz", b);
}

struct StscEntry {
  uint32_t first_chunk, samples;
};
inline Bytes Stsc(const std::vector<StscEntry>& entries) {
  Bytes b = Full32({entries.size()});
  for (auto [first, samples] : entries) {
    Put32(b, first);
    Put32(b, samples);
    // Each entry's sample description index is always 1.
    Put32(b, 1);
  }
  return Box("stsc", b);
}

inline Bytes Hdlr(std::string_view handler) {
  // Version, flags and pre-defined are zero, then the handler type and 12 reserved zero bytes.
  Bytes b(8, 0);
  PutType(b, handler);
  b.resize(b.size() + 12, 0);
  return Box("hdlr", b);
}

inline Bytes Trak(std::string_view handler, const Bytes& stbl_children) {
  return Box("trak", Box("mdia", Cat({Hdlr(handler), Box("minf", Box("stbl", stbl_children))})));
}

inline Bytes Ftyp() {
  Bytes b;
  PutType(b, "isom");
  // Minor version 512, then two compatible brands.
  Put32(b, 512);
  PutType(b, "isommp41");
  return Box("ftyp", b);
}

}  // namespace fwk::media::test
