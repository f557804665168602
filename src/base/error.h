// Errors are values: a text for the user, an optional wrapped cause, an
// optional identity that callers test for through any depth of wrapping, and
// an optional payload (such as the current record behind a version error).
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace fwk {

// What an error means to whoever answers for it. The local API's status, the
// team folder's errno and the page's handling all derive from it, so a new
// meaning is a new kind here, never a new list of identities elsewhere.
enum class ErrorKind : uint8_t {
  kInternal,  // anything unclassified
  kNotFound,
  kInvalid,
  kChanged,  // the file has another version than the one asked for
  kOffline,  // a computer of the team can't be reached, or not in time
  kCanceled,
};

// The identity of a sentinel error. Compare by address: define each one once,
// as an `inline const ErrorId` in the header of the module that owns it.
struct ErrorId {
  // `code` is the local API's stable machine name for the error, which
  // clients switch on; only identities of some kind need one of their own.
  constexpr explicit ErrorId(const char* text, ErrorKind kind = ErrorKind::kInternal, const char* code = "internal")
      : text(text), kind(kind), code(code) {}
  ErrorId(const ErrorId&) = delete;
  ErrorId& operator=(const ErrorId&) = delete;

  const char* text;
  ErrorKind kind;
  const char* code;
};

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  // The sentinel itself, with its own text.
  Error(const ErrorId& id) : text_(id.text), id_(&id) {}  // NOLINT: implicit on purpose
  // The sentinel's identity under another text.
  Error(const ErrorId& id, std::string text) : text_(std::move(text)), id_(&id) {}

  // "context: cause", keeping the cause reachable for Is and Payload.
  static Error Wrap(std::string_view context, Error cause);

  const std::string& Text() const { return text_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the identity.
  bool Is(const ErrorId& id) const;
  // The kind and code of the outermost identity along the chain that has a
  // kind: the latest word on what the error means. kInternal and "internal"
  // when none has.
  ErrorKind Kind() const;
  const char* Code() const;

  Error WithPayload(std::any payload) &&;
  // Keeps `cause` reachable for Is and Payload under a text of one's own.
  Error WithCause(Error cause) &&;
  // The first payload of type T along the chain, or null.
  template <class T>
  const T* Payload() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->payload_ != nullptr) {
        if (const T* p = std::any_cast<T>(e->payload_.get())) return p;
      }
    }
    return nullptr;
  }

 private:
  std::string text_;
  const ErrorId* id_ = nullptr;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const std::any> payload_;

  const ErrorId* Classified() const;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error(std::move(text))); }
inline std::unexpected<Error> Fail(const ErrorId& id) { return Fail(Error(id)); }
// Wraps with context: Fail(Wrap("parse x", err)).
inline Error Wrap(std::string_view context, Error cause) {
  return Error::Wrap(context, std::move(cause));
}

}  // namespace fwk
