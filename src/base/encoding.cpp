/*
 * Text encodings: lowercase hex; base64 in the standard padded alphabet and the URL unpadded one,
 * both sharing one encoder and one decoder; percent-escaping for path segments and queries, with
 * one common unescape; a strict UTF-8 check; and quoting for messages. Each decoder returns a
 * failure rather than partial output.
 */
#include "base/encoding.h"

#include <array>

namespace fwk {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Encode64(ByteView b, const char* alphabet, bool pad) {
  std::string out;
  // The padded size; the unpadded form uses no more than this.
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    // Three bytes make 24 bits, which are read out as four 6-bit indexes.
    uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2];
    for (int shift : {18, 12, 6, 0}) out.push_back(alphabet[(v >> shift) & 63]);
  }
  size_t rest = b.size() - i;
  if (rest > 0) {
    // Example: "M" encodes to "TQ==" padded or "TQ" unpadded; "Ma" encodes to "TWE=".
    uint32_t v = uint32_t(b[i]) << 16 | (rest == 2 ? uint32_t(b[i + 1]) << 8 : 0);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<Bytes> Decode64(std::string_view text, const char* alphabet, bool padded) {
  std::array<int, 256> value;
  value.fill(-1);
  // The reverse table is rebuilt on each call; characters outside the alphabet stay -1, so an '='
  // left inside the text is a bad character.
  for (int i = 0; i < 64; ++i) value[uint8_t(alphabet[i])] = i;
  if (padded) {
    if (text.size() % 4 != 0) return Fail("illegal base64 data: bad length");
    // Padded text must have a length that is a multiple of 4 before the padding is stripped.
    if (text.ends_with("==")) text.remove_suffix(2);
    else if (text.ends_with("=")) text.remove_suffix(1);
  }
  // One leftover character holds only 6 bits, too few for a byte; 2 or 3 leftover characters give
  // 1 or 2 bytes.
  if (text.size() % 4 == 1) return Fail("illegal base64 data: bad length");
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value[uint8_t(c)];
    if (v < 0) return Fail("illegal base64 data: bad character");
    // High bits may shift out of acc; only the low bits still pending matter.
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  // Leftover bits must be zero, so that every text has one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Fail("illegal base64 data: bad padding");
  return out;
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void PutEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back("0123456789ABCDEF"[c >> 4]);
  out.push_back("0123456789ABCDEF"[c & 15]);
}

}  // namespace

std::string Hex(ByteView b) {
  // Digits are lowercase; Unhex accepts either case.
  std::string out(b.size() * 2, '0');
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = kHexDigits[b[i] >> 4];
    out[2 * i + 1] = kHexDigits[b[i] & 15];
  }
  return out;
}

Result<Bytes> Unhex(std::string_view text) {
  if (text.size() % 2 != 0) return Fail("odd length hex string");
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail("invalid hex byte");
    out[i] = uint8_t(hi << 4 | lo);
  }
  return out;
}

std::string Base64(ByteView b) { return Encode64(b, kStd, true); }
Result<Bytes> Unbase64(std::string_view text) { return Decode64(text, kStd, true); }
std::string Base64URL(ByteView b) { return Encode64(b, kURL, false); }
Result<Bytes> Unbase64URL(std::string_view text) { return Decode64(text, kURL, false); }

std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // Sub-delimiters that are safe inside one segment stay readable.
    if (Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' ||
        c == '=' || c == '@') {
      out.push_back(char(c));
    } else {
      PutEscaped(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // A space becomes '+', so a literal '+' is escaped as %2B.
    if (Unreserved(c)) out.push_back(char(c));
    else if (c == ' ') out.push_back('+');
    else PutEscaped(out, c);
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Two characters must follow '%': "%4" at the end fails, and the error quotes at most three
      // characters.
      bool whole = i + 2 < s.size();
      int hi = whole ? HexValue(s[i + 1]) : -1;
      int lo = whole ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Fail("invalid URL escape " + Quote(s.substr(i, 3)));
      // Decoded bytes are not checked as UTF-8.
      out.push_back(char(hi << 4 | lo));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = uint8_t(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The whole sequence must fit inside the string.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto cc = uint8_t(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Control bytes and DEL become \x with two lowercase digits; bytes from 0x80 up pass
        // through unchanged.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHexDigits[c >> 4]);
          out.push_back(kHexDigits[c & 15]);
        } else {
          out.push_back(char(c));
        }
    }
  }
  return out + "\"";
}

}  // namespace fwk
