// The two compact writers and the one escaping rule they share.
#include <algorithm>
#include <numeric>

#include "sorvane/base/text.h"
#include "sorvane/protocol/json.h"

namespace sorvane::protocol::json {

namespace {

// Appends a Value tree to a string as JSON without whitespace, either in stored member order or
// with keys sorted. One template, write_value, walks the tree for both and differs only at
// objects; its flag is passed down so nested objects follow the same rule. Keys and string values
// go through write_string, which repairs invalid UTF-8 before escape_into quotes them, while
// number texts are copied unchanged.
void escape_into(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the plain bytes gathered since the last escape. For a"b this appends a, then the
    // escape, and run moves to 2, so the append after the loop adds b.
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case 0x08: out.append("\\b"); break;
      case 0x09: out.append("\\t"); break;
      case 0x0A: out.append("\\n"); break;
      case 0x0C: out.append("\\f"); break;
      case 0x0D: out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
        break;
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

template <bool kSorted>
void write_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out.append("null"); return;
    case Value::Kind::Bool: out.append(*v.as_bool() ? "true" : "false"); return;
    case Value::Kind::Number: out.append(v.number_text()); return;
    case Value::Kind::String: write_string(out, *v.as_string()); return;
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        write_value<kSorted>(out, item);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Object: {
      const auto& members = v.members();
      out.push_back('{');
      if constexpr (kSorted) {
        // Sorts positions rather than members, as the tree is const and its values need not be
        // copied.
        std::vector<std::size_t> order(members.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        // Ties broken by position, so among members of one name the stored
        // order survives and the last of them is the one written, as in a map.
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
          // Keys compare byte by byte as unsigned values, which for valid UTF-8 is code point
          // order and does not depend on locale.
          const int c = members[a].key.compare(members[b].key);
          return c < 0 || (c == 0 && a < b);
        });
        bool first = true;
        for (std::size_t i = 0; i < order.size(); ++i) {
          // Equal keys are neighbours after the sort, so skipping one whose successor matches
          // leaves just the last. The unsorted branch below writes duplicates out in full.
          if (i + 1 < order.size() && members[order[i]].key == members[order[i + 1]].key) continue;
          if (!first) out.push_back(',');
          // A flag rather than i == 0, since leading entries may be skipped: with a, a, b the
          // first member written is at i = 1.
          first = false;
          const auto& m = members[order[i]];
          write_string(out, m.key);
          out.push_back(':');
          write_value<kSorted>(out, m.value);
        }
      } else {
        bool first = true;
        for (const auto& m : members) {
          if (!first) out.push_back(',');
          first = false;
          write_string(out, m.key);
          out.push_back(':');
          write_value<kSorted>(out, m.value);
        }
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
  // Valid text is escaped straight from the view; only invalid text pays for a repaired copy.
  if (is_valid_utf8(text)) {
    escape_into(out, text);
  } else {
    escape_into(out, utf8_lossy(text));
  }
}

void write_compact(std::string& out, const Value& v) { write_value<false>(out, v); }

std::string to_compact(const Value& v) {
  std::string out;
  write_compact(out, v);
  return out;
}

// Objects that differ only in member order come out as the same bytes: {"b":1,"a":2} is written
// {"a":2,"b":1}.
void write_sorted(std::string& out, const Value& v) { write_value<true>(out, v); }

std::string to_sorted(const Value& v) {
  std::string out;
  write_sorted(out, v);
  return out;
}

}  // namespace sorvane::protocol::json
