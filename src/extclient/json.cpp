/*
 * Parses JSON text with a recursive-descent Reader that walks a string_view by index and builds a
 * Json tree, and quotes strings for request bodies. Document reads one value, then requires that
 * only white space remains. Value dispatches on the first character to Object, Array, String, the
 * literals or Number, passing depth down so that nesting is capped. Reads check i_ against the
 * text's size, and any failure makes the whole parse give nothing.
 */
#include "extclient/json.h"

#include <cstdint>

namespace fwk::extclient {

namespace {

constexpr int kMaxDepth = 64;

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  std::optional<Json> Document() {
    Json v;
    if (!Value(v, 0)) return std::nullopt;
    Space();
    if (i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool Eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool Word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool Digits() {
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  bool Value(Json& v, int depth) {
    // Depth counts the containers around a value, starting at 0 for the top one. A value more than
    // 64 containers deep is refused, which bounds the recursion.
    if (depth > kMaxDepth) return false;
    Space();
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '{') return Object(v, depth);
    if (c == '[') return Array(v, depth);
    if (c == '"') {
      v.kind = Json::Kind::String;
      return String(v.text);
    }
    // c still holds the first character, so it tells true from false after Word has advanced.
    if (Word("true") || Word("false")) {
      v.kind = Json::Kind::Bool;
      v.boolean = c == 't';
      return true;
    }
    // null leaves v at its default kind, Null, because each caller passes a fresh Json.
    if (Word("null")) return true;
    return Number(v);
  }

  bool Number(Json& v) {
    size_t start = i_;
    Eat('-');
    // A leading 0 ends the integer part, so "01" reads as 0 and the stray 1 then fails the
    // enclosing parse. The literal is kept as text, and converting it is left to the caller.
    if (Eat('0')) {
    } else if (!Digits()) {
      return false;
    }
    // A '.' or an exponent marker must be followed by digits, so "1." and "1e" fail.
    if (Eat('.') && !Digits()) return false;
    if (Eat('e') || Eat('E')) {
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    v.kind = Json::Kind::Number;
    v.text = std::string(s_.substr(start, i_ - start));
    return true;
  }

  bool Hex4(uint32_t& out) {
    // The size check comes first, so the four reads below stay inside the text.
    if (s_.size() - i_ < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f')
        out |= uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        out |= uint32_t(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  static void Utf8(uint32_t cp, std::string& out) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  bool String(std::string& out) {
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return true;
      // A raw control character fails the parse; it has to come escaped.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return false;
      switch (s_[i_++]) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            // back marks the start of the second escape, so it can be re-read when it is not a low
            // surrogate; the high one then becomes U+FFFD below.
            size_t back = i_;
            i_ += 2;
            uint32_t low = 0;
            if (!Hex4(low)) return false;
            if (low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              i_ = back;  // read the second escape on its own
            }
          }
          if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;  // a lone surrogate
          // cp is at most 0x10FFFF here, so Utf8's four-byte branch covers the rest.
          Utf8(cp, out);
          break;
        }
        default:
          return false;
      }
    }
    // Running out of text before the closing quote fails.
    return false;
  }

  bool Array(Json& v, int depth) {
    ++i_;
    v.kind = Json::Kind::Array;
    Space();
    if (Eat(']')) return true;
    for (;;) {
      Json item;
      if (!Value(item, depth + 1)) return false;
      v.items.push_back(std::move(item));
      Space();
      if (Eat(']')) return true;
      if (!Eat(',')) return false;
    }
  }

  bool Object(Json& v, int depth) {
    ++i_;
    v.kind = Json::Kind::Object;
    Space();
    if (Eat('}')) return true;
    for (;;) {
      Space();
      std::string key;
      // Keys must be string literals. A duplicate key is stored again, not merged.
      if (i_ >= s_.size() || s_[i_] != '"' || !String(key)) return false;
      Space();
      if (!Eat(':')) return false;
      Json member;
      if (!Value(member, depth + 1)) return false;
      v.keys.push_back(std::move(key));
      v.values.push_back(std::move(member));
      Space();
      if (Eat('}')) return true;
      if (!Eat(',')) return false;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// A linear scan in member order, so with duplicate keys the first one wins.
const Json* Json::Find(std::string_view key) const {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return &values[i];
  }
  return nullptr;
}

std::optional<Json> ParseJson(std::string_view text) { return Reader(text).Document(); }

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace fwk::extclient
