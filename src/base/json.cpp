#include "base/json.h"

#include <bit>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace kestrin::json {

// Receives nlohmann's parse events and lays the values out on the tape. nlohmann's
// parser keeps its own state on the heap, so nesting depth never reaches the stack.
struct TapeBuilder {
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  Document& document;
  std::vector<std::uint32_t> open;  // tape index of every container not yet closed
  std::string error;

  Document::Node& push(Kind kind) {
    if (!open.empty()) {
      Document::Node& parent = document.tape_[open.back()];
      if (parent.kind == Kind::Array) ++parent.count;
    }
    document.tape_.push_back(Document::Node{kind});
    return document.tape_.back();
  }

  bool store_text(Document::Node& node, const std::string& text) {
    if (document.text_.size() + text.size() > std::numeric_limits<std::uint32_t>::max()) {
      error = "JSON text too large";
      return false;
    }
    node.text_offset = static_cast<std::uint32_t>(document.text_.size());
    node.text_length = static_cast<std::uint32_t>(text.size());
    document.text_.append(text);
    return true;
  }

  bool null() {
    push(Kind::Null);
    return true;
  }
  bool boolean(bool value) {
    push(Kind::Bool).boolean = value;
    return true;
  }
  bool number_integer(number_integer_t value) {
    // nlohmann reports non-negative integers as unsigned; "-0" arrives here as 0.
    if (value >= 0) return number_unsigned(static_cast<number_unsigned_t>(value));
    push(Kind::Negative).number = std::bit_cast<std::uint64_t>(static_cast<std::int64_t>(value));
    return true;
  }
  bool number_unsigned(number_unsigned_t value) {
    push(Kind::Unsigned).number = value;
    return true;
  }
  bool number_float(number_float_t value, const string_t& /*lexeme*/) {
    push(Kind::Float).number = std::bit_cast<std::uint64_t>(static_cast<double>(value));
    return true;
  }
  bool string(string_t& value) { return store_text(push(Kind::String), value); }
  bool binary(binary_t& /*value*/) {
    error = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t /*elements*/) {
    push(Kind::Object);
    open.push_back(static_cast<std::uint32_t>(document.tape_.size() - 1));
    return true;
  }
  bool key(string_t& name) {
    Document::Node& parent = document.tape_[open.back()];
    ++parent.count;
    document.tape_.push_back(Document::Node{Kind::String});
    document.tape_.back().is_key = true;
    return store_text(document.tape_.back(), name);
  }
  bool end_container() {
    const std::uint32_t index = open.back();
    open.pop_back();
    document.tape_[index].span = static_cast<std::uint32_t>(document.tape_.size() - index);
    return true;
  }
  bool end_object() { return end_container(); }
  bool start_array(std::size_t /*elements*/) {
    push(Kind::Array);
    open.push_back(static_cast<std::uint32_t>(document.tape_.size() - 1));
    return true;
  }
  bool end_array() { return end_container(); }
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::json::exception& /*ex*/) {
    error = "invalid JSON at byte " + std::to_string(position > 0 ? position - 1 : 0);
    return false;
  }
};

Result<Document> Document::parse(std::string_view text) {
  // nlohmann would skip a byte-order mark; strict JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) return make_error("invalid JSON: byte-order mark");
  if (!is_valid_utf8(text)) return make_error("invalid JSON: not UTF-8");
  // nlohmann's lexer takes a NUL byte for the end of input and would accept whatever follows
  // it. In JSON text a raw NUL is never valid: not as whitespace, not inside a string.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return make_error("invalid JSON at byte " + std::to_string(nul) + ": NUL byte");
  }
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return make_error("JSON text too large");
  }
  Document document;
  TapeBuilder builder{document, {}, {}};
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                       nlohmann::json::input_format_t::json, /*strict=*/true,
                                       /*ignore_comments=*/false);
  } catch (const std::exception& e) {  // allocation failure inside the parser
    return make_error(std::string("invalid JSON: ") + e.what());
  }
  if (!parsed || !builder.open.empty() || document.tape_.empty()) {
    return make_error(builder.error.empty() ? "invalid JSON" : builder.error);
  }
  return document;
}

Kind Value::kind() const { return document_->tape_[index_].kind; }
bool Value::as_bool() const { return document_->tape_[index_].boolean; }
std::uint64_t Value::as_unsigned() const { return document_->tape_[index_].number; }
std::int64_t Value::as_negative() const {
  return std::bit_cast<std::int64_t>(document_->tape_[index_].number);
}
double Value::as_float() const { return std::bit_cast<double>(document_->tape_[index_].number); }
std::string_view Value::as_string() const {
  const Document::Node& node = document_->tape_[index_];
  return std::string_view(document_->text_).substr(node.text_offset, node.text_length);
}
std::size_t Value::size() const { return document_->tape_[index_].count; }
std::uint32_t Value::next() const { return index_ + document_->tape_[index_].span; }

std::vector<Value> Value::elements() const {
  std::vector<Value> out;
  if (kind() != Kind::Array) return out;
  out.reserve(size());
  std::uint32_t at = index_ + 1;
  for (std::size_t i = 0; i < size(); ++i) {
    Value element(document_, at);
    out.push_back(element);
    at = element.next();
  }
  return out;
}

std::vector<Value::Member> Value::members() const {
  std::vector<Member> out;
  if (kind() != Kind::Object) return out;
  out.reserve(size());
  std::uint32_t at = index_ + 1;
  for (std::size_t i = 0; i < size(); ++i) {
    Value key(document_, at);
    Value value(document_, at + 1);
    out.push_back(Member{key.as_string(), value});
    at = value.next();
  }
  return out;
}

std::optional<Value> Value::find(std::string_view key) const {
  std::optional<Value> found;
  for (const Member& member : members()) {
    if (member.key == key) found = member.value;
  }
  return found;
}

std::string Value::describe() const {
  switch (kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned:
      return "integer `" + std::to_string(as_unsigned()) + "`";
    case Kind::Negative:
      return "integer `" + std::to_string(as_negative()) + "`";
    case Kind::Float: {
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "%.17g", as_float());
      return std::string("floating point `") + buffer + "`";
    }
    case Kind::String: {
      std::string text = "string ";
      append_string(text, as_string());
      return text;
    }
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string valid;
  if (!is_valid_utf8(text)) {
    append_utf8_lossy(valid, text);
    text = valid;
  }
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out.append("\\u00");
          out.push_back(hex[(c >> 4) & 0xF]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_in_container_.empty()) {
    if (!first_in_container_.back()) out_.push_back(',');
    first_in_container_.back() = false;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  first_in_container_.push_back(true);
  return *this;
}
Writer& Writer::end_object() {
  out_.push_back('}');
  first_in_container_.pop_back();
  return *this;
}
Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  first_in_container_.push_back(true);
  return *this;
}
Writer& Writer::end_array() {
  out_.push_back(']');
  first_in_container_.pop_back();
  return *this;
}
Writer& Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}
Writer& Writer::string(std::string_view text) {
  before_value();
  append_string(out_, text);
  return *this;
}
Writer& Writer::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
  return *this;
}
Writer& Writer::null() {
  before_value();
  out_.append("null");
  return *this;
}
Writer& Writer::number(std::uint64_t value) {
  before_value();
  out_.append(std::to_string(value));
  return *this;
}
Writer& Writer::number(std::int64_t value) {
  before_value();
  out_.append(std::to_string(value));
  return *this;
}
Writer& Writer::optional_string(const std::optional<std::string>& text) {
  return text ? string(*text) : null();
}
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_.append(json);
  return *this;
}

namespace {

std::string invalid_type(Value value, std::string_view expected) {
  return "invalid type: " + value.describe() + ", expected " + std::string(expected);
}

Result<FieldValue> read_field(Value value, const FieldSpec& field) {
  if (field.null_absent && value.is_null()) return FieldValue{};
  switch (field.type) {
    case FieldType::Bool: {
      auto b = read_bool(value);
      if (!b) return std::move(b).take_error();
      return FieldValue{*b};
    }
    case FieldType::String: {
      auto s = read_string(value);
      if (!s) return std::move(s).take_error();
      return FieldValue{std::move(*s)};
    }
    case FieldType::U32: {
      auto n = read_u32(value);
      if (!n) return std::move(n).take_error();
      return FieldValue{*n};
    }
  }
  return make_error("unknown field type");
}

}  // namespace

Result<bool> read_bool(Value value) {
  if (value.kind() != Kind::Bool) return make_error(invalid_type(value, "a boolean"));
  return value.as_bool();
}

Result<std::string> read_string(Value value) {
  if (value.kind() != Kind::String) return make_error(invalid_type(value, "a string"));
  return std::string(value.as_string());
}

Result<std::uint32_t> read_u32(Value value) {
  switch (value.kind()) {
    case Kind::Unsigned:
      if (value.as_unsigned() <= std::numeric_limits<std::uint32_t>::max()) {
        return static_cast<std::uint32_t>(value.as_unsigned());
      }
      return make_error("invalid value: " + value.describe() + ", expected u32");
    case Kind::Negative:
      return make_error("invalid value: " + value.describe() + ", expected u32");
    default:
      return make_error(invalid_type(value, "u32"));
  }
}

Result<std::vector<FieldValue>> read_record(Value value, const RecordSpec& spec) {
  std::vector<FieldValue> fields(spec.fields.size());
  const std::string expected = "struct " + std::string(spec.name);

  if (value.kind() == Kind::Array) {
    // Elements are read in order, so a wrong element is reported before a short array.
    const std::vector<Value> elements = value.elements();
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (i >= elements.size()) {
        if (i < spec.min_elements) {
          return make_error("invalid length " + std::to_string(elements.size()) + ", expected " +
                            expected + " with " + std::to_string(spec.described_elements) +
                            " elements");
        }
        break;
      }
      auto field = read_field(elements[i], spec.fields[i]);
      if (!field) return std::move(field).take_error();
      fields[i] = std::move(*field);
    }
    if (elements.size() > spec.max_elements) {
      return make_error("invalid length " + std::to_string(elements.size()) +
                        ", expected fewer elements in array");
    }
    return fields;
  }

  if (value.kind() != Kind::Object) return make_error(invalid_type(value, expected));

  std::vector<bool> seen(spec.fields.size(), false);
  for (const Value::Member& member : value.members()) {
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (member.key != spec.fields[i].key) continue;
      if (seen[i]) return make_error("duplicate field `" + std::string(member.key) + "`");
      seen[i] = true;
      auto field = read_field(member.value, spec.fields[i]);
      if (!field) return std::move(field).take_error();
      fields[i] = std::move(*field);
      break;
    }
  }
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (spec.fields[i].required && !seen[i]) {
      return make_error("missing field `" + std::string(spec.fields[i].key) + "`");
    }
  }
  return fields;
}

}  // namespace kestrin::json
