/*
 * Builds the texts an AppError carries and maps foreign exceptions onto its kinds. The constructor
 * joins prefix and payload once, so later reads of the display text cannot fail. At a module
 * boundary a catch block calls rethrow_as_app_error, which picks the kind from the type of the
 * exception in flight.
 */
#include "core/error.hpp"

#include <SQLiteCpp/Exception.h>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace quellora {

namespace {
std::string_view prefix(AppError::Kind kind) {
    switch (kind) {
        case AppError::Kind::Io: return "I/O error: ";
        case AppError::Kind::Database: return "database error: ";
        case AppError::Kind::Json: return "invalid JSON: ";
        case AppError::Kind::Network: return "network error: ";
        default: return "";
    }
}
}  // namespace

// Members initialise in declaration order, so text_ already holds the moved payload when display_
// reads it; declaring display_ first would break this.
AppError::AppError(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)), display_(std::string(prefix(kind)) + text_) {}

AppError AppError::io(std::error_code code) {
    AppError error(Kind::Io, code.message());
    error.code_ = code;
    return error;
}

bool AppError::has_source() const noexcept {
    // These are the kinds to which prefix() gives a non-empty text, so a new wrapping kind has to
    // be added in both places.
    return kind_ == Kind::Io || kind_ == Kind::Database || kind_ == Kind::Json || kind_ == Kind::Network;
}

std::string_view AppError::kind_name(Kind kind) noexcept {
    switch (kind) {
        case Kind::Config: return "Config";
        case Kind::Validation: return "Validation";
        case Kind::Worker: return "Worker";
        case Kind::Download: return "Download";
        case Kind::Io: return "Io";
        case Kind::Database: return "Database";
        case Kind::Json: return "Json";
        case Kind::Network: return "Network";
    }
    return "Unknown";
}

std::string AppError::diagnostic() const {
    return std::string(kind_name(kind_)) + "(" + json::to_compact(nlohmann::json(text_)) + ")";
}

std::string AppError::to_json() const { return json::to_compact(nlohmann::json(display_)); }

void rethrow_as_app_error() {
    // Handlers are tried from top to bottom, so derived types must stand before their bases:
    // std::exception higher up would turn an Io failure into Config. AppError comes first to keep
    // its kind.
    try {
        throw;
    } catch (const AppError&) {
        throw;
    } catch (const std::filesystem::filesystem_error& e) {
        throw AppError::io(e.code());
    } catch (const std::system_error& e) {
        throw AppError::io(e.code());
    } catch (const SQLite::Exception& e) {
        throw AppError::database(e.what());
    } catch (const json::Error& e) {
        throw AppError::json(e.what());
    } catch (const nlohmann::json::exception& e) {
        throw AppError::json(e.what());
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw AppError::config(e.what());
    }
}

}  // namespace quellora
