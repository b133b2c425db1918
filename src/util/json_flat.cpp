#include "util/json_flat.hpp"

#include "util/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace tovrand {

namespace {

// The first position at or after i of a byte that a JSON string cannot hold as it is: a
// quotation mark, a backslash or a control character. Eight bytes at a time.
std::size_t find_special(std::string_view s, std::size_t i) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (s.size() - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    std::uint64_t q = w ^ (kOnes * '"');
    std::uint64_t b = w ^ (kOnes * '\\');
    // A zero byte in q or b, or a byte below 0x20 in w (high bit clear and below after the subtraction).
    std::uint64_t hit = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w);
    if (hit & kHigh) break;
    i += 8;
  }
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
    ++i;
  }
  return i;
}

struct Scanner {
  std::string_view s;
  std::size_t i = 0;

  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  bool eat(char c) {
    ws();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(std::uint32_t& out) {
    if (s.size() - i < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex(s[i + static_cast<std::size_t>(k)]);
      if (h < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(h);
    }
    i += 4;
    return true;
  }
  // A JSON string; the whole text has been checked to be UTF-8 before the scan starts.
  bool string(std::string& out) {
    ws();
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    out.clear();
    for (;;) {
      std::size_t run = find_special(s, i);
      out.append(s.substr(i, run - i));
      i = run;
      if (i >= s.size()) return false;
      char c = s[i];
      if (c == '"') {
        ++i;
        return true;
      }
      if (c != '\\') return false;  // a raw control character
      if (++i >= s.size()) return false;
      char e = s[i++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo;
            if (s.size() - i < 2 || s[i] != '\\' || s[i + 1] != 'u') return false;
            i += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          text::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default: return false;
      }
    }
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  // A JSON number, typed like the general reader: integers fit 64 bits or become floating.
  bool number(Json& out) {
    std::size_t start = i;
    bool neg = false;
    if (i < s.size() && s[i] == '-') {
      neg = true;
      ++i;
    }
    if (i >= s.size() || !digit(s[i])) return false;
    if (s[i] == '0') {
      ++i;
    } else {
      while (i < s.size() && digit(s[i])) ++i;
    }
    bool integer = true;
    if (i < s.size() && s[i] == '.') {
      integer = false;
      ++i;
      if (i >= s.size() || !digit(s[i])) return false;
      while (i < s.size() && digit(s[i])) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      integer = false;
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (i >= s.size() || !digit(s[i])) return false;
      while (i < s.size() && digit(s[i])) ++i;
    }
    const char* b = s.data() + start;
    const char* e = s.data() + i;
    if (integer) {
      if (neg) {
        std::int64_t v;
        if (std::from_chars(b, e, v).ec == std::errc()) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v;
        if (std::from_chars(b, e, v).ec == std::errc()) {
          out = v;
          return true;
        }
      }
    }
    double d = 0;
    if (!finite_double(b, e, d)) return false;
    out = d;
    return true;
  }
  // The value of a number's checked text as the general reader reads it; false when it
  // lies beyond the range of a double (1e400), which that reader refuses. Underflow is a
  // value (0 or a subnormal), as there.
  static bool finite_double(const char* b, const char* e, double& out) {
    std::string text(b, e);
    out = std::strtod(text.c_str(), nullptr);
    return std::isfinite(out);
  }
  // True when the checked number text fits: an integer of 64 bits, or a finite double.
  static bool number_in_range(std::string_view t) {
    bool integer = t.find_first_of(".eE") == std::string_view::npos;
    if (integer) {
      if (t.front() == '-') {
        std::int64_t v;
        if (std::from_chars(t.data(), t.data() + t.size(), v).ec == std::errc()) return true;
      } else {
        std::uint64_t v;
        if (std::from_chars(t.data(), t.data() + t.size(), v).ec == std::errc()) return true;
      }
    }
    double d = 0;
    return finite_double(t.data(), t.data() + t.size(), d);
  }
  bool literal(std::string_view word) {
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  }
  // A JSON number's text, checked against the grammar.
  bool number_text(std::string_view& out) {
    std::size_t start = i;
    if (i < s.size() && s[i] == '-') ++i;
    if (i >= s.size() || !digit(s[i])) return false;
    if (s[i] == '0')
      ++i;
    else
      while (i < s.size() && digit(s[i])) ++i;
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (i >= s.size() || !digit(s[i])) return false;
      while (i < s.size() && digit(s[i])) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (i >= s.size() || !digit(s[i])) return false;
      while (i < s.size() && digit(s[i])) ++i;
    }
    out = s.substr(start, i - start);
    return number_in_range(out);
  }
  // A JSON string as a view into the text when it holds no escape; decoded into `scratch`
  // otherwise.
  bool string_view_or_decoded(std::string_view& out, std::string& scratch) {
    ws();
    if (i >= s.size() || s[i] != '"') return false;
    std::size_t run = find_special(s, i + 1);
    if (run < s.size() && s[run] == '"') {
      out = s.substr(i + 1, run - i - 1);
      i = run + 1;
      return true;
    }
    if (!string(scratch)) return false;
    out = scratch;
    return true;
  }
};

// Finds a repeated member name: a plain search while a line has few members (the usual
// line has a dozen, where a set costs more than it saves), a hash set beyond that, so a
// damaged line of many thousand members is still read in linear time.
class SeenKeys {
 public:
  void clear() {
    keys_.clear();
    set_.clear();
  }
  // False when the name was seen before on this line.
  bool insert(std::string_view key) {
    if (set_.empty()) {
      for (auto& k : keys_)
        if (k == key) return false;
      keys_.emplace_back(key);
      if (keys_.size() > kPlainSearchUpTo)
        for (auto& k : keys_) set_.insert(k);
      return true;
    }
    return set_.emplace(key).second;
  }

 private:
  static constexpr std::size_t kPlainSearchUpTo = 16;
  std::vector<std::string> keys_;
  std::unordered_set<std::string> set_;
};

// A line that does not open with an object: the array form, and a line that begins with a
// byte order mark (which the general reader steps over), go to the general reader.
FlatParse not_an_object(std::string_view text, Scanner& sc) {
  if (text.starts_with("\xEF\xBB\xBF")) return FlatParse::NotFlat;
  sc.ws();
  return sc.i < text.size() && text[sc.i] == '[' ? FlatParse::NotFlat : FlatParse::Invalid;
}

}  // namespace

FlatParse parse_flat_object(std::string_view text, std::vector<FlatMember>& out) {
  out.clear();
  // One pass over the whole line: outside strings any byte past ASCII is refused by the
  // grammar anyway, so this is the strict reader's UTF-8 rule for every string.
  if (!text::valid_utf8(text)) return FlatParse::Invalid;
  thread_local SeenKeys seen;
  seen.clear();
  Scanner sc{text};
  if (!sc.eat('{')) return not_an_object(text, sc);
  if (!sc.eat('}')) {
    for (;;) {
      FlatMember m;
      if (!sc.string(m.key) || !sc.eat(':')) return FlatParse::Invalid;
      sc.ws();
      if (sc.i >= text.size()) return FlatParse::Invalid;
      char c = text[sc.i];
      if (c == '{' || c == '[') return FlatParse::NotFlat;
      if (c == '"') {
        std::string v;
        if (!sc.string(v)) return FlatParse::Invalid;
        m.value = std::move(v);
      } else if (c == 't') {
        if (!sc.literal("true")) return FlatParse::Invalid;
        m.value = true;
      } else if (c == 'f') {
        if (!sc.literal("false")) return FlatParse::Invalid;
        m.value = false;
      } else if (c == 'n') {
        if (!sc.literal("null")) return FlatParse::Invalid;
        m.value = nullptr;
      } else if (!sc.number(m.value)) {
        return FlatParse::Invalid;
      }
      if (!seen.insert(m.key)) return FlatParse::Invalid;
      out.push_back(std::move(m));
      if (sc.eat(',')) continue;
      if (sc.eat('}')) break;
      return FlatParse::Invalid;
    }
  }
  sc.ws();
  return sc.i == text.size() ? FlatParse::Ok : FlatParse::Invalid;
}

std::optional<std::string> leading_string_member(std::string_view line, std::string_view key) {
  if (line.size() < key.size() + 6 || line.substr(0, 2) != "{\"" || line.substr(2, key.size()) != key ||
      line.substr(2 + key.size(), 2) != "\":")
    return std::nullopt;
  Scanner sc{line, 4 + key.size()};
  if (sc.i >= line.size() || line[sc.i] != '"') return std::nullopt;
  std::string out;
  if (!sc.string(out)) return std::nullopt;
  return out;
}

FlatParse scan_flat_object(std::string_view text,
                           const std::function<bool(std::string_view key, const FlatScalar& value)>& on_member) {
  thread_local SeenKeys keys;
  thread_local std::string key_scratch, value_scratch;
  keys.clear();
  if (!text::valid_utf8(text)) return FlatParse::Invalid;
  Scanner sc{text};
  if (!sc.eat('{')) return not_an_object(text, sc);
  if (!sc.eat('}')) {
    for (;;) {
      std::string_view key;
      if (!sc.string_view_or_decoded(key, key_scratch) || !sc.eat(':')) return FlatParse::Invalid;
      if (!keys.insert(key)) return FlatParse::Invalid;
      sc.ws();
      if (sc.i >= text.size()) return FlatParse::Invalid;
      char c = text[sc.i];
      if (c == '{' || c == '[') return FlatParse::NotFlat;
      FlatScalar v;
      if (c == '"') {
        v.kind = FlatScalar::String;
        if (!sc.string_view_or_decoded(v.text, value_scratch)) return FlatParse::Invalid;
      } else if (c == 't') {
        if (!sc.literal("true")) return FlatParse::Invalid;
        v.kind = FlatScalar::True;
      } else if (c == 'f') {
        if (!sc.literal("false")) return FlatParse::Invalid;
        v.kind = FlatScalar::False;
      } else if (c == 'n') {
        if (!sc.literal("null")) return FlatParse::Invalid;
        v.kind = FlatScalar::Null;
      } else {
        v.kind = FlatScalar::Number;
        if (!sc.number_text(v.text)) return FlatParse::Invalid;
      }
      if (!on_member(key, v)) return FlatParse::Invalid;
      if (sc.eat(',')) continue;
      if (sc.eat('}')) break;
      return FlatParse::Invalid;
    }
  }
  sc.ws();
  return sc.i == text.size() ? FlatParse::Ok : FlatParse::Invalid;
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = find_special(s, i);
    out.append(s.substr(i, run - i));
    if (run == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[run]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    i = run + 1;
  }
  out.push_back('"');
}

Result<Json> parse_json_line(std::string_view text) {
  thread_local std::vector<FlatMember> members;
  switch (parse_flat_object(text, members)) {
    case FlatParse::Ok: {
      // Straight to the end of the member list: the names were checked for repeats above,
      // and the ordered map's own insert would search every member before it.
      Json obj = Json::object();
      auto& list = static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>());
      list.reserve(members.size());
      for (auto& m : members) list.emplace_back(std::move(m.key), std::move(m.value));
      return obj;
    }
    case FlatParse::Invalid: return fail("not a JSON object line");
    case FlatParse::NotFlat: break;
  }
  return parse_json_strict(text);
}

}  // namespace tovrand
