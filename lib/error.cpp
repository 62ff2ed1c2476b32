/*
 * Builds error chains from three kinds of immutable value: plain text, context around a cause, and
 * a system code. Texts are assembled on request by walking down the causes, while errorCode
 * searches the same chain by type, so added context never hides the code.
 */
#include "lib/error.h"

#include <cctype>
#include <cstring>

namespace lib {
namespace {

class plainError final : public errorValue {
public:
    explicit plainError(std::string text) : text_(std::move(text)) {}
    std::string text() const override { return text_; }

private:
    std::string text_;
};

class wrappedError final : public errorValue {
public:
    wrappedError(std::string context, Error cause) : context_(std::move(context)), cause_(std::move(cause)) {}
    // Recurses through nested wrappers, giving "a: b: c"; a null cause leaves "context: " with
    // nothing after it.
    std::string text() const override { return context_ + ": " + errorText(cause_); }
    Error cause() const override { return cause_; }

private:
    std::string context_;
    Error cause_;
};

class systemErrorValue final : public errorValue {
public:
    explicit systemErrorValue(std::error_code code) : code_(code) {}
    std::string text() const override {
        std::string message = code_.message();
        // The cast matters because tolower is undefined for negative char values.
        if (!message.empty()) message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
        return message;
    }
    std::error_code code() const { return code_; }

private:
    std::error_code code_;
};

}  // namespace

Error newError(std::string text) { return std::make_shared<plainError>(std::move(text)); }

Error wrapError(std::string context, Error cause) {
    return std::make_shared<wrappedError>(std::move(context), std::move(cause));
}

Error systemError(std::error_code code) { return std::make_shared<systemErrorValue>(code); }

Error systemError(int errnoValue) { return systemError(std::error_code(errnoValue, std::generic_category())); }

Error pathError(std::string op, std::string path, int errnoValue) {
    // An ENOENT from opening /x reads "open /x: " followed by the system's wording.
    return wrapError(std::move(op) + " " + std::move(path), systemError(errnoValue));
}

std::string errorText(const Error& err) { return err ? err->text() : std::string(); }

std::error_code errorCode(const Error& err) {
    // Takes the outermost system error if the chain holds several.
    if (auto* sys = errorAs<systemErrorValue>(err)) return sys->code();
    return {};
}

}  // namespace lib
