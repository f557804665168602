/*
 * Implements gzip Content-Encoding on top of zlib. AcceptsGzip reads the weights in a request's
 * Accept-Encoding; GzipWriter deflates text handed to it over any number of Write calls and
 * returns the whole compressed body from Finish; GunzipReader inflates a held body one bounded
 * piece per Next call. Gzip and Gunzip wrap the two classes for whole bodies. Both classes feed
 * zlib at most kStep bytes at a time, because zlib keeps its counts in 32 bits.
 */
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
  // Scans the ';'-separated parameters for the first q and skips any others such as "level=1", so
  // "q=0.5" gives 0.5, while "q=1x" or a bare "q=" gives 0.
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
      // An item without parameters weighs 1, and a later entry for the same coding replaces an
      // earlier one, so "gzip;q=0, gzip" accepts gzip.
      double w = semi == std::string_view::npos ? 1 : Weight(item.substr(semi + 1));
      if (EqualFold(coding, "gzip") || EqualFold(coding, "x-gzip")) gzip = w;
      else if (coding == "*") any = w;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // An explicit entry wins over the wildcard.
  if (gzip) return *gzip > 0;
  // With no gzip entry the wildcard decides, and with neither the answer is no; "gzip;q=0, *"
  // refuses gzip even though "*" allows everything else.
  return any && *any > 0;
}

bool IsGzip(const Headers& headers) { return headers.HasToken("Content-Encoding", "gzip"); }

GzipWriter::GzipWriter() : z_(std::make_unique<z_stream>()) {
  // 15 + 16: a gzip wrapper rather than zlib's own. The fastest level: a
  // catalog of a million files is compressed on each answer, and JSON
  // shrinks well at any level.
  if (deflateInit2(z_.get(), Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
}

GzipWriter::~GzipWriter() { deflateEnd(z_.get()); }

void GzipWriter::deflateSome(std::string_view data, bool last) {
  z_stream& z = *z_;
  size_t in_at = 0;
  for (;;) {
    // Each outer pass hands zlib at most kStep input bytes; empty data still makes one pass, and
    // for Finish that pass is where Z_FINISH writes the trailer.
    size_t in_now = std::min(data.size() - in_at, kStep);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_at));
    z.avail_in = uInt(in_now);
    const bool finish = last && in_at + in_now == data.size();
    int rc;
    do {
      // JSON deflates to a tenth or less; the buffer doubles past that.
      if (out_at_ == out_.size()) out_.resize(std::max<size_t>(out_.size() * 2, 64 * 1024));
      // Output room is capped at kStep as well, so that avail_out fits in uInt; out_at_ then
      // advances only by what deflate actually wrote.
      size_t room = std::min(out_.size() - out_at_, kStep);
      z.next_out = reinterpret_cast<Bytef*>(out_.data() + out_at_);
      z.avail_out = uInt(room);
      rc = deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
      out_at_ += room - z.avail_out;
    } while (finish ? rc != Z_STREAM_END : z.avail_out == 0);
    in_at += in_now;
    if (in_at == data.size()) return;
  }
}

void GzipWriter::Write(std::string_view data) { deflateSome(data, false); }

std::string GzipWriter::Finish() {
  deflateSome({}, true);
  // The buffer grows ahead of use, so it is cut back to the bytes written before it is moved out.
  out_.resize(out_at_);
  out_.shrink_to_fit();
  return std::move(out_);
}

std::string Gzip(std::string_view data) {
  GzipWriter gz;
  gz.Write(data);
  return gz.Finish();
}

GunzipReader::GunzipReader(std::string_view data, uint64_t limit, size_t piece)
    : z_(std::make_unique<z_stream>()), data_(data), limit_(limit), buf_(piece, '\0') {
  // A failed setup is kept in err_ with z_ reset, so Next returns empty at once and the destructor
  // skips inflateEnd.
  if (inflateInit2(z_.get(), 15 + 16) != Z_OK) {
    z_.reset();
    err_ = Error("gzip: can't start inflating");
  }
}

GunzipReader::~GunzipReader() {
  if (z_) inflateEnd(z_.get());
}

std::string_view GunzipReader::Next() {
  if (err_ || done_) return {};
  z_stream& z = *z_;
  size_t got = 0;
  while (got < buf_.size() && !done_) {
    // New input is handed over only after zlib has used up the previous slice, at most kStep bytes
    // at a time.
    if (z.avail_in == 0) {
      size_t in_now = std::min(data_.size() - in_at_, kStep);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data_.data() + in_at_));
      z.avail_in = uInt(in_now);
      in_at_ += in_now;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf_.data() + got);
    z.avail_out = uInt(buf_.size() - got);
    int rc = inflate(&z, Z_NO_FLUSH);
    got = buf_.size() - z.avail_out;
    if (rc == Z_STREAM_END) done_ = true;
    else if (rc == Z_BUF_ERROR && z.avail_in == 0 && in_at_ == data_.size()) err_ = Error("gzip: the body ends early");
    else if (rc != Z_OK && rc != Z_BUF_ERROR) err_ = Error(std::string("gzip: ") + (z.msg ? z.msg : "corrupt data"));
    if (err_) return {};
  }
  // The limit is checked once per piece. With a limit of 100 and a body that inflates to 300
  // bytes, the first Next inflates all 300, fails with kBodyTooLarge and returns no bytes.
  total_ += got;
  if (total_ > limit_) {
    err_ = Error(kBodyTooLarge, "gzip: the body inflates past the limit of " + std::to_string(limit_) + " bytes");
    return {};
  }
  return std::string_view(buf_.data(), got);
}

Result<std::string> Gunzip(std::string_view data, uint64_t limit) {
  GunzipReader reader(data, limit);
  std::string out;
  while (true) {
    std::string_view piece = reader.Next();
    // An empty piece marks both the end and a failure, so Err is checked after the loop to tell
    // the two apart.
    if (piece.empty()) break;
    out += piece;
  }
  if (reader.Err()) return Fail(*reader.Err());
  return out;
}

}  // namespace fwk::net
