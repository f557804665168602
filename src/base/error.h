// Errors are values: a text for the user, an optional wrapped cause, an
// optional identity that callers test for through any depth of wrapping, and
// an optional payload (such as the current record behind a version error).
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace fwk {

// The identity of a sentinel error. Compare by address: define each one once,
// as an `inline const ErrorId` in the header of the module that owns it.
struct ErrorId {
  const char* text;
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
