// Errors as values: a message and an optional cause, so that context can be
// added ("create state directory: " + cause) while callers can still ask
// whether a particular kind of error sits anywhere in the chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <system_error>

namespace lib {

class errorValue {
public:
    virtual ~errorValue() = default;
    virtual std::string text() const = 0;
    // The error this one wraps, or nullptr.
    virtual std::shared_ptr<const errorValue> cause() const { return nullptr; }
};

// nullptr means "no error".
using Error = std::shared_ptr<const errorValue>;

template <class T>
using Result = std::expected<T, Error>;

// A plain error with a fixed text.
Error newError(std::string text);

// "context: cause text", with the cause kept attached.
Error wrapError(std::string context, Error cause);

// An operating-system error in the lower-case wording that log lines use
// ("permission denied", "address already in use").
Error systemError(std::error_code code);
Error systemError(int errnoValue);

// A failed file operation: "op path: reason".
Error pathError(std::string op, std::string path, int errnoValue);

// The whole message of an error, or "" for no error.
std::string errorText(const Error& err);

// The first error of type T in the chain of err, or nullptr.
template <class T>
const T* errorAs(const Error& err) {
    for (auto e = err; e; e = e->cause()) {
        if (auto* found = dynamic_cast<const T*>(e.get())) return found;
    }
    return nullptr;
}

// The system error at the root of err's chain, or an empty code.
std::error_code errorCode(const Error& err);

inline std::unexpected<Error> fail(Error err) { return std::unexpected(std::move(err)); }

}  // namespace lib
