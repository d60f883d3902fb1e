// The JSON reader: recursive descent over the text, no more than
// kJsonMostDepth levels deep, every failure a phrase with its line and
// column.
#include "Json.h"

#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

namespace wyrl {

const JsonValue* JsonValue::Find(const std::string& name) const {
  for (const auto& member : members)
    if (member.first == name) return &member.second;
  return nullptr;
}

bool JsonValue::IsInteger() const {
  return kind == Kind::Number && text.find_first_of(".eEIN") == std::string::npos;
}

JsonValue JsonNumber(double value, const std::string& text) {
  JsonValue v;
  v.kind = JsonValue::Kind::Number;
  v.number = value;
  v.text = text;
  return v;
}

JsonValue JsonString(const std::string& text) {
  JsonValue v;
  v.kind = JsonValue::Kind::String;
  v.text = text;
  return v;
}

namespace {

class Reader {
 public:
  Reader(const char* begin, const char* end) : begin_(begin), at_(begin), end_(end) {}

  bool Document(JsonValue& value) {
    if (!Value(value, 0)) return false;
    Space();
    return at_ == end_ || Fail("text follows the value");
  }

  const std::string& problem() const { return problem_; }

 private:
  bool Fail(const char* what) {
    if (!problem_.empty()) return false;
    long line = 1, column = 1;
    for (const char* p = begin_; p < at_; ++p) {
      if (*p == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    problem_ = std::string(what) + " (line " + std::to_string(line) + ", column " +
               std::to_string(column) + ")";
    return false;
  }

  void Space() {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  bool Word(const char* word) {
    const size_t n = std::strlen(word);
    if (static_cast<size_t>(end_ - at_) < n || std::memcmp(at_, word, n) != 0) return false;
    at_ += n;
    return true;
  }

  bool Value(JsonValue& value, int depth) {
    Space();
    if (at_ == end_) return Fail("a value is missing");
    value = JsonValue();
    switch (*at_) {
      case '{': return Object(value, depth + 1);
      case '[': return Array(value, depth + 1);
      case '"': value.kind = JsonValue::Kind::String; return String(value.text);
      case 't':
      case 'f':
        value.kind = JsonValue::Kind::Bool;
        value.boolean = *at_ == 't';
        return Word(value.boolean ? "true" : "false") || Fail("not a value");
      case 'n':
        return Word("null") || Fail("not a value");
      default: return Number(value);
    }
  }

  bool Object(JsonValue& value, int depth) {
    if (depth > kJsonMostDepth) return Fail("nested too deep");
    value.kind = JsonValue::Kind::Object;
    ++at_;
    Space();
    if (at_ < end_ && *at_ == '}') return ++at_, true;
    for (;;) {
      Space();
      if (at_ == end_ || *at_ != '"') return Fail("a member's name is missing");
      std::string name;
      if (!String(name)) return false;
      Space();
      if (at_ == end_ || *at_ != ':') return Fail("a ':' is missing after a member's name");
      ++at_;
      value.members.emplace_back(std::move(name), JsonValue());
      if (!Value(value.members.back().second, depth)) return false;
      Space();
      if (at_ < end_ && *at_ == ',') {
        ++at_;
        continue;
      }
      if (at_ < end_ && *at_ == '}') return ++at_, true;
      return Fail("an object is not closed");
    }
  }

  bool Array(JsonValue& value, int depth) {
    if (depth > kJsonMostDepth) return Fail("nested too deep");
    value.kind = JsonValue::Kind::Array;
    ++at_;
    Space();
    if (at_ < end_ && *at_ == ']') return ++at_, true;
    for (;;) {
      value.items.emplace_back();
      if (!Value(value.items.back(), depth)) return false;
      Space();
      if (at_ < end_ && *at_ == ',') {
        ++at_;
        continue;
      }
      if (at_ < end_ && *at_ == ']') return ++at_, true;
      return Fail("an array is not closed");
    }
  }

  static void AppendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xc0 | code >> 6);
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xe0 | code >> 12);
      out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | code >> 18);
      out += static_cast<char>(0x80 | (code >> 12 & 0x3f));
      out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    }
  }

  bool Hex4(uint32_t& code) {
    if (end_ - at_ < 4) return Fail("a \\u escape needs four hexadecimal digits");
    code = 0;
    for (int k = 0; k < 4; ++k, ++at_) {
      const char c = *at_;
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return Fail("a \\u escape needs four hexadecimal digits");
      code = code * 16 + static_cast<uint32_t>(digit);
    }
    return true;
  }

  // A string from its opening quote; the text between as UTF-8.
  bool String(std::string& out) {
    ++at_;
    for (;;) {
      if (at_ == end_) return Fail("a string is not closed");
      const unsigned char c = static_cast<unsigned char>(*at_);
      if (c == '"') return ++at_, true;
      if (c < 0x20) return Fail("a control character stands in a string");
      if (c != '\\') {
        out += static_cast<char>(c);
        ++at_;
        continue;
      }
      if (++at_ == end_) return Fail("a string is not closed");
      const char escape = *at_++;
      switch (escape) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t code = 0;
          if (!Hex4(code)) return false;
          if (code >= 0xd800 && code < 0xdc00) {
            uint32_t low = 0;
            if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u')
              return Fail("a \\u escape of a high surrogate lacks its low one");
            at_ += 2;
            if (!Hex4(low)) return false;
            if (low < 0xdc00 || low >= 0xe000)
              return Fail("a \\u escape of a high surrogate lacks its low one");
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
          } else if (code >= 0xdc00 && code < 0xe000) {
            return Fail("a \\u escape of a low surrogate stands alone");
          }
          AppendUtf8(out, code);
          break;
        }
        default: return Fail("an unknown escape in a string");
      }
    }
  }

  bool Number(JsonValue& value) {
    const char* start = at_;
    value.kind = JsonValue::Kind::Number;
    const double infinity = std::numeric_limits<double>::infinity();
    if (Word("NaN")) return value.text = "NaN", value.number = std::nan(""), true;
    if (Word("Infinity")) return value.text = "Infinity", value.number = infinity, true;
    if (Word("-Infinity")) return value.text = "-Infinity", value.number = -infinity, true;
    auto digits = [&] {
      const char* first = at_;
      while (at_ < end_ && *at_ >= '0' && *at_ <= '9') ++at_;
      return at_ - first;
    };
    if (at_ < end_ && *at_ == '-') ++at_;
    const char* whole = at_;
    const long wholeDigits = static_cast<long>(digits());
    if (wholeDigits == 0) return Fail("not a value");
    if (wholeDigits > 1 && *whole == '0') return Fail("a number has a leading zero");
    if (at_ < end_ && *at_ == '.') {
      ++at_;
      if (digits() == 0) return Fail("a number's fraction has no digits");
    }
    if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
      ++at_;
      if (at_ < end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (digits() == 0) return Fail("a number's exponent has no digits");
    }
    value.text.assign(start, at_);
    const std::from_chars_result r = std::from_chars(start, at_, value.number);
    // A number beyond the doubles is read as infinite, as Python reads it.
    if (r.ec == std::errc::result_out_of_range)
      value.number = *start == '-' ? -infinity : infinity;
    else if (r.ec != std::errc() || r.ptr != at_)
      return Fail("not a number");
    return true;
  }

  const char* begin_;
  const char* at_;
  const char* end_;
  std::string problem_;
};

void AppendString(std::string& out, const std::string& text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void AppendValue(std::string& out, const JsonValue& value, int level);

// An array's items or an object's members between their brackets, each on
// a line of its own, indented a level deeper than the brackets.
template <typename Entries, typename AppendEntry>
void AppendEntries(std::string& out, const Entries& entries, const char* brackets, int level,
                   AppendEntry append) {
  out += brackets[0];
  if (!entries.empty()) {
    const std::string indent(static_cast<size_t>(level) + 1, ' ');
    for (size_t k = 0; k < entries.size(); ++k) {
      out += (k ? ",\n" : "\n") + indent;
      append(entries[k]);
    }
    out += "\n" + indent.substr(1);
  }
  out += brackets[1];
}

void AppendValue(std::string& out, const JsonValue& value, int level) {
  switch (value.kind) {
    case JsonValue::Kind::Null: out += "null"; return;
    case JsonValue::Kind::Bool: out += value.boolean ? "true" : "false"; return;
    case JsonValue::Kind::Number: out += value.text; return;
    case JsonValue::Kind::String: AppendString(out, value.text); return;
    case JsonValue::Kind::Array:
      AppendEntries(out, value.items, "[]", level,
                    [&](const JsonValue& item) { AppendValue(out, item, level + 1); });
      return;
    case JsonValue::Kind::Object:
      AppendEntries(out, value.members, "{}", level,
                    [&](const std::pair<std::string, JsonValue>& member) {
                      AppendString(out, member.first);
                      out += ": ";
                      AppendValue(out, member.second, level + 1);
                    });
      return;
  }
}

}  // namespace

bool ParseJson(const char* begin, const char* end, JsonValue& value, std::string& problem) {
  Reader reader(begin, end);
  if (reader.Document(value)) return true;
  problem = reader.problem();
  return false;
}

std::string JsonText(const JsonValue& value) {
  std::string out;
  AppendValue(out, value, 0);
  return out;
}

}  // namespace wyrl
