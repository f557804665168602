// Content-Encoding "gzip" for whole bodies: whether a request accepts it,
// and the two directions. Large JSON answers (the team catalog) shrink
// tenfold; a client that does not ask gets the plain body.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/headers.h"

struct z_stream_s;

namespace fwk::net {

// Whether Accept-Encoding allows gzip: listed (or "*") with a weight above 0.
bool AcceptsGzip(const Headers& request_headers);
// Whether the body came with Content-Encoding gzip.
bool IsGzip(const Headers& response_headers);

std::string Gzip(std::string_view data);

// Gzip of a text written piece by piece, so that only its compressed form
// is held (a catalog's text is some ten times that).
class GzipWriter {
 public:
  GzipWriter();
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  void Write(std::string_view data);
  // The whole compressed body; nothing may be written after.
  std::string Finish();

 private:
  void deflateSome(std::string_view data, bool last);
  std::unique_ptr<z_stream_s> z_;
  std::string out_;
  size_t out_at_ = 0;
};
// Inflates a gzip body. More than `limit` bytes inflated fails with
// kBodyTooLarge naming the limit: a small body can stand for a huge one.
Result<std::string> Gunzip(std::string_view data, uint64_t limit);

// Inflates a gzip body a piece at a time, for readers that never need the
// whole text at once (a catalog of a million files inflates to some 150 MB).
class GunzipReader {
 public:
  GunzipReader(std::string_view data, uint64_t limit, size_t piece = 256 * 1024);
  ~GunzipReader();
  GunzipReader(const GunzipReader&) = delete;
  GunzipReader& operator=(const GunzipReader&) = delete;

  // The next piece, valid until the next call; empty at the end and after
  // a failure, which Err then holds (kBodyTooLarge past the limit).
  std::string_view Next();
  const std::optional<Error>& Err() const { return err_; }

 private:
  std::unique_ptr<z_stream_s> z_;
  std::string_view data_;
  uint64_t limit_;
  std::string buf_;
  size_t in_at_ = 0;
  uint64_t total_ = 0;
  bool done_ = false;
  std::optional<Error> err_;
};

}  // namespace fwk::net
