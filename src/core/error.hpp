#pragma once
// The error of every fallible operation. Four kinds carry a finished message for the user; four
// wrap the text of an underlying facility's error and prefix it. It reaches the interface only as
// its display text.
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace quellora {

class AppError : public std::exception {
public:
    enum class Kind { Config, Validation, Worker, Download, Io, Database, Json, Network };

    AppError(Kind kind, std::string text);

    static AppError config(std::string message) { return {Kind::Config, std::move(message)}; }
    static AppError validation(std::string message) { return {Kind::Validation, std::move(message)}; }
    static AppError worker(std::string message) { return {Kind::Worker, std::move(message)}; }
    static AppError download(std::string message) { return {Kind::Download, std::move(message)}; }
    static AppError io(std::error_code code);
    static AppError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static AppError database(std::string text) { return {Kind::Database, std::move(text)}; }
    static AppError json(std::string text) { return {Kind::Json, std::move(text)}; }
    static AppError network(std::string text) { return {Kind::Network, std::move(text)}; }

    Kind kind() const noexcept { return kind_; }
    // The payload: the message, or the wrapped error's own text.
    const std::string& text() const noexcept { return text_; }
    // The wrapped operating-system error of an Io error made from one.
    std::error_code io_code() const noexcept { return code_; }
    // True for the four kinds that wrap another facility's error.
    bool has_source() const noexcept;

    // What the user sees: the message, or the prefix and the wrapped text.
    const std::string& display() const noexcept { return display_; }
    const char* what() const noexcept override { return display_.c_str(); }
    // For logs and fatal errors: Kind("payload").
    std::string diagnostic() const;
    // The JSON form: one JSON string holding the display text.
    std::string to_json() const;

    static std::string_view kind_name(Kind kind) noexcept;

private:
    Kind kind_;
    std::string text_;
    std::string display_;
    std::error_code code_;
};

// Called inside a catch block: rethrows the current exception, translating the foreign exceptions of the standard library, SQLite and JSON layers
// into AppError at a module boundary.
[[noreturn]] void rethrow_as_app_error();

}  // namespace quellora
