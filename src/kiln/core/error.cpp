/*
 * Implements errors as shared, immutable chain nodes. Wrapping adds a node with new text on top
 * and keeps the old chain as its cause, so identity and kind are still found by walking down. A
 * null node means success, and wrapping success yields success.
 */
#include "kiln/core/error.h"

namespace kiln {

Error Error::New(std::string text, ErrorKind kind) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->kind = kind;
  return Error(std::move(n));
}

const Error& Error::Immortal(std::string text, ErrorKind kind) {
  return *new Error(New(std::move(text), kind));  // deliberately never deleted
}

const std::string& Error::Text() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

// WrapAs leaves its node at kNone, so a wrapper reports the kind of the error beneath it.
ErrorKind Error::Kind() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->kind != ErrorKind::kNone) return n->kind;
  }
  return ErrorKind::kNone;
}

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

// An empty error has no nodes and so matches no kind, not even kNone.
bool Error::Is(ErrorKind kind) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->kind == kind) return true;
  }
  return false;
}

Error Error::WrapAs(std::string fullText) const {
  if (!node_) return {};
  auto n = std::make_shared<Node>();
  n->text = std::move(fullText);
  n->cause = node_;
  return Error(std::move(n));
}

// Wrapping "file not found" with the context "load" gives "load: file not found", still of the
// same kind. The 2 in the reservation is for the colon and space.
Error Wrap(std::string_view context, const Error& cause) {
  if (!cause) return {};
  std::string text;
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return cause.WrapAs(std::move(text));
}

const Error& ErrCanceled() {
  static const Error& e = Error::Immortal("context canceled", ErrorKind::kCanceled);
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error& e = Error::Immortal("context deadline exceeded", ErrorKind::kDeadlineExceeded);
  return e;
}

}  // namespace kiln
