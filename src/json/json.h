#pragma once
// The one JSON writer every answer, store and log line uses, and the
// field lists that read and write the panel's records.
//
// Values are nlohmann::ordered_json, so a record keeps the order in which
// its fields were added. Key-value tables (maps) must be built in sorted
// order (for example from a std::map); the envelope writer sorts the
// envelope's own keys. nlohmann's dump() is never used for output: it does
// not escape < > &, throws on invalid UTF-8 and prints floats differently.
//
// A record names its fields once, in one fields() overload found by ADL;
// the same list reads it (request bodies, stored files) and writes it:
//
//   void fields(json::Fields& f, SiteSSL& s) {
//     f("enabled", s.enabled);
//     f("certFile", s.certFile);
//     f("port", s.port);
//     f.omitEmpty("eabKid", s.eabKid);  // left out of the written form when empty
//   }
//   void fields(json::Fields& f, Site& s) {
//     f("id", s.id);
//     f("stats", s.stats);   // std::optional: null makes it absent, absent is not written
//     f("ssl", s.ssl);       // nested record: only the named fields change
//   }
//   Status st = json::decode(value, site);   // "cannot read string into integer field ssl.port"
//   json::Value v = json::encode(site);      // {"id":...,"ssl":{"enabled":...}}
//
// Writing puts every field in the order named. Reading: a key matches a
// field without regard to ASCII letter case; unknown keys are ignored; an
// absent key, or null for a text, number or boolean, keeps the field's
// current value; a value of the wrong kind fails; an integer field refuses
// fractions, exponents and numbers outside int64; when a key occurs twice
// (in any letter case) the later one wins; a present list replaces the old
// one whole and null empties it (or marks it absent with Fields::list); a
// map keeps its old entries and takes the new ones over them. Records are
// assumed to have no two fields whose names differ only in case.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.h"

namespace vq::json {

using Value = nlohmann::ordered_json;

struct WriteOptions {
  // Two-space indent, no trailing newline (the stored-file form); compact
  // otherwise.
  bool indent = false;
  // The keys of v itself, when it is an object, in sorted order (the
  // envelope's rule; nested values keep theirs), as sortedKeys would give
  // them but without copying v.
  bool sortKeys = false;
};

// Writes v: <, >, & and U+2028/U+2029 as \u escapes, invalid UTF-8 bytes as
// U+FFFD (one per byte), numbers as the panel's number format. Any depth of
// nesting is written: the writer keeps its own stack, off the thread's.
std::string write(const Value& v, WriteOptions opts = {});

// Appends s as a JSON string (quotes included) with write's escapes: for
// stores written as text piece by piece, too large to build as a Value.
void appendString(std::string& out, std::string_view s);

// An empty object with room for n members. An object's members live in one
// vector whose element cannot be moved without copying (its key is const),
// so growing copies every member, nested values and all: answers built of
// large values reserve their room first.
Value objectWithRoom(std::size_t n);

// A copy of the object v with its own keys in sorted order (nested values
// untouched); anything else is returned as it is.
Value sortedKeys(Value v);

// Parses exactly one JSON document; trailing bytes other than white space
// fail. A leading byte-order mark fails. The error text is the reader's.
Result<Value> parse(std::string_view text);

// Parses the first JSON value of text and ignores whatever follows it (the
// request-body rule). Empty input fails.
Result<Value> parseFirst(std::string_view text);

// The name of a value's JSON kind as the reader's messages use it:
// "null", "boolean", "number", "string", "array", "object".
std::string_view kindName(const Value& v);

// The member of obj that a field named key takes its value from: the last
// member whose name equals key without regard to ASCII case; null when none
// (or when obj is not an object).
const Value* findMember(const Value& obj, std::string_view key);

// Scalar readers: v is the member's value (never absent here). null keeps
// out unchanged. `path` names the field in error messages.
Status readValue(const Value& v, std::string& out, std::string_view path);
Status readValue(const Value& v, int64_t& out, std::string_view path);
Status readValue(const Value& v, int& out, std::string_view path);
Status readValue(const Value& v, bool& out, std::string_view path);
Status readValue(const Value& v, double& out, std::string_view path);
// Any value, copied as it is (null included).
Status readValue(const Value& v, Value& out, std::string_view path);

class Fields;

template <class T>
concept Record = requires(Fields& f, T& t) {
  fields(f, t);
};

// Walks the fields of one record: reading them from a JSON object (the
// first error stops the rest) or writing them into one.
class Fields {
 public:
  // Reads the members of obj into the fields named; path names the object
  // in error messages.
  Fields(const Value& obj, std::string path) : in_(&obj), path_(std::move(path)) {}
  // Writes each field named as a member of *out (an object).
  explicit Fields(Value& out) : out_(&out) {}

  // Reads member `key` into field when the object has it, or writes it.
  template <class T>
  Fields& operator()(std::string_view key, T& field) {
    if (out_) {
      writeMember(key, field);
      return *this;
    }
    if (!status_) return *this;
    if (const Value* v = findMember(*in_, key)) status_ = read(*v, field, childPath(key));
    return *this;
  }

  // A field that the written form leaves out when it holds its type's
  // empty value (an empty text or map, 0); read as any other field.
  template <class T>
  Fields& omitEmpty(std::string_view key, T& field) {
    if (out_ && field == T{}) return *this;
    return (*this)(key, field);
  }

  // A list that can be absent: null sets *absent and empties the list, a
  // present array clears *absent. Written as null when absent and empty.
  template <class T>
  Fields& list(std::string_view key, std::vector<T>& field, bool& absent) {
    if (out_) {
      (*out_)[std::string(key)] = absent && field.empty() ? Value(nullptr) : write(field);
      return *this;
    }
    if (!status_) return *this;
    const Value* v = findMember(*in_, key);
    if (!v) return *this;
    status_ = read(*v, field, childPath(key));
    if (status_) absent = v->is_null();
    return *this;
  }

  const Status& status() const { return status_; }

  // Reading one value of any supported type.
  template <class T>
  static Status read(const Value& v, T& out, std::string_view path) {
    if constexpr (Record<T>) {
      return readRecord(v, out, path);
    } else {
      return readValue(v, out, path);
    }
  }
  template <class T>
  static Status read(const Value& v, std::optional<T>& out, std::string_view path) {
    if (v.is_null()) {
      out.reset();
      return ok();
    }
    T tmp = out.value_or(T{});
    if (auto st = read(v, tmp, path); !st) return st;
    out = std::move(tmp);
    return ok();
  }
  template <class T>
  static Status read(const Value& v, std::vector<T>& out, std::string_view path) {
    if (v.is_null()) {
      out.clear();
      return ok();
    }
    if (!v.is_array()) return kindError(v, "list", path);
    std::vector<T> tmp;
    tmp.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      T item{};
      if (auto st = read(v[i], item, std::string(path) + "[" + std::to_string(i) + "]"); !st)
        return st;
      tmp.push_back(std::move(item));
    }
    out = std::move(tmp);
    return ok();
  }
  template <class T>
  static Status read(const Value& v, std::map<std::string, T>& out, std::string_view path) {
    if (v.is_null()) {
      out.clear();
      return ok();
    }
    if (!v.is_object()) return kindError(v, "object", path);
    for (auto it = v.begin(); it != v.end(); ++it) {
      T item = out.count(it.key()) ? out[it.key()] : T{};
      if (auto st = read(it.value(), item, std::string(path) + "." + it.key()); !st) return st;
      out[it.key()] = std::move(item);
    }
    return ok();
  }

  template <class T>
  static Status readRecord(const Value& v, T& out, std::string_view path) {
    if (v.is_null()) return ok();
    if (!v.is_object()) return kindError(v, "object", path);
    Fields f(v, std::string(path));
    fields(f, out);
    return f.status();
  }

  // Writing one value of any supported type. A type of another unit joins
  // in with a writeValue(const T&) overload found by ADL, as it joins the
  // reading with readValue.
  template <class T>
  static Value write(const T& v) {
    if constexpr (Record<T>) {
      return writeRecord(v);
    } else if constexpr (requires { writeValue(v); }) {
      return writeValue(v);
    } else {
      return Value(v);
    }
  }
  template <class T>
  static Value write(const std::optional<T>& v) {
    return v ? write(*v) : Value(nullptr);
  }
  template <class T>
  static Value write(const std::vector<T>& v) {
    Value out = Value::array();
    for (const auto& item : v) out.push_back(write(item));
    return out;
  }
  template <class T>
  static Value write(const std::map<std::string, T>& m) {
    Value out = Value::object();
    for (const auto& [key, item] : m) out[key] = write(item);
    return out;
  }

  template <class T>
  static Value writeRecord(const T& record) {
    Value out = Value::object();
    Fields f(out);
    // fields() takes the record as the reading needs it; a writing walk
    // only reads what it is given.
    fields(f, const_cast<T&>(record));
    return out;
  }

  static Status kindError(const Value& v, std::string_view fieldKind, std::string_view path);

 private:
  std::string childPath(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  template <class T>
  void writeMember(std::string_view key, const T& field) {
    (*out_)[std::string(key)] = write(field);
  }
  // An absent optional field is left out.
  template <class T>
  void writeMember(std::string_view key, const std::optional<T>& field) {
    if (field) (*out_)[std::string(key)] = write(*field);
  }

  const Value* in_ = nullptr;
  Value* out_ = nullptr;
  std::string path_;
  Status status_;
};

// Reads v (the whole document or request body) into a record by its
// fields() overload.
template <Record T>
Status decode(const Value& v, T& out) {
  return Fields::readRecord(v, out, "");
}

// The JSON form of a record (by its fields() overload) or of any value
// Fields can write.
template <class T>
Value encode(const T& value) {
  return Fields::write(value);
}

}  // namespace vq::json
