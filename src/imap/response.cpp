/*
 * Turns the bytes of one IMAP response into typed records, with no I/O and no state kept between
 * calls. parse_response tells continuation, untagged and tagged responses apart by their first
 * characters; untagged ones go to parse_untagged, which picks a record by keyword and hands FETCH
 * attributes to parse_fetch. Status text of both tagged and untagged responses goes through
 * parse_status_text, which cannot fail. The other readers share one Cursor that moves forward
 * through the text, so fields must be read in wire order, and the first error ends the parse.
 */
#include "imap/response.hpp"

#include "imap/modified_utf7.hpp"
#include "imap/tokenizer.hpp"

namespace tovrand::imap {

namespace {

using tok::Cursor;

// NIL and "()" both give an empty vector. (("List" NIL "news" "host")) gives one entry with name
// "List", no adl, mailbox "news" and host "host"; a NIL part stays an empty optional, distinct
// from "".
Result<std::vector<EnvelopeAddress>> address_list(Cursor& c) {
  std::vector<EnvelopeAddress> out;
  if (tok::accept_word(c, "NIL")) return out;
  if (auto s = tok::expect(c, '('); !s) return fail(s.error());
  for (;;) {
    tok::skip_spaces(c);
    if (c.peek() == ')') {
      ++c.pos;
      return out;
    }
    if (auto s = tok::expect(c, '('); !s) return fail(s.error());
    EnvelopeAddress a;
    // The pointers stand in wire order, so changing their order would put values into the wrong
    // fields without any parse error.
    for (auto* field : {&a.name, &a.adl, &a.mailbox, &a.host}) {
      tok::skip_spaces(c);
      auto v = tok::nstring(c);
      if (!v) return fail(v.error());
      *field = std::move(*v);
    }
    tok::skip_spaces(c);
    if (auto s = tok::expect(c, ')'); !s) return fail(s.error());
    out.push_back(std::move(a));
  }
}

// The ten envelope fields carry no names on the wire; position alone tells them apart. That is why
// the three loops run in this order: two strings, six address lists, two strings.
Result<Envelope> envelope(Cursor& c) {
  if (auto s = tok::expect(c, '('); !s) return fail(s.error());
  Envelope e;
  for (auto* field : {&e.date, &e.subject}) {
    tok::skip_spaces(c);
    auto v = tok::nstring(c);
    if (!v) return fail(v.error());
    *field = std::move(*v);
  }
  for (auto* list : {&e.from, &e.sender, &e.reply_to, &e.to, &e.cc, &e.bcc}) {
    tok::skip_spaces(c);
    auto v = address_list(c);
    if (!v) return fail(v.error());
    *list = std::move(*v);
  }
  for (auto* field : {&e.in_reply_to, &e.message_id}) {
    tok::skip_spaces(c);
    auto v = tok::nstring(c);
    if (!v) return fail(v.error());
    *field = std::move(*v);
  }
  tok::skip_spaces(c);
  if (auto s = tok::expect(c, ')'); !s) return fail(s.error());
  return e;
}

// "BODY[HEADER]<0>" -> "BODY[HEADER]"; names are compared in upper case.
std::string section_item_name(std::string_view name) {
  // Dropping the "<0>" origin lets FetchResponse::section find a partial fetch under the plain
  // item name. A name without a bracket, such as RFC822.TEXT, is kept whole.
  auto close = name.find(']');
  if (close != std::string_view::npos) name = name.substr(0, close + 1);
  return tok::to_upper(name);
}

Result<ListEntry> list_entry(Cursor& c) {
  ListEntry e;
  tok::skip_spaces(c);
  auto attrs = tok::atom_list(c);
  if (!attrs) return fail(attrs.error());
  e.attributes = std::move(*attrs);
  tok::skip_spaces(c);
  auto delim = tok::nstring(c);
  if (!delim) return fail(delim.error());
  // A NIL or empty delimiter leaves the field at its default; otherwise its first byte is taken.
  if (*delim && !(*delim)->empty()) e.delimiter = (**delim)[0];
  tok::skip_spaces(c);
  auto name = tok::astring(c);
  if (!name) return fail(name.error());
  // Names arrive in modified UTF-7; a name that does not decode is kept as sent.
  auto decoded = decode_modified_utf7(*name);
  e.name = decoded ? std::move(*decoded) : std::move(*name);
  return e;
}

}  // namespace

// The match is exact, so `item` must be in upper case and without an origin, as section_item_name
// stores it. The first of several equal items wins, and the pointer lasts as long as `sections` is
// left unchanged.
const std::string* FetchResponse::section(std::string_view item) const {
  for (const auto& s : sections)
    if (s.item == item) return &s.data;
  return nullptr;
}

// "[UIDVALIDITY 3857529045] UIDs valid" closes at index 23, giving the name "UIDVALIDITY", the
// args "3857529045" and the text "UIDs valid". Without a closing bracket there is no code and the
// whole input stays in `text`.
StatusResponse parse_status_text(StatusKind kind, std::string_view text) {
  StatusResponse r;
  r.kind = kind;
  r.full_text = std::string(text);
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == '[') {
    // The code runs to the first ']' outside parentheses.
    int depth = 0;
    std::size_t close = std::string_view::npos;
    for (std::size_t i = 1; i < rest.size(); ++i) {
      if (rest[i] == '(') ++depth;
      // The guard keeps a stray ')' from driving the depth below zero, which would hide the real
      // closing bracket.
      if (rest[i] == ')' && depth > 0) --depth;
      if (rest[i] == ']' && depth == 0) {
        close = i;
        break;
      }
    }
    if (close != std::string_view::npos) {
      std::string_view code = rest.substr(1, close - 1);
      ResponseCode rc;
      auto sp = code.find(' ');
      // With no space, `sp` is npos and substr takes the whole code: "[READ-ONLY]" gives that name
      // and empty args.
      rc.name = tok::to_upper(code.substr(0, sp));
      if (sp != std::string_view::npos) rc.args = std::string(code.substr(sp + 1));
      r.code = std::move(rc);
      rest = rest.substr(close + 1);
      if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    }
  }
  r.text = std::string(rest);
  return r;
}

// Attributes may come in any order. A repeated UID or FLAGS replaces the earlier value, while body
// sections are appended.
Result<FetchResponse> parse_fetch(std::uint32_t seq, std::string_view attrs) {
  FetchResponse f;
  f.seq = seq;
  Cursor c{attrs, 0};
  tok::skip_spaces(c);
  if (auto s = tok::expect(c, '('); !s) return fail(s.error());
  for (;;) {
    tok::skip_spaces(c);
    if (c.peek() == ')' && !c.at_end()) {
      ++c.pos;
      break;
    }
    if (c.at_end()) return fail(tok::error_at(c, "')' closing the FETCH attributes"));
    auto name = tok::atom(c);
    if (!name) return fail(name.error());
    std::string upper = tok::to_upper(*name);
    tok::skip_spaces(c);
    if (upper == "UID") {
      auto n = tok::number(c);
      if (!n) return fail(n.error());
      f.uid = *n;
    } else if (upper == "FLAGS") {
      auto l = tok::atom_list(c);
      if (!l) return fail(l.error());
      f.flags = std::move(*l);
    } else if (upper == "INTERNALDATE") {
      auto v = tok::nstring(c);
      if (!v) return fail(v.error());
      f.internal_date = std::move(*v);
    } else if (upper == "ENVELOPE") {
      auto e = envelope(c);
      if (!e) return fail(e.error());
      f.envelope = std::move(*e);
    } else if (upper.starts_with("BODY[") || upper.starts_with("BINARY[") || upper == "RFC822" ||
               upper == "RFC822.HEADER" || upper == "RFC822.TEXT") {
      auto v = tok::nstring(c);
      if (!v) return fail(v.error());
      // A NIL section is stored as an empty string, so section() still returns a pointer and the
      // caller can tell it from an item that was not sent.
      f.sections.push_back(BodySection{section_item_name(upper), v->value_or(std::string())});
    } else {
      // RFC822.SIZE, BODYSTRUCTURE, MODSEQ and anything else nobody asked for.
      if (auto s = tok::skip_value(c); !s) return fail(s.error());
    }
  }
  return f;
}

Result<Untagged> parse_untagged(std::string_view raw) {
  Cursor c{raw, 0};
  // Message data puts its number before the keyword ("12 EXISTS"), so a leading digit selects this
  // branch.
  if (c.peek() >= '0' && c.peek() <= '9') {
    auto n = tok::number(c);
    if (!n) return fail(n.error());
    tok::skip_spaces(c);
    auto word = tok::atom(c);
    if (!word) return fail(word.error());
    std::string w = tok::to_upper(*word);
    if (w == "EXISTS") return Untagged{NumberResponse{NumberResponse::What::Exists, *n}};
    if (w == "RECENT") return Untagged{NumberResponse{NumberResponse::What::Recent, *n}};
    if (w == "EXPUNGE") return Untagged{NumberResponse{NumberResponse::What::Expunge, *n}};
    if (w == "FETCH") {
      // `c.pos` counts from the start of `raw`, so the rest passed on begins right after the word
      // FETCH.
      auto f = parse_fetch(*n, raw.substr(c.pos));
      if (!f) return fail(fmt::format("FETCH response: {}", f.error()));
      return Untagged{std::move(*f)};
    }
    return Untagged{OtherResponse{std::string(raw)}};
  }
  auto word = tok::atom(c);
  if (!word) return fail(word.error());
  std::string w = tok::to_upper(*word);
  auto text_after = [&]() {
    if (c.peek() == ' ') ++c.pos;
    return tok::rest(c);
  };
  if (w == "OK") return Untagged{parse_status_text(StatusKind::Ok, text_after())};
  if (w == "NO") return Untagged{parse_status_text(StatusKind::No, text_after())};
  if (w == "BAD") return Untagged{parse_status_text(StatusKind::Bad, text_after())};
  if (w == "BYE") return Untagged{parse_status_text(StatusKind::Bye, text_after())};
  if (w == "PREAUTH") return Untagged{parse_status_text(StatusKind::Preauth, text_after())};
  if (w == "CAPABILITY") {
    CapabilityResponse r;
    for (;;) {
      tok::skip_spaces(c);
      if (c.at_end()) break;
      auto a = tok::atom(c);
      if (!a) return fail(a.error());
      r.atoms.emplace_back(*a);
    }
    return Untagged{std::move(r)};
  }
  if (w == "SEARCH") {
    SearchResponse r;
    for (;;) {
      tok::skip_spaces(c);
      if (c.at_end()) break;
      // "SEARCH 2 84 (MODSEQ 917)" thus gives 2 and 84. A bare "SEARCH" gives an empty list, which
      // means no match and is not an error.
      if (c.peek() == '(') {  // (MODSEQ n) of CONDSTORE
        if (auto s = tok::skip_value(c); !s) return fail(s.error());
        continue;
      }
      auto n = tok::number(c);
      if (!n) return fail(n.error());
      r.numbers.push_back(*n);
    }
    return Untagged{std::move(r)};
  }
  if (w == "FLAGS") {
    tok::skip_spaces(c);
    auto l = tok::atom_list(c);
    if (!l) return fail(l.error());
    return Untagged{FlagsResponse{std::move(*l)}};
  }
  if (w == "LIST" || w == "LSUB") {
    auto e = list_entry(c);
    if (!e) return fail(fmt::format("LIST response: {}", e.error()));
    return Untagged{std::move(*e)};
  }
  return Untagged{OtherResponse{std::string(raw)}};
}

Result<Response> parse_response(std::string_view raw) {
  if (raw.starts_with("* ")) {
    auto u = parse_untagged(raw.substr(2));
    if (!u) return fail(u.error());
    return Response{std::move(*u)};
  }
  // "+ idling" gives the text "idling"; a lone "+" gives an empty text.
  if (raw.starts_with("+")) {
    std::string_view t = raw.substr(1);
    if (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    return Response{Continuation{std::string(t)}};
  }
  Cursor c{raw, 0};
  auto tag = tok::atom(c);
  if (!tag || c.peek() != ' ') return fail(tok::error_at(c, "a tag, '*' or '+'"));
  ++c.pos;
  auto word = tok::atom(c);
  if (!word) return fail(word.error());
  std::string w = tok::to_upper(*word);
  // A tagged completion can be OK, NO or BAD; BYE and PREAUTH are accepted in untagged form alone.
  StatusKind kind;
  if (w == "OK")
    kind = StatusKind::Ok;
  else if (w == "NO")
    kind = StatusKind::No;
  else if (w == "BAD")
    kind = StatusKind::Bad;
  else
    return fail(fmt::format("tagged response with status '{}'", w));
  if (c.peek() == ' ') ++c.pos;
  return Response{Tagged{std::string(*tag), parse_status_text(kind, tok::rest(c))}};
}

}  // namespace tovrand::imap
