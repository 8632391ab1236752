// JSON text written value by value: the JSON report (indented) and the live
// chart's events (compact) are made with it. Numbers are the shortest text that
// reads back as the same value; a number that is not finite is null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace record {

class JsonWriter {
  public:
    enum class Style { Compact, Indented };
    explicit JsonWriter(Style style = Style::Compact) : style_(style) {}

    JsonWriter &beginObject() { return open('{'); }
    JsonWriter &endObject() { return close('}'); }
    JsonWriter &beginArray() { return open('['); }
    JsonWriter &endArray() { return close(']'); }
    // The next member's name; in an object, before each value.
    JsonWriter &key(std::string_view name);

    JsonWriter &string(std::string_view v);
    JsonWriter &number(double v);
    JsonWriter &number(float v);
    JsonWriter &count(uint64_t v);
    JsonWriter &boolean(bool v);
    JsonWriter &null();

    // A member of an object: key, then the value, or null for one not known.
    template <typename T>
    JsonWriter &member(std::string_view name, const T &v) {
        key(name);
        return put(v);
    }

    // The text so far; complete once every object and array is closed.
    const std::string &text() const { return out_; }

  private:
    JsonWriter &put(std::string_view v) { return string(v); }
    JsonWriter &put(const std::string &v) { return string(v); }
    JsonWriter &put(const char *v) { return string(v); }
    JsonWriter &put(double v) { return number(v); }
    JsonWriter &put(float v) { return number(v); }
    JsonWriter &put(bool v) { return boolean(v); }
    JsonWriter &put(uint64_t v) { return count(v); }
    JsonWriter &put(int v) { return raw(std::to_string(v)); }
    template <typename T>
    JsonWriter &put(const std::optional<T> &v) {
        return v ? put(*v) : null();
    }

    JsonWriter &open(char bracket);
    JsonWriter &close(char bracket);
    JsonWriter &raw(std::string_view text);
    void beforeValue();
    void newline();

    struct Level {
        bool empty = true;
    };
    Style style_;
    std::string out_;
    std::vector<Level> levels_;
    bool afterKey_ = false;
};

// s as a JSON string, quotes included: bytes that are not UTF-8 replaced
// (validUtf8), quote and backslash escaped, control characters as \u00XX.
void appendJsonString(std::string &out, std::string_view s);
// The shortest text that reads back as v; null when it is not finite, 0 for
// both zeros.
void appendJsonNumber(std::string &out, double v);

}  // namespace record
