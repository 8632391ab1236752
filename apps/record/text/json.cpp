/*
 * Builds JSON text by appending to one string, with a stack of open objects and arrays deciding
 * where commas and line breaks go. Each key and value first goes through beforeValue, which
 * separates it from what came before, and then appends its own text. Strings are made valid UTF-8
 * and escaped on the way, and numbers take their shortest form.
 */
#include "json.hpp"

#include <charconv>
#include <cmath>

#include "valid.hpp"

namespace record {

namespace {

template <typename Number>
void appendShortest(std::string &out, Number v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // Minus zero compares equal to 0 too, so it loses the sign that to_chars would write.
    if (v == 0) {
        out += '0';
        return;
    }
    // The shortest form of a double needs at most 24 characters, so the conversion cannot run out
    // of room.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

void appendJsonString(std::string &out, std::string_view text) {
    const std::string s = validUtf8(text);
    out += '"';
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    out += '"';
}

void appendJsonNumber(std::string &out, double v) {
    appendShortest(out, v);
}

void JsonWriter::newline() {
    if (style_ != Style::Indented) return;
    out_ += '\n';
    out_.append(2 * levels_.size(), ' ');
}

void JsonWriter::beforeValue() {
    // The key already wrote the comma and line break for its member, so the value that follows it
    // adds neither.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (levels_.empty()) return;
    if (!levels_.back().empty) out_ += ',';
    levels_.back().empty = false;
    newline();
}

JsonWriter &JsonWriter::key(std::string_view name) {
    beforeValue();
    appendJsonString(out_, name);
    out_ += style_ == Style::Indented ? ": " : ":";
    afterKey_ = true;
    return *this;
}

JsonWriter &JsonWriter::open(char bracket) {
    beforeValue();
    out_ += bracket;
    // Pushed after beforeValue, so that the comma is settled in the enclosing level and the new
    // one starts empty.
    levels_.push_back({});
    return *this;
}

JsonWriter &JsonWriter::close(char bracket) {
    const bool empty = levels_.back().empty;
    // Needs an open level. It is popped before the line break, so the bracket is indented like the
    // line that opened it; an empty one stays together as {} or [].
    levels_.pop_back();
    if (!empty) newline();
    out_ += bracket;
    return *this;
}

JsonWriter &JsonWriter::raw(std::string_view text) {
    beforeValue();
    out_ += text;
    return *this;
}

JsonWriter &JsonWriter::string(std::string_view v) {
    beforeValue();
    appendJsonString(out_, v);
    return *this;
}

JsonWriter &JsonWriter::number(double v) {
    beforeValue();
    appendShortest(out_, v);
    return *this;
}

JsonWriter &JsonWriter::number(float v) {
    beforeValue();
    appendShortest(out_, v);
    return *this;
}

JsonWriter &JsonWriter::count(uint64_t v) {
    return raw(std::to_string(v));
}

JsonWriter &JsonWriter::boolean(bool v) {
    return raw(v ? "true" : "false");
}

JsonWriter &JsonWriter::null() {
    return raw("null");
}

}  // namespace record
