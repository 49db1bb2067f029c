// Error values: a message plus an optional cause, so that a caller can put
// context in front ("dial: ", "read x: ") and the cause stays recognisable
// further up the chain. Nothing here throws.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace news {

// Identity of a kind of error that callers test for. Compared by address.
struct ErrorKind {
    const char* name;
};

class [[nodiscard]] Error {
  public:
    // The empty value: no error.
    Error() = default;
    explicit Error(std::string message, const ErrorKind* kind = nullptr)
        : state_(std::make_shared<State>(State{std::move(message), {}, kind, {}})) {}

    // A system failure; the text is the caller's, the code stays testable.
    static Error fromCode(std::string message, std::error_code code) {
        Error e(std::move(message));
        e.state_->code = code;
        return e;
    }

    // "prefix" + cause's message; the cause stays reachable through is().
    static Error wrap(std::string_view prefix, const Error& cause) {
        Error e(std::string(prefix) + cause.message());
        e.state_->cause = cause.state_;
        return e;
    }

    explicit operator bool() const { return state_ != nullptr; }
    const std::string& message() const {
        static const std::string none;
        return state_ ? state_->message : none;
    }

    // True when this error or any error it wraps is of that kind / code.
    bool is(const ErrorKind& kind) const {
        for (const State* s = state_.get(); s != nullptr; s = s->cause.get()) {
            if (s->kind == &kind)
                return true;
        }
        return false;
    }
    bool is(std::error_condition cond) const {
        for (const State* s = state_.get(); s != nullptr; s = s->cause.get()) {
            if (s->code && s->code == cond)
                return true;
        }
        return false;
    }
    // The innermost system code in the chain, if any.
    std::error_code code() const {
        for (const State* s = state_.get(); s != nullptr; s = s->cause.get()) {
            if (s->code)
                return s->code;
        }
        return {};
    }

  private:
    struct State {
        std::string message;
        std::shared_ptr<const State> cause;
        const ErrorKind* kind;
        std::error_code code;
    };
    std::shared_ptr<State> state_;
};

// A value or an error.
template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const T& value() const& { return std::get<0>(v_); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Error& error() const {
        static const Error none;
        return ok() ? none : std::get<1>(v_);
    }

  private:
    std::variant<T, Error> v_;
};

}  // namespace news
