#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace kiln {

// Kinds that callers branch on without holding a particular error value.
enum class ErrorKind {
  kNone,
  kCanceled,
  kDeadlineExceeded,
  kNoRows,
  kDependencyUnavailable,
  kNotFound,
  kInvalid,
  kConflict,
  kTooLarge,
  kIO,
};

// An error value with an optional cause. An empty Error means "no error".
//
// Identity: Error::New creates a distinct value; Is(target) walks the cause chain and compares
// identities, so a value wrapped any number of times still tests equal to its original.
// Payload: an error can carry a typed payload (for example an upstream HTTP failure) that As<T>
// finds anywhere in the chain.
class Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string text, ErrorKind kind = ErrorKind::kNone);
  // A new error that is never destroyed, for fixed errors kept in function-local statics: such an
  // error can still be returned and copied while other statics are being destroyed at exit.
  static const Error& Immortal(std::string text, ErrorKind kind = ErrorKind::kNone);
  // An error carrying a typed payload found later by As<T>().
  template <class T>
  static Error WithPayload(std::string text, T payload, ErrorKind kind = ErrorKind::kNone) {
    Error e = New(std::move(text), kind);
    auto node = std::const_pointer_cast<Node>(e.node_);
    node->payload = std::make_shared<T>(std::move(payload));
    node->payload_type = std::type_index(typeid(T));
    return e;
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text, including the texts of all causes.
  const std::string& Text() const;
  // The kind of the first node in the chain that has one.
  ErrorKind Kind() const;
  Error Cause() const;

  bool Is(const Error& target) const;
  bool Is(ErrorKind kind) const;

  template <class T>
  const T* As() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n->payload && n->payload_type == std::type_index(typeid(T))) {
        return static_cast<const T*>(n->payload.get());
      }
    }
    return nullptr;
  }

  // Wraps this error: the new text is the full text given (which should contain the cause's text).
  Error WrapAs(std::string fullText) const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    ErrorKind kind = ErrorKind::kNone;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const void> payload;
    std::type_index payload_type = std::type_index(typeid(void));
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// "context: cause". An empty cause stays empty, so `return Wrap("x", f());` passes success through.
Error Wrap(std::string_view context, const Error& cause);

// Errors shared by every layer.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

}  // namespace kiln
