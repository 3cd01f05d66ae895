// Errors and results: nothing throws across a module boundary.
#pragma once

#include <any>
#include <expected>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qf {

// An error: a text, an optional typed payload, and the error it wraps.
// Copies share identity, so a sentinel declared once can be found with Is().
class Error {
 public:
  Error() = delete;
  explicit Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), {}, {}})) {}

  // An error whose text is `text` and which wraps `inner` (the chain Is and As look through).
  static Error Wrap(std::string text, const Error& inner) {
    Error e(std::move(text));
    e.node_->wrapped = inner.node_;
    return e;
  }
  // "context: inner text", wrapping inner.
  static Error Context(std::string_view context, const Error& inner) {
    return Wrap(std::string(context) + ": " + inner.Text(), inner);
  }
  // An error carrying a typed payload that As<T>() finds.
  template <typename T>
  static Error WithPayload(std::string text, T payload) {
    Error e(std::move(text));
    e.node_->payload = std::move(payload);
    return e;
  }
  template <typename T>
  static Error WithPayload(std::string text, T payload, const Error& inner) {
    Error e = WithPayload(std::move(text), std::move(payload));
    e.node_->wrapped = inner.node_;
    return e;
  }

  const std::string& Text() const { return node_->text; }
  const char* what() const { return node_->text.c_str(); }

  // The error this one wraps, if any.
  std::optional<Error> Unwrap() const {
    if (!node_->wrapped) return std::nullopt;
    return Error(node_->wrapped);
  }

  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::any payload;
    std::shared_ptr<const Node> wrapped;
  };
  explicit Error(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  explicit Error(std::shared_ptr<const Node> n) : node_(std::const_pointer_cast<Node>(std::move(n))) {}

  std::shared_ptr<Node> node_;

  friend bool Is(const Error& err, const Error& target);
  template <typename T>
  friend const T* As(const Error& err);
};

// Is reports whether err or any error it wraps is target (by identity).
inline bool Is(const Error& err, const Error& target) {
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->wrapped.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

// As finds the first payload of type T along the wrap chain.
template <typename T>
const T* As(const Error& err) {
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->wrapped.get()) {
    if (const T* p = std::any_cast<T>(&n->payload)) return p;
  }
  return nullptr;
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(const Error& e) { return std::unexpected(e); }

// The format checks follow the C library's printf; a build whose library follows another names it.
#ifndef QF_PRINTF
#define QF_PRINTF printf
#endif

// printf-style formatting (the error texts are written with %d and %s).
std::string Format(const char* fmt, ...) __attribute__((format(QF_PRINTF, 1, 2)));
std::unexpected<Error> Failf(const char* fmt, ...) __attribute__((format(QF_PRINTF, 1, 2)));

// Stops the program: for programming errors that valid input cannot reach.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace qf
