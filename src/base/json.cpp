/*
 * Wraps the nlohmann library for parsing, key lookup, streaming output and streaming input. Writer
 * appends text to out_, using started_ as a stack of open containers to place commas and
 * indentation itself, and lets the library's serializer print floats, escaped strings and whole
 * documents into that same buffer; spill and Flush hand the buffer to the sink. Reader feeds the
 * library's lexer from Input, keeps the first error in failed_, and walk drives a SAX handler over
 * one value without recursion: a handler that keeps nothing for Skip, the library's document
 * builder for Document.
 */
#include "base/json.h"

#include <strings.h>

#include <charconv>
#include <cmath>

namespace fwk::json {

namespace {

// The library prefixes its findings with its own class name; keep only the
// finding.
std::string Finding(const std::exception& e) {
  std::string what = e.what();
  // The library's text reads like "[json.exception.type_error.302] type must be string", which
  // becomes "json: type must be string".
  if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
  return "json: " + what;
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  try {
    return Value::parse(text);
  } catch (const Value::exception& e) {
    return Fail(Finding(e));
  }
}

Result<Value> ParseFirst(std::string_view text) {
  Value out;
  // The handler's exceptions are off and the last sax_parse argument turns off strict mode, so
  // parsing stops after the first value; failures show only as a false return or is_errored,
  // without the library's wording.
  nlohmann::detail::json_sax_dom_parser<Value> sax(out, false);
  if (!Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, false) ||
      sax.is_errored()) {
    return Fail("json: invalid value");
  }
  return out;
}

bool SameKeyAnyCase(std::string_view a, std::string_view b) {
  // Lengths are compared first, so strncasecmp reads exactly a.size() bytes of both strings.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

const Value* Find(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // The exact key is looked up first; only on a miss does a linear scan compare regardless of
  // case, taking the first match in the object's sorted key order.
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (SameKeyAnyCase(it.key(), key)) return &*it;
  }
  return nullptr;
}

Error TypeError(std::string_view path, std::string_view want, std::string_view got_type) {
  return Error("json: " + std::string(path) + ": want " + std::string(want) + ", got " + std::string(got_type));
}

// ---- Writer ----

namespace {

// 64 KiB: the buffer size at which spill hands text to the sink.
constexpr size_t kChunk = 64 << 10;

// Needs no escaping: printable ASCII but the quote and the backslash.
bool Plain(std::string_view s) {
  for (char c : s) {
    // Where char is signed, bytes of 0x80 and up are negative and fail the first test; either way
    // non-ASCII text goes to the library's escaping.
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

// dumper_ appends straight into out_ through a string adapter bound to it, indents with spaces,
// and replaces invalid UTF-8 instead of throwing.
Writer::Writer(int indent, Sink sink)
    : indent_(indent),
      sink_(std::move(sink)),
      dumper_(std::make_unique<nlohmann::detail::serializer<Value>>(
          std::make_shared<nlohmann::detail::output_string_adapter<char, std::string>>(out_), ' ',
          nlohmann::detail::error_handler_t::replace)) {}

void Writer::Int(int64_t v) {
  char buf[24];
  // 24 chars hold any 64-bit value with its sign (20 at most), so to_chars cannot run out of room.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::Uint(uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

// The library prints the float so its digits match a dumped document; it prints non-finite values
// as null.
void Writer::Float(double v) { dumper_->dump(Value(v), false, false, 0); }

void Writer::String(std::string_view s) {
  // Plain text is quoted as it is, e.g. abc becomes "abc", with no copy into a Value.
  if (Plain(s)) {
    out_ += '"';
    out_ += s;
    out_ += '"';
    return;
  }
  // The library's escaping, invalid UTF-8 replaced, as documents are dumped.
  dumper_->dump(Value(std::string(s)), false, false, 0);
}

void Writer::Document(const Value& v) {
  const bool pretty = indent_ >= 0;
  const unsigned step = pretty ? unsigned(indent_) : 0;
  // The last argument is the current indent, one step per open container, so a nested document
  // lines up with its siblings; when indent_ is negative both are zero and it prints compact.
  dumper_->dump(v, pretty, false, step, unsigned(started_.size()) * step);
}

void Writer::Key(std::string_view key) {
  separate();
  String(key);
  out_ += indent_ >= 0 ? ": " : ":";
}

void Writer::Element() { separate(); }

void Writer::begin(char open) {
  out_ += open;
  started_.push_back(false);
}

void Writer::end(char close) {
  const bool had = started_.back();
  started_.pop_back();
  // An empty container closes right after it opens, e.g. {} or []; otherwise the close goes on a
  // new line at the parent's depth, since the pop has already happened.
  if (had && indent_ >= 0) {
    out_ += '\n';
    out_.append(started_.size() * size_t(indent_), ' ');
  }
  out_ += close;
  spill();
}

void Writer::separate() {
  // Only the second and later members get a comma; the newline and indent follow it, at the depth
  // of the members themselves.
  if (started_.back()) out_ += ',';
  started_.back() = true;
  if (indent_ >= 0) {
    out_ += '\n';
    out_.append(started_.size() * size_t(indent_), ' ');
  }
  spill();
}

void Writer::spill() {
  if (!sink_ || out_.size() < kChunk) return;
  // After the first sink failure sunk_ stays failed and later chunks are dropped, yet the buffer
  // is still cleared so it stays bounded.
  if (sunk_) sunk_ = sink_(out_);
  out_.clear();
}

Status Writer::Flush() {
  if (sink_ && sunk_ && !out_.empty()) sunk_ = sink_(out_);
  out_.clear();
  return sunk_;
}

// ---- Reader ----

namespace {

// Passes over a value.
struct Skipper {
  // Each callback accepts and keeps nothing, so walk can pass over a value and still check its
  // syntax.
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(int64_t) { return true; }
  bool number_unsigned(uint64_t) { return true; }
  bool number_float(double, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool start_object(size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(size_t) { return true; }
  bool end_array() { return true; }
};

}  // namespace

bool Reader::Input::refill() {
  // With no pull_ the one text given is all there is; each pulled piece replaces the one before,
  // and an empty piece means end of input.
  if (!pull_) return false;
  std::string_view next = pull_();
  at_ = next.data();
  end_ = next.data() + next.size();
  return !next.empty();
}

Reader::Reader(std::string_view text) : lexer_(Input(text, nullptr)) {}

Reader::Reader(Pull pull) : lexer_(Input({}, std::move(pull))) {}

bool Reader::syntax(Token expected, const char* context) {
  // Only the first error is kept; later calls just return false.
  if (failed_) return false;
  // Worded as the document parser words it.
  std::string msg = std::string("syntax error while parsing ") + context + " - ";
  if (token_ == Token::parse_error) {
    msg += std::string(lexer_.get_error_message()) + "; last read: '" + lexer_.get_token_string() + "'";
  } else {
    msg += std::string("unexpected ") + Lexer::token_type_name(token_);
  }
  if (expected != Token::uninitialized) msg += std::string("; expected ") + Lexer::token_type_name(expected);
  // Built as the library's parse_error 101 at the lexer's position and then trimmed by Finding, so
  // the text matches what Parse reports for the same input.
  failed_ = Error(Finding(nlohmann::detail::parse_error::create(101, lexer_.get_position(), msg, nullptr)));
  return false;
}

bool Reader::AtValue() {
  switch (token_) {
    case Token::value_float:
      // The lexer takes number text past the range of double, e.g. 1e999, as infinity; it is
      // refused as out_of_range 406, the way the document parser refuses it.
      if (!std::isfinite(lexer_.get_number_float())) {
        if (!failed_) {
          failed_ = Error(Finding(nlohmann::detail::out_of_range::create(
              406, "number overflow parsing '" + lexer_.get_token_string() + "'", nullptr)));
        }
        return false;
      }
      return true;
    case Token::begin_array:
    case Token::begin_object:
    case Token::literal_false:
    case Token::literal_null:
    case Token::literal_true:
    case Token::value_integer:
    case Token::value_string:
    case Token::value_unsigned:
      return true;
    case Token::parse_error:
      return syntax(Token::uninitialized, "value");
    default:
      return syntax(Token::literal_or_value, "value");
  }
}

bool Reader::Key(std::string& key) {
  if (token_ != Token::value_string) return syntax(Token::value_string, "object key");
  key = lexer_.get_string();
  // The token after the key must be ':', and the value's first token is then made current, where
  // Read expects it.
  if (Next() != Token::name_separator) return syntax(Token::name_separator, "object separator");
  Next();
  return true;
}

bool Reader::MoreMembers() {
  if (Next() == Token::value_separator) {
    Next();
    return true;
  }
  // Anything but '}' is recorded as an error before false is returned; callers tell an end from an
  // error with Failed.
  if (token_ != Token::end_object) syntax(Token::end_object, "object");
  return false;
}

bool Reader::MoreElements() {
  if (Next() == Token::value_separator) {
    Next();
    return true;
  }
  if (token_ != Token::end_array) syntax(Token::end_array, "array");
  return false;
}

bool Reader::AtEnd() { return Next() == Token::end_of_input || syntax(Token::end_of_input, "value"); }

const char* Reader::TypeName() const {
  switch (token_) {
    case Token::literal_null:
      return "null";
    case Token::literal_true:
    case Token::literal_false:
      return "boolean";
    case Token::value_string:
      return "string";
    case Token::begin_array:
      return "array";
    case Token::begin_object:
      return "object";
    default:
      // Of the tokens AtValue accepts, the ones left for this case are the three kinds of number.
      return "number";
  }
}

// Iterative, so that no depth of nesting runs out of stack.
template <class Sax>
void Reader::walk(Sax& sax) {
  // Per open container, true for an array and false for an object; a value that ends with this
  // empty ends the walk.
  std::vector<bool> in_array;
  std::string key;
  for (;;) {
    if (!AtValue()) return;
    bool opened = false;
    switch (token_) {
      case Token::begin_object:
        // size_t(-1) tells the handler the number of elements is unknown.
        sax.start_object(size_t(-1));
        if (EmptyObject()) {
          sax.end_object();
          break;
        }
        // A non-empty object must give its first key before its first value; an error is left in
        // failed_ and the walk stops.
        if (!Key(key)) return;
        sax.key(key);
        in_array.push_back(false);
        opened = true;
        break;
      case Token::begin_array:
        sax.start_array(size_t(-1));
        if (EmptyArray()) {
          sax.end_array();
          break;
        }
        in_array.push_back(true);
        opened = true;
        break;
      case Token::value_float:
        sax.number_float(lexer_.get_number_float(), lexer_.get_string());
        break;
      case Token::literal_false:
        sax.boolean(false);
        break;
      case Token::literal_true:
        sax.boolean(true);
        break;
      case Token::literal_null:
        sax.null();
        break;
      case Token::value_integer:
        sax.number_integer(lexer_.get_number_integer());
        break;
      case Token::value_unsigned:
        sax.number_unsigned(lexer_.get_number_unsigned());
        break;
      default:
        // Only value_string reaches here, since AtValue has refused every other token.
        sax.string(lexer_.get_string());
        break;
    }
    // An opened container's first value token is already current, so the outer loop takes it up at
    // once.
    if (opened) continue;
    // A value ended: on to the next one, closing what ends with it.
    for (;;) {
      if (in_array.empty()) return;
      if (in_array.back()) {
        if (MoreElements()) break;
        // MoreElements is false both at ']' and on an error; only the first closes the array.
        if (Failed()) return;
        sax.end_array();
      } else {
        if (MoreMembers()) {
          if (!Key(key)) return;
          sax.key(key);
          break;
        }
        if (Failed()) return;
        sax.end_object();
      }
      // The container just closed is itself a value that ended, so the inner loop goes on to its
      // parent.
      in_array.pop_back();
    }
  }
}

void Reader::Skip() {
  Skipper sax;
  walk(sax);
}

void Reader::Document(Value& out) {
  out = nullptr;
  nlohmann::detail::json_sax_dom_parser<Value> sax(out, false);
  walk(sax);
  // An error part way through leaves a half-built document, which is dropped here.
  if (Failed()) out = nullptr;
}

}  // namespace fwk::json
