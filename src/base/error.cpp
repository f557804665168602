/*
 * Answers questions about an error by walking its cause chain from the outermost error inward, and
 * builds wrapped errors whose causes are held shared and immutable so they stay reachable.
 */
#include "base/error.h"

namespace fwk {

Error Error::Wrap(std::string_view context, Error cause) {
  // The cause's text is folded into this one's, e.g. Wrap("load", Error("bad")) reads "load: bad".
  Error e(std::string(context) + ": " + cause.text_);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::Is(const ErrorId& id) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->id_ == &id) return true;
  }
  return false;
}

const ErrorId* Error::Classified() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // kInternal identities are passed over, so a classified identity deeper in the chain shows
    // through an outer unclassified one.
    if (e->id_ != nullptr && e->id_->kind != ErrorKind::kInternal) return e->id_;
  }
  return nullptr;
}

ErrorKind Error::Kind() const {
  const ErrorId* id = Classified();
  return id != nullptr ? id->kind : ErrorKind::kInternal;
}

const char* Error::Code() const {
  const ErrorId* id = Classified();
  return id != nullptr ? id->code : "internal";
}

Error Error::WithCause(Error cause) && {
  cause_ = std::make_shared<const Error>(std::move(cause));
  return std::move(*this);
}

Error Error::WithPayload(std::any payload) && {
  payload_ = std::make_shared<const std::any>(std::move(payload));
  return std::move(*this);
}

}  // namespace fwk
