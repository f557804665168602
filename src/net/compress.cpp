#include "net/compress.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <new>
#include <optional>

#include "net/http.h"

namespace fwk::net {

namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The weight of one list element ("gzip;q=0.5"): 1 without a q, 0 for an
// unreadable one.
double Weight(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = TrimSpace(params.substr(0, semi));
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      p.remove_prefix(2);
      double q = 0;
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), q);
      return ec == std::errc() && end == p.data() + p.size() ? q : 0;
    }
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi + 1);
  }
  return 1;
}

// zlib counts in 32 bits; large buffers go through in steps.
constexpr size_t kStep = 1 << 30;

}  // namespace

bool AcceptsGzip(const Headers& headers) {
  std::optional<double> gzip, any;
  for (const std::string& value : headers.Values("Accept-Encoding")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      size_t semi = item.find(';');
      std::string_view coding = TrimSpace(item.substr(0, semi));
      double w = semi == std::string_view::npos ? 1 : Weight(item.substr(semi + 1));
      if (EqualFold(coding, "gzip") || EqualFold(coding, "x-gzip")) gzip = w;
      else if (coding == "*") any = w;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // An explicit entry wins over the wildcard.
  if (gzip) return *gzip > 0;
  return any && *any > 0;
}

bool IsGzip(const Headers& headers) { return headers.HasToken("Content-Encoding", "gzip"); }

std::string Gzip(std::string_view data) {
  z_stream z{};
  // 15 + 16: a gzip wrapper rather than zlib's own. The fastest level: a
  // catalog of a million files is compressed on each answer, and JSON
  // shrinks well at any level.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  std::string out;
  // JSON deflates to a tenth or less; the buffer doubles past that.
  out.resize(std::max<size_t>(data.size() / 8, 64 * 1024));
  size_t in_at = 0, out_at = 0;
  for (;;) {
    size_t in_now = std::min(data.size() - in_at, kStep);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_at));
    z.avail_in = uInt(in_now);
    bool last = in_at + in_now == data.size();
    int rc;
    do {
      if (out_at == out.size()) out.resize(out.size() * 2);
      size_t room = std::min(out.size() - out_at, kStep);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + out_at);
      z.avail_out = uInt(room);
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out_at += room - z.avail_out;
    } while (last ? rc != Z_STREAM_END : z.avail_out == 0);
    in_at += in_now;
    if (last) break;
  }
  deflateEnd(&z);
  out.resize(out_at);
  return out;
}

Result<std::string> Gunzip(std::string_view data, uint64_t limit) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return Fail("gzip: can't start inflating");
  // One byte past the limit tells a body that fits from one that does not.
  const uint64_t cap = limit < UINT64_MAX ? limit + 1 : limit;
  std::string out;
  // Deflated JSON comes out some ten times larger; the buffer doubles from there.
  out.resize(std::min<uint64_t>(cap, std::max<uint64_t>(data.size() * 8, 64 * 1024)));
  size_t in_at = 0, out_at = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0) {
      size_t in_now = std::min(data.size() - in_at, kStep);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_at));
      z.avail_in = uInt(in_now);
      in_at += in_now;
    }
    if (out_at == out.size()) {
      if (out_at > limit) break;
      out.resize(std::min<uint64_t>(cap, uint64_t(out.size()) * 2));
    }
    size_t room = std::min(out.size() - out_at, kStep);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + out_at);
    z.avail_out = uInt(room);
    rc = inflate(&z, Z_NO_FLUSH);
    out_at += room - z.avail_out;
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && in_at == data.size()) {
      inflateEnd(&z);
      return Fail("gzip: the body ends early");
    }
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      std::string why = z.msg ? z.msg : "corrupt data";
      inflateEnd(&z);
      return Fail("gzip: " + why);
    }
  }
  inflateEnd(&z);
  if (out_at > limit) {
    return Fail(Error(kBodyTooLarge, "gzip: the body inflates past the limit of " + std::to_string(limit) + " bytes"));
  }
  out.resize(out_at);
  return out;
}

}  // namespace fwk::net
