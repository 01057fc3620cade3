// Declarative parameter and result records with strict validation.
//
// A record is a plain struct with a static `fields()` that lists its members in declaration
// order; defaults come from the members' initialisers:
//
//   struct PollParams {
//     int64_t pid = 0;
//     std::optional<int64_t> ack_seq;
//     static constexpr bool forbid_extra = true;   // fields not listed are rejected
//     static auto fields() {
//       return std::tuple{required("pid", &PollParams::pid), optional("ack_seq", &PollParams::ack_seq)};
//     }
//   };
//
// Field types: std::string, int64_t, double, bool, std::vector<T>, std::optional<T> (null
// accepted), std::map<std::string, T>, Json (anything), Literal<"a", "b"> (fixed values),
// nested records, Tagged<"field", A, B...> (variants chosen by one field's value; each
// alternative has `static constexpr std::string_view tag`), and OneOf<A, B...> (the value must
// fit exactly one record; each alternative has `static constexpr std::string_view name`).
// No value is ever converted from one JSON type to another.
#pragma once

#include "rpc/json.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

namespace sandbox_tools::rpc {

using LocationItem = std::variant<std::string, size_t>;
using Location = std::vector<LocationItem>;

// One failed check: the path from the top-level value down to the offending one, and what was
// wrong there.
struct Problem {
  Location location;
  std::string message;
};

// Carries every problem found in one validation, not just the first; what() is fixed text, so the
// details come from problems() or pretty_validation_error.
class ValidationError : public std::exception {
 public:
  explicit ValidationError(std::vector<Problem> problems) : problems_(std::move(problems)) {}
  const std::vector<Problem>& problems() const { return problems_; }
  const char* what() const noexcept override { return "parameters failed validation"; }

 private:
  std::vector<Problem> problems_;
};

// "Invalid parameters: " followed by one "'{location}' {message}" line per problem.
std::string pretty_validation_error(const ValidationError& error);

// ---- record description -------------------------------------------------------------

template <class R, class T>
struct FieldSpec {
  // Matched exactly against the JSON object's keys when reading, and used as the key when writing
  // results.
  std::string_view name;
  // Pointer to the member that receives the value; its type picks the Reader used for the field.
  T R::*member;
  // Only decides whether a missing key is a problem; null is accepted only when the member itself
  // is a std::optional.
  bool is_required;
};

// Builds a spec whose absence from the object is reported as "field required".
template <class R, class T>
constexpr FieldSpec<R, T> required(std::string_view name, T R::*member) {
  return {name, member, true};
}

// Builds a spec whose absence leaves the member at its initialiser; this is a function in this
// namespace, unrelated to the std::optional type.
template <class R, class T>
constexpr FieldSpec<R, T> optional(std::string_view name, T R::*member) {
  return {name, member, false};
}

// Holds a string literal as a value, so that text can be a template argument of Literal and
// Tagged.
template <size_t N>
struct FixedString {
  char chars[N]{};
  // Copies all N characters, including the terminating zero of the literal.
  constexpr FixedString(const char (&text)[N]) { std::copy_n(text, N, chars); }
  // N counts the terminating zero, so "pid" gives N = 4 and a view of length 3.
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

// A text restricted to fixed values.
template <FixedString... Values>
struct Literal {
  // Defaults to the first listed value, so a default-constructed Literal<"a", "b"> holds "a".
  std::string value = std::string(std::get<0>(std::tuple{Values...}).view());
  // True when the text equals any listed value; the comparison is exact, with no case folding or
  // trimming.
  static bool allows(std::string_view text) { return ((text == Values.view()) || ...); }
  static std::string describe();
  // Compares only the held text, so a field can be tested as `mode == "a"`.
  bool operator==(std::string_view other) const { return value == other; }
};

// Which alternative is read depends on the string in the object's field named TagField. The whole
// object, tag included, is then read as that alternative.
template <FixedString TagField, class... Alternatives>
struct Tagged {
  std::variant<Alternatives...> value;
};

// Holds the single alternative record that the value fits, checked by trying every alternative.
template <class... Alternatives>
struct OneOf {
  std::variant<Alternatives...> value;
};

// Any type with a static fields() callable without arguments is treated as a record.
template <class T>
concept Record = requires { T::fields(); };

// Reads T::forbid_extra when the type declares it and is false otherwise, so records accept
// unknown keys unless they opt out.
template <class T>
constexpr bool forbids_extra() {
  if constexpr (requires { T::forbid_extra; }) return T::forbid_extra;
  else return false;
}

// ---- validation ---------------------------------------------------------------------

class Validator {
 public:
  // Reads through Reader<T>; false means at least one problem was added, and `out` may then be
  // partly filled.
  template <class T>
  bool read(const Json& value, T& out);

  // Gives nullopt on failure, while the problems stay in this validator for the caller to read.
  template <class T>
  std::optional<T> read_value(const Json& value) {
    // Value-initialised, so members without initialisers start at zero rather than indeterminate.
    T out{};
    if (!read(value, out)) return std::nullopt;
    return out;
  }

  // Snapshots the current location_, so the problem points at the value being read at this moment.
  void problem(std::string message) { problems_.push_back({location_, std::move(message)}); }
  // Returned as a mutable reference so that validate_params can move the problems into the
  // exception.
  std::vector<Problem>& problems() { return problems_; }

 private:
  // Checks every listed field, then any unlisted key when forbid_extra is set.
  template <Record R>
  bool read_record(const Json& value, R& out);
  // Specialised below per field type; each specialisation reads one JSON value into one C++ value.
  template <class T>
  struct Reader;

  // A stack of keys and indexes. Every reader that descends pushes before reading the child and
  // pops afterwards, so it is balanced when each read returns.
  Location location_;
  // Accumulates across the whole read; readers keep going after a failure so all problems are
  // reported together.
  std::vector<Problem> problems_;
};

// Fallback used for records and for any type with no specialisation.
template <class T>
struct Validator::Reader {
  static bool read(Validator& v, const Json& value, T& out) {
    if constexpr (Record<T>) {
      return v.read_record(value, out);
    } else {
      // The condition depends on T, so it fires only when a field type with no rule is actually
      // used, and then at compile time.
      static_assert(sizeof(T) == 0, "no validation rule for this field type");
    }
  }
};

template <>
struct Validator::Reader<std::string> {
  static bool read(Validator& v, const Json& value, std::string& out) {
    // The comma operator records the problem and then yields false, a pattern the other readers
    // repeat.
    if (!value.is_string()) return v.problem("expected a string"), false;
    out = value.get<std::string>();
    return true;
  }
};

template <>
struct Validator::Reader<int64_t> {
  static bool read(Validator& v, const Json& value, int64_t& out) {
    // Only JSON integers pass. Unsigned ones above INT64_MAX, such as 9223372036854775808, are
    // rejected rather than wrapped, while negative integers are read as they are.
    if (value.is_number_integer() && !(value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX)) {
      out = value.get<int64_t>();
      return true;
    }
    // The only unsigned values that reach here are those too large, so they get the size message;
    // any other value gets the general one.
    v.problem(value.is_number_unsigned() ? "expected an integer that fits in 64 bits" : "expected an integer");
    return false;
  }
};

template <>
struct Validator::Reader<double> {
  static bool read(Validator& v, const Json& value, double& out) {
    // Integers also pass, because is_number covers them; strings that look like numbers do not.
    if (!value.is_number()) return v.problem("expected a number"), false;
    out = value.get<double>();
    return true;
  }
};

template <>
struct Validator::Reader<bool> {
  static bool read(Validator& v, const Json& value, bool& out) {
    if (!value.is_boolean()) return v.problem("expected true or false"), false;
    out = value.get<bool>();
    return true;
  }
};

template <>
struct Validator::Reader<Json> {
  // Takes any value, null included, and never reports a problem.
  static bool read(Validator&, const Json& value, Json& out) {
    out = value;
    return true;
  }
};

template <class T>
struct Validator::Reader<std::optional<T>> {
  static bool read(Validator& v, const Json& value, std::optional<T>& out) {
    // An explicit null empties the optional; a missing key never gets here, because read_record
    // skips it.
    if (value.is_null()) {
      out.reset();
      return true;
    }
    // Read into a temporary so that `out` keeps its old value when the inner read fails.
    T inner{};
    if (!Reader<T>::read(v, value, inner)) return false;
    out = std::move(inner);
    return true;
  }
};

template <class T>
struct Validator::Reader<std::vector<T>> {
  static bool read(Validator& v, const Json& value, std::vector<T>& out) {
    if (!value.is_array()) return v.problem("expected a list"), false;
    // Cleared so that `out` holds only this array's elements, even if it arrived with a default
    // list.
    out.clear();
    bool ok = true;
    // Keeps checking after a bad element, so every bad index is reported; failed elements are
    // dropped, making `out` shorter than the input.
    for (size_t i = 0; i < value.size(); ++i) {
      // The index becomes part of the location, so a bad third element is reported as 'items.2'.
      v.location_.push_back(i);
      T item{};
      if (Reader<T>::read(v, value[i], item)) out.push_back(std::move(item));
      else ok = false;
      v.location_.pop_back();
    }
    return ok;
  }
};

template <class T>
struct Validator::Reader<std::map<std::string, T>> {
  static bool read(Validator& v, const Json& value, std::map<std::string, T>& out) {
    if (!value.is_object()) return v.problem("expected an object"), false;
    // Cleared so that `out` holds only this object's entries, even if it arrived with defaults.
    out.clear();
    bool ok = true;
    // Each key goes on the location stack while its value is read, so a bad value shows as
    // 'env.PATH'. Entries that fail are left out of the map.
    for (const auto& [key, item] : value.items()) {
      v.location_.push_back(key);
      T parsed{};
      if (Reader<T>::read(v, item, parsed)) out.emplace(key, std::move(parsed));
      else ok = false;
      v.location_.pop_back();
    }
    return ok;
  }
};

template <FixedString... Values>
std::string Literal<Values...>::describe() {
  std::string text;
  ((text += (text.empty() ? "'" : ", '") + std::string(Values.view()) + "'"), ...);
  return text;
}

template <FixedString... Values>
struct Validator::Reader<Literal<Values...>> {
  static bool read(Validator& v, const Json& value, Literal<Values...>& out) {
    // The value must be a JSON string and must equal one of the listed values; anything else gets
    // a single problem that names every allowed value.
    if (value.is_string() && Literal<Values...>::allows(value.get_ref<const std::string&>())) {
      out.value = value.get<std::string>();
      return true;
    }
    v.problem("expected one of " + Literal<Values...>::describe());
    return false;
  }
};

template <FixedString TagField, class... Alternatives>
struct Validator::Reader<Tagged<TagField, Alternatives...>> {
  static bool read(Validator& v, const Json& value, Tagged<TagField, Alternatives...>& out) {
    if (!value.is_object()) return v.problem("expected an object"), false;
    // The name of the tag field, used both to look up the tag and as the location of tag problems.
    std::string field(TagField.view());
    auto tag = value.find(field);
    // Built from each alternative's static tag, so tags "file" and "dir" give "'file', 'dir'".
    std::string expected;
    ((expected += (expected.empty() ? "'" : ", '") + std::string(Alternatives::tag) + "'"), ...);
    // A missing tag is reported at the tag field's location, and no alternative is read.
    if (tag == value.end()) {
      v.location_.push_back(field);
      v.problem("field required");
      v.location_.pop_back();
      return false;
    }
    // matched says a tag was found; ok says whether that alternative then read without problems.
    bool matched = false, ok = false;
    // A tag that is not a string counts as no match. Otherwise the first alternative whose tag
    // equals it is read, and matched stops any later one with the same tag.
    if (tag->is_string()) {
      const auto& text = tag->template get_ref<const std::string&>();
      ((!matched && text == Alternatives::tag
            ? (matched = true, ok = read_as<Alternatives>(v, value, out))
            : false),
       ...);
    }
    // An unknown tag is reported at the tag field; an alternative that matched but failed has
    // already added its own problems.
    if (!matched) {
      v.location_.push_back(field);
      v.problem("expected one of " + expected);
      v.location_.pop_back();
    }
    return ok;
  }

  // Reads the whole object, tag field included, as alternative A. An A that forbids extra fields
  // must therefore list the tag field itself.
  template <class A>
  static bool read_as(Validator& v, const Json& value, Tagged<TagField, Alternatives...>& out) {
    // Assigned to `out` only on success, so a failed read leaves the variant unchanged.
    A record{};
    if (!Reader<A>::read(v, value, record)) return false;
    out.value = std::move(record);
    return true;
  }
};

template <class... Alternatives>
struct Validator::Reader<OneOf<Alternatives...>> {
  static bool read(Validator& v, const Json& value, OneOf<Alternatives...>& out) {
    // Gathers the problems of failed alternatives; they reach `v` only if no alternative fits.
    std::vector<Problem> all_problems;
    // Every alternative is tried even after one fits, because two fits must be reported as
    // ambiguous.
    int fits = 0;
    std::string names;
    (try_one<Alternatives>(v, value, out, all_problems, fits, names), ...);
    // Exactly one fit: `out` already holds it, and the failed alternatives' problems are dropped.
    if (fits == 1) return true;
    // `out` still holds the first fit, but the read fails with one problem at the value's own
    // location.
    if (fits > 1) {
      v.problem("the value fits more than one of " + names);
    } else {
      // With no fit, each problem sits under its alternative's name, for example 'Start.pid' and
      // 'Stop.pid'.
      for (auto& p : all_problems) v.problems_.push_back(std::move(p));
    }
    return false;
  }

  // Problems of an alternative are located below its name, so each line says which form
  // it belongs to.
  template <class A>
  static void try_one(Validator& v, const Json& value, OneOf<Alternatives...>& out,
                      std::vector<Problem>& all_problems, int& fits, std::string& names) {
    // Appended in template order, so alternatives named Start and Stop give "Start, Stop".
    names += (names.empty() ? "" : ", ") + std::string(A::name);
    // A validator of its own keeps a failed alternative's problems out of `v` until it is known
    // that nothing fits.
    Validator inner;
    // Starts from the outer location, so the problems are placed where the OneOf value sits.
    inner.location_ = v.location_;
    inner.location_.push_back(std::string(A::name));
    A record{};
    if (Reader<A>::read(inner, value, record)) {
      // Only the first fitting alternative is stored; later fits are just counted.
      if (++fits == 1) out.value = std::move(record);
    } else {
      // Moved out before `inner` is destroyed.
      for (auto& p : inner.problems_) all_problems.push_back(std::move(p));
    }
  }
};

// Reads the fields in fields() order and then, for records that forbid extras, checks every key of
// the object. A failing field does not stop the others.
template <Record R>
bool Validator::read_record(const Json& value, R& out) {
  // The check that every record needs an object runs first, so a non-object never reaches the
  // field lookups.
  if (!value.is_object()) return problem("expected an object"), false;
  bool ok = true;
  // std::apply unpacks the spec tuple, and the fold runs the lambda once per spec, left to right.
  std::apply(
      [&](auto... spec) {
        (
            [&] {
              // Pushed before the lookup, so both "field required" and a bad value are located at
              // the field.
              location_.push_back(std::string(spec.name));
              auto it = value.find(std::string(spec.name));
              // A missing optional field leaves the member at its initialiser; a present one is
              // read by the Reader picked by the member's type, with cv and reference qualifiers
              // removed.
              if (it == value.end()) {
                if (spec.is_required) {
                  problem("field required");
                  ok = false;
                }
              } else if (!Reader<std::remove_cvref_t<decltype(out.*(spec.member))>>::read(*this, *it, out.*(spec.member))) {
                ok = false;
              }
              location_.pop_back();
            }(),
            ...);
      },
      R::fields());
  // Decided at compile time; records without forbid_extra never enter this loop.
  if constexpr (forbids_extra<R>()) {
    for (const auto& entry : value.items()) {
      const std::string& key = entry.key();
      bool listed = false;
      // Each key is compared against every spec name, so the check grows with keys × fields.
      std::apply([&](auto... spec) { ((listed = listed || spec.name == key), ...); }, R::fields());
      if (!listed) {
        location_.push_back(key);
        // Reported at the extra key's own location, one problem per unlisted key.
        problem("unexpected field: fields not listed are not accepted");
        location_.pop_back();
        ok = false;
      }
    }
  }
  // False whenever any field or extra key added a problem.
  return ok;
}

// The one entry point that dispatches on the static type of `out`.
template <class T>
bool Validator::read(const Json& value, T& out) {
  return Reader<T>::read(*this, value, out);
}

// Validates a parameter map against record `T`; throws ValidationError listing every problem.
template <class T>
T validate_params(const Json& params) {
  // A fresh validator per call, so locations and problems never carry over between requests.
  Validator validator;
  T out{};
  // The problems are moved into the exception, emptying the validator's list.
  if (!validator.read(params, out)) throw ValidationError(std::move(validator.problems()));
  return out;
}

// ---- conversion of results -----------------------------------------------------------

template <class T>
Json to_json_value(const T& value);

// Records become objects with one key per spec, in fields() order. Every other type goes to Json's
// constructor.
template <class T>
struct JsonConverter {
  static Json convert(const T& value) {
    if constexpr (Record<T>) {
      Json out = Json::object();
      // Every listed field is written whether it is required or not, and an empty optional gives
      // null rather than a missing key.
      std::apply([&](auto... spec) { ((out[std::string(spec.name)] = to_json_value(value.*(spec.member))), ...); },
                 T::fields());
      return out;
    } else {
      return Json(value);
    }
  }
};

template <class T>
struct JsonConverter<std::optional<T>> {
  // An empty optional becomes JSON null; a filled one is converted by its inner type's rule.
  static Json convert(const std::optional<T>& value) { return value ? to_json_value(*value) : Json(nullptr); }
};

template <class T>
struct JsonConverter<std::vector<T>> {
  static Json convert(const std::vector<T>& value) {
    // An empty vector gives [] rather than null.
    Json out = Json::array();
    for (const auto& item : value) out.push_back(to_json_value(item));
    return out;
  }
};

template <class T>
struct JsonConverter<std::map<std::string, T>> {
  static Json convert(const std::map<std::string, T>& value) {
    Json out = Json::object();
    // The keys come out in std::map's sorted order.
    for (const auto& [key, item] : value) out[key] = to_json_value(item);
    return out;
  }
};

template <FixedString... Values>
struct JsonConverter<Literal<Values...>> {
  // Written as its plain text, the same form the reader accepts.
  static Json convert(const Literal<Values...>& value) { return value.value; }
};

// Dispatches on the static type, so nested vectors, maps and optionals recurse through the
// specialisations above.
template <class T>
Json to_json_value(const T& value) {
  return JsonConverter<T>::convert(value);
}

}  // namespace sandbox_tools::rpc
