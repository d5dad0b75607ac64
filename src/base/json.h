#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace kestrin::json {

enum class Kind : std::uint8_t {
  Null,
  Bool,
  Unsigned,  // an integer written without fraction or exponent, 0 or more
  Negative,  // an integer written without fraction or exponent, below 0
  Float,     // a number written with a fraction or an exponent, or too large for 64 bits
  String,
  Array,
  Object,
};

class Document;

// A read-only view of one value inside a Document; valid while the Document lives.
class Value {
 public:
  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool as_bool() const;
  std::uint64_t as_unsigned() const;
  std::int64_t as_negative() const;
  double as_float() const;
  std::string_view as_string() const;

  // Arrays: element count and elements in order.
  std::size_t size() const;
  std::vector<Value> elements() const;

  // Objects: members in document order, duplicates kept.
  struct Member;
  std::vector<Member> members() const;
  // The last member with this key, as a browser's JSON.parse would keep it.
  std::optional<Value> find(std::string_view key) const;

  // A short description of the value for error texts: "boolean `true`", "string \"x\"", "map".
  std::string describe() const;

 private:
  friend class Document;
  Value(const Document* document, std::uint32_t index) : document_(document), index_(index) {}
  std::uint32_t next() const;

  const Document* document_;
  std::uint32_t index_;
};

struct Value::Member {
  std::string_view key;
  Value value;
};

// A parsed JSON text (RFC 8259, strict): one value, whitespace around it and nothing else,
// no byte-order mark, well-formed UTF-8. Values live on a flat tape, so a deeply nested
// input costs no stack to parse, walk or free.
class Document {
 public:
  static Result<Document> parse(std::string_view text);

  Value root() const { return Value(this, 0); }

 private:
  friend class Value;
  friend struct TapeBuilder;

  struct Node {
    Kind kind;
    bool boolean = false;
    bool is_key = false;
    std::uint32_t span = 1;   // tape slots taken by this value and everything inside it
    std::uint32_t count = 0;  // elements of an array, members of an object
    std::uint64_t number = 0; // unsigned value, or the bits of a negative or float value
    std::uint32_t text_offset = 0;
    std::uint32_t text_length = 0;
  };

  std::vector<Node> tape_;
  std::string text_;  // every string and key, back to back
};

// Appends text as a JSON string: quotation mark and reverse solidus escaped, the five short
// escapes for \b \t \n \f \r, other controls as \u00xx, everything else as itself. Ill-formed
// UTF-8 becomes U+FFFD so the output is always valid JSON text.
void append_string(std::string& out, std::string_view text);

// Compact JSON text (no spaces), built in order. Keys come out as they are given.
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& boolean(bool value);
  Writer& null();
  Writer& number(std::uint64_t value);
  Writer& number(std::int64_t value);
  Writer& optional_string(const std::optional<std::string>& text);
  // A value that is already JSON text.
  Writer& raw(std::string_view json);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  std::vector<bool> first_in_container_;
  bool after_key_ = false;
};

// Records read from JSON values (command arguments, the settings file). A record is an
// object of named fields or an array of its fields in order.
enum class FieldType : std::uint8_t { Bool, String, U32 };

struct FieldSpec {
  std::string_view key;
  FieldType type;
  bool required;      // missing is "missing field `key`"; otherwise missing means absent
  bool null_absent;   // JSON null means absent (in both forms); otherwise null is a type error
};

struct RecordSpec {
  std::string_view name;  // "StartArgs": errors say "expected struct StartArgs"
  std::span<const FieldSpec> fields;
  std::size_t min_elements;  // array form: fewer is "invalid length"
  std::size_t max_elements;  // array form: more is "invalid length"
  std::size_t described_elements;  // "expected struct StartArgs with 5 elements"
};

using FieldValue = std::variant<std::monostate, bool, std::string, std::uint32_t>;

// One entry per field of the spec, std::monostate where the field is absent. Reading stops
// at the first fault: unknown keys are read past, a known key twice is an error.
Result<std::vector<FieldValue>> read_record(Value value, const RecordSpec& spec);

// Readers of single values, with the record reader's error texts.
Result<bool> read_bool(Value value);
Result<std::string> read_string(Value value);
Result<std::uint32_t> read_u32(Value value);

}  // namespace kestrin::json
