#pragma once
// The record framework: a record declares its fields once, and one generic reader and writer
// serve every record.
//
//   struct Stage { std::string kind; std::optional<double> fidelity; };
//   template <> struct json::Schema<Stage> {
//       static constexpr std::string_view name = "RecipeStage";
//       static constexpr std::array fields{
//           json::field<&Stage::kind>("kind", json::Rule::Required),
//           json::field<&Stage::fidelity>("fidelity", json::Rule::OmitWhenAbsent)};
//   };
//
// Reading accepts the object form (any key order, unknown keys skipped, a repeated key refused,
// required keys checked in declaration order) and the array form (values in declaration order).
// Missing keys take their value from `Schema<T>::missing_defaults()` when the schema has one, else
// from a value-initialised T. Writing is in declaration order; an absent optional is null unless
// its field is OmitWhenAbsent.
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/json.hpp"

namespace quellora::json {

// Default: a missing key (or a short array) takes the default. Required: a missing key fails.
// OmitWhenAbsent: like Default, and an absent optional is left out when writing.
// DefaultInObjectOnly: a missing key takes the default, but the array form must give the element.
enum class Rule { Default, Required, OmitWhenAbsent, DefaultInObjectOnly };

template <class T>
struct Schema;

template <class T>
concept HasSchema = requires { Schema<T>::name; Schema<T>::fields; };

// ---- serde-style messages ----------------------------------------------------------------------

std::string describe_unexpected(const Value& v);
[[noreturn]] void fail_invalid_type(const Value& found, std::string_view expected);
[[noreturn]] void fail_invalid_value(const Value& found, std::string_view expected);
[[noreturn]] void fail_invalid_length(std::size_t length, std::string_view expected);
[[noreturn]] void fail_missing_field(std::string_view key);
[[noreturn]] void fail_duplicate_field(std::string_view key);
[[noreturn]] void fail_unknown_field(std::string_view key, const std::vector<std::string_view>& expected);

// A schema that declares `static constexpr bool deny_unknown_fields = true;` refuses keys it does
// not name, for documents whose every key must be understood.
template <class T>
constexpr bool denies_unknown_fields() {
    if constexpr (requires { Schema<T>::deny_unknown_fields; }) {
        return Schema<T>::deny_unknown_fields;
    } else {
        return false;
    }
}

// ---- codecs per C++ type -----------------------------------------------------------------------

template <class U, class = void>
struct Codec;

template <>
struct Codec<std::string> {
    static constexpr std::string_view expected = "a string";
    static void read(std::string& out, const Value& v) {
        if (!v.is_string()) fail_invalid_type(v, expected);
        out = v.get_ref<const std::string&>();
    }
    static void write(const std::string& v, Writer& w) { w.string(v); }
    static std::size_t size_hint(const std::string& v) { return v.size() + 2; }
};

template <>
struct Codec<bool> {
    static constexpr std::string_view expected = "a boolean";
    static void read(bool& out, const Value& v) {
        if (!v.is_boolean()) fail_invalid_type(v, expected);
        out = v.get<bool>();
    }
    static void write(bool v, Writer& w) { w.boolean(v); }
    static std::size_t size_hint(bool) { return 5; }
};

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
    static constexpr std::string_view expected = std::is_same_v<I, std::uint32_t>   ? "u32"
                                                 : std::is_same_v<I, std::uint64_t> ? "u64"
                                                 : std::is_same_v<I, std::int32_t>  ? "i32"
                                                 : std::is_same_v<I, std::int64_t>  ? "i64"
                                                 : std::is_same_v<I, std::uint16_t> ? "u16"
                                                 : std::is_same_v<I, std::uint8_t>  ? "u8"
                                                                                    : "an integer";
    static void read(I& out, const Value& v) {
        if (v.is_number_unsigned()) {
            auto n = v.get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) fail_invalid_value(v, expected);
            out = static_cast<I>(n);
        } else if (v.is_number_integer()) {
            auto n = v.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<I>) {
                if (n < 0) fail_invalid_value(v, expected);
            } else {
                if (n < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
                    n > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
                    fail_invalid_value(v, expected);
            }
            out = static_cast<I>(n);
        } else {
            fail_invalid_type(v, expected);
        }
    }
    static void write(I v, Writer& w) {
        if constexpr (std::is_unsigned_v<I>) {
            w.unsigned_int(v);
        } else {
            w.signed_int(v);
        }
    }
    static std::size_t size_hint(I v) {
        std::size_t digits = 1;
        for (auto rest = v / 10; rest != 0; rest /= 10) ++digits;
        if constexpr (std::is_signed_v<I>) digits += v < 0 ? 1 : 0;
        return digits;
    }
};

template <>
struct Codec<double> {
    static constexpr std::string_view expected = "f64";
    static void read(double& out, const Value& v) {
        if (!v.is_number()) fail_invalid_type(v, expected);
        out = v.get<double>();
    }
    static void write(double v, Writer& w) { w.number(v); }
    static std::size_t size_hint(double) { return 24; }
};

template <>
struct Codec<float> {
    static constexpr std::string_view expected = "f32";
    static void read(float& out, const Value& v) {
        if (!v.is_number()) fail_invalid_type(v, expected);
        out = v.get<float>();
    }
    static void write(float v, Writer& w) { w.number(static_cast<double>(v)); }
    static std::size_t size_hint(float) { return 24; }
};

template <>
struct Codec<Value> {
    static constexpr std::string_view expected = "any valid JSON value";
    static void read(Value& out, const Value& v) { out = without_marks(v); }
    static void write(const Value& v, Writer& w) { w.value(v); }
    static std::size_t size_hint(const Value& v) { return json::size_hint(v); }
};

template <class U>
struct Codec<std::optional<U>> {
    static constexpr std::string_view expected = Codec<U>::expected;
    static void read(std::optional<U>& out, const Value& v) {
        if (v.is_null()) {
            out.reset();
            return;
        }
        U inner{};
        Codec<U>::read(inner, v);
        out = std::move(inner);
    }
    static void write(const std::optional<U>& v, Writer& w) {
        if (v) {
            Codec<U>::write(*v, w);
        } else {
            w.null();
        }
    }
    static std::size_t size_hint(const std::optional<U>& v) { return v ? Codec<U>::size_hint(*v) : 4; }
};

template <class U>
struct Codec<std::vector<U>> {
    static constexpr std::string_view expected = "a sequence";
    static void read(std::vector<U>& out, const Value& v) {
        if (!v.is_array()) fail_invalid_type(v, expected);
        std::vector<U> items;
        items.reserve(v.size());
        for (const Value& e : v) {
            U item{};
            Codec<U>::read(item, e);
            items.push_back(std::move(item));
        }
        out = std::move(items);
    }
    static void write(const std::vector<U>& v, Writer& w) {
        w.begin_array();
        for (const U& e : v) Codec<U>::write(e, w);
        w.end_array();
    }
    static std::size_t size_hint(const std::vector<U>& v) {
        std::size_t n = 2;
        for (const U& e : v) n += Codec<U>::size_hint(e) + 1;
        return n;
    }
};

// Maps keep keys sorted by bytes; a key repeated in the text keeps its last value.
template <class U>
struct Codec<std::map<std::string, U>> {
    static constexpr std::string_view expected = "a map";
    static void read(std::map<std::string, U>& out, const Value& v) {
        if (!v.is_object()) fail_invalid_type(v, expected);
        std::map<std::string, U> items;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (is_duplicate_mark(it.key())) continue;
            U item{};
            Codec<U>::read(item, it.value());
            items.emplace(it.key(), std::move(item));
        }
        out = std::move(items);
    }
    static void write(const std::map<std::string, U>& v, Writer& w) {
        w.begin_object();
        for (const auto& [k, e] : v) {
            w.key(k);
            Codec<U>::write(e, w);
        }
        w.end_object();
    }
    static std::size_t size_hint(const std::map<std::string, U>& v) {
        std::size_t n = 2;
        for (const auto& [k, e] : v) n += k.size() + 4 + Codec<U>::size_hint(e);
        return n;
    }
};

// ---- fields -------------------------------------------------------------------------------------

template <class T>
struct FieldDef {
    std::string_view key;
    Rule rule;
    void (*read)(T&, const Value&);
    void (*write)(const T&, Writer&);
    bool (*absent)(const T&);
    std::size_t (*size_hint)(const T&);
};

template <class M>
struct MemberOf;
template <class T, class U>
struct MemberOf<U T::*> {
    using Owner = T;
    using Type = U;
};

template <class U>
constexpr bool is_absent_value(const U&) {
    return false;
}
template <class U>
constexpr bool is_absent_value(const std::optional<U>& v) {
    return !v.has_value();
}

constexpr bool is_plain_key(std::string_view key) {
    for (char c : key) {
        if (!is_plain(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

template <auto Member>
constexpr FieldDef<typename MemberOf<decltype(Member)>::Owner> field(std::string_view key, Rule rule = Rule::Default) {
    using T = typename MemberOf<decltype(Member)>::Owner;
    using U = typename MemberOf<decltype(Member)>::Type;
    // Field names are written without escaping; schemas are built at compile time, so a name that
    // would need an escape stops the build.
    if (!is_plain_key(key)) throw std::invalid_argument("a record field name must be plain ASCII");
    return FieldDef<T>{
        key,
        rule,
        [](T& obj, const Value& v) { Codec<U>::read(obj.*Member, v); },
        [](const T& obj, Writer& w) { Codec<U>::write(obj.*Member, w); },
        [](const T& obj) { return is_absent_value(obj.*Member); },
        [](const T& obj) { return Codec<U>::size_hint(obj.*Member); },
    };
}

template <class T>
T missing_defaults() {
    if constexpr (requires { Schema<T>::missing_defaults(); }) {
        return Schema<T>::missing_defaults();
    } else {
        return T{};
    }
}

template <class T>
std::string struct_name() {
    return "struct " + std::string(Schema<T>::name);
}

// ---- record reading and writing -------------------------------------------------------------------

template <HasSchema T>
void read_record(T& out, const Value& v) {
    const auto& fields = Schema<T>::fields;
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(Schema<T>::fields)>>;
    T record = missing_defaults<T>();
    if (v.is_object()) {
        std::array<bool, n> seen{};
        for (auto it = v.begin(); it != v.end(); ++it) {
            std::string_view key = it.key();
            bool duplicate = is_duplicate_mark(key);
            if (duplicate) key.remove_prefix(kDuplicateMark.size());
            bool known = false;
            for (std::size_t i = 0; i < n; ++i) {
                if (fields[i].key != key) continue;
                if (duplicate) fail_duplicate_field(key);
                fields[i].read(record, it.value());
                seen[i] = true;
                known = true;
                break;
            }
            if constexpr (denies_unknown_fields<T>()) {
                if (!known) {
                    std::vector<std::string_view> names;
                    for (const auto& f : fields) names.push_back(f.key);
                    fail_unknown_field(key, names);
                }
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (!seen[i] && fields[i].rule == Rule::Required) fail_missing_field(fields[i].key);
        }
    } else if (v.is_array()) {
        const std::size_t len = v.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (i < len) {
                fields[i].read(record, v[i]);
            } else if (fields[i].rule == Rule::Required || fields[i].rule == Rule::DefaultInObjectOnly) {
                fail_invalid_length(i, struct_name<T>() + " with " + std::to_string(n) + (n == 1 ? " element" : " elements"));
            }
        }
        if (len > n) fail_invalid_length(len, "fewer elements in array");
    } else {
        fail_invalid_type(v, struct_name<T>());
    }
    out = std::move(record);
}

template <HasSchema T>
void write_record(const T& record, Writer& w) {
    w.begin_object();
    for (const auto& f : Schema<T>::fields) {
        if (f.rule == Rule::OmitWhenAbsent && f.absent(record)) continue;
        w.plain_key(f.key);
        f.write(record, w);
    }
    w.end_object();
}

// Quoted key, colon and comma included.
template <HasSchema T>
std::size_t record_size_hint(const T& record) {
    std::size_t n = 2;
    for (const auto& f : Schema<T>::fields) n += f.key.size() + 4 + f.size_hint(record);
    return n;
}

template <HasSchema T>
struct Codec<T> {
    static inline const std::string expected = struct_name<T>();
    static void read(T& out, const Value& v) { read_record(out, v); }
    static void write(const T& v, Writer& w) { write_record(v, w); }
    static std::size_t size_hint(const T& v) { return record_size_hint(v); }
};

// ---- entry points -----------------------------------------------------------------------------

// Reads any supported type (a record, a list of records, …) from a parsed value.
template <class T>
T from_value(const Value& v) {
    T out{};
    Codec<T>::read(out, v);
    return out;
}

// Reads from a whole JSON text, refusing a repeated key of a record.
template <class T>
T from_text(std::string_view text, std::size_t max_depth = kDefaultMaxDepth) {
    return from_value<T>(parse_for_records(text, max_depth));
}

template <class T>
std::string compact(const T& v) {
    Writer w(false);
    // A snapshot runs to megabytes: one buffer of about the right size instead of many regrowths.
    w.reserve(Codec<T>::size_hint(v));
    Codec<T>::write(v, w);
    return w.take();
}

template <class T>
std::string indented(const T& v) {
    Writer w(true);
    Codec<T>::write(v, w);
    return w.take();
}

// The record as a free JSON value (keys then sort by bytes).
template <class T>
Value to_value(const T& v) {
    return parse(compact(v));
}

}  // namespace quellora::json
