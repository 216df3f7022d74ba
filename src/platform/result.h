// The outcome of an operation that can fail: its value, or a failure with a text for the log
// and, where callers act on it, a kind (an enum of the unit's own, as HttpErrorKind is for
// HTTP). Exceptions stay for programming errors and for the window's WindowError.
#pragma once
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace trovela {

// The kind of a failure that callers only report, never tell apart.
enum class Failed { failed };

template <typename Kind = Failed>
struct Failure {
  Kind kind;
  std::string text;
};

// A failure without a kind: `return fail("cannot open " + path);`
inline Failure<Failed> fail(std::string text) { return {Failed::failed, std::move(text)}; }

// A failure of a given kind: `return fail(PortState::closed, "connection refused");`
template <typename Kind>
  requires std::is_enum_v<Kind>
Failure<Kind> fail(Kind kind, std::string text) {
  return {kind, std::move(text)};
}

template <typename T, typename Kind = Failed>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using kind_type = Kind;

  Result(T value) : _state(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  Result(Failure<Kind> failure) : _state(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  bool ok() const { return _state.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The value; only when ok().
  const T& value() const& { return std::get<0>(_state); }
  T& value() & { return std::get<0>(_state); }
  T&& value() && { return std::get<0>(std::move(_state)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  // The failure; only when !ok().
  const std::string& error() const { return std::get<1>(_state).text; }
  Kind kind() const { return std::get<1>(_state).kind; }
  const Failure<Kind>& failure() const { return std::get<1>(_state); }

 private:
  std::variant<T, Failure<Kind>> _state;
};

// An operation that yields nothing but success: `return {};` or `return fail("...")`.
template <typename Kind>
class [[nodiscard]] Result<void, Kind> {
 public:
  using value_type = void;
  using kind_type = Kind;

  Result() = default;
  Result(Failure<Kind> failure) : _failure(std::move(failure)), _ok(false) {}  // NOLINT: implicit

  bool ok() const { return _ok; }
  explicit operator bool() const { return ok(); }

  const std::string& error() const { return _failure.text; }
  Kind kind() const { return _failure.kind; }
  const Failure<Kind>& failure() const { return _failure; }

 private:
  Failure<Kind> _failure{};
  bool _ok = true;
};

// Passes a failure on to a caller whose value type differs:
// `if (!bytes) return forward_failure(bytes);`
template <typename T, typename Kind>
Failure<Kind> forward_failure(const Result<T, Kind>& result) {
  return result.failure();
}

}  // namespace trovela
