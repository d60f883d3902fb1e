// A small JSON reader and writer for the model set's description: values
// of the six kinds, read whole from text (RFC 8259, and the NaN, Infinity
// and -Infinity of Python's json module) or written as indented text.
#ifndef WYRL_JSON_H
#define WYRL_JSON_H

#include <string>
#include <utility>
#include <vector>

namespace wyrl {

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;  // Number: its value
  // Number: its text as read or to be written; String: the string (UTF-8).
  std::string text;
  std::vector<JsonValue> items;                             // Array
  std::vector<std::pair<std::string, JsonValue>> members;  // Object, in their order

  // The member of an object of that name, or null when there is none.
  const JsonValue* Find(const std::string& name) const;
  bool IsInteger() const;  // a Number written without fraction or exponent
};

JsonValue JsonNumber(double value, const std::string& text);
JsonValue JsonString(const std::string& text);

// The deepest nesting of arrays and objects that the reader takes.
const int kJsonMostDepth = 64;

// Reads the text as one JSON value and nothing else but white space. On
// failure returns false and sets problem to a short phrase with its place,
// such as "a string is not closed (line 3, column 9)".
bool ParseJson(const char* begin, const char* end, JsonValue& value, std::string& problem);

// The value as text, each member and item on a line of its own, indented
// by one space a level, as Python's json.dumps(indent=1) lays it out.
std::string JsonText(const JsonValue& value);

}  // namespace wyrl

#endif  // WYRL_JSON_H
