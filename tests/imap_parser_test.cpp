// The response grammar and the command writer: wire text to records, names to arguments.
#include <gtest/gtest.h>

#include "imap/command_writer.hpp"
#include "imap/modified_utf7.hpp"
#include "imap/response.hpp"
#include "imap/tokenizer.hpp"

#include <fmt/format.h>

using namespace tovrand;
using namespace tovrand::imap;

namespace {

// Feeds raw IMAP text to parse_response and compares the resulting records by value, then checks
// the writing side: mailbox names, id sets, capability lookups and debug text. The untagged tests
// go through untagged(), which hands back a sentinel OtherResponse for a parse failure or another
// kind of response, so a bad row fails its comparison and the rest of the table still runs.
// Nothing here opens a connection, and the tests share no state.
Untagged untagged(std::string_view raw) {
  auto r = parse_response(raw);
  EXPECT_TRUE(r) << raw << ": " << (r ? "" : r.error());
  if (!r || !std::holds_alternative<Untagged>(*r)) return OtherResponse{"<not untagged>"};
  return std::get<Untagged>(*r);
}

TEST(ImapResponseParser, UntaggedLines) {
  struct Row {
    const char* name;
    std::string raw;
    Untagged expected;
  };
  StatusResponse uidvalidity;
  uidvalidity.kind = StatusKind::Ok;
  uidvalidity.code = ResponseCode{"UIDVALIDITY", "3857529045"};
  uidvalidity.text = "UIDs valid";
  // full_text keeps the bracketed code exactly as sent, while text starts after it.
  uidvalidity.full_text = "[UIDVALIDITY 3857529045] UIDs valid";
  // kind is left at its default here and in still_here, so those two rows also rely on that
  // default being equal to what "OK" parses to.
  StatusResponse permanent;
  permanent.code = ResponseCode{"PERMANENTFLAGS", "(\\Deleted \\Seen \\*)"};
  permanent.text = "Limited";
  permanent.full_text = "[PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited";
  StatusResponse still_here;
  still_here.text = "Still here";
  still_here.full_text = "Still here";
  // Comparing whole variants checks the alternative as well as its fields. Keywords match in
  // either case, a NIL delimiter becomes nullopt rather than a character, and the trailing MODSEQ
  // group of a SEARCH is dropped. The literal {7} counts the bytes of A "b" c, where quotes are
  // plain data. In Entw&APw-rfe, APw is base64 for the UTF-16 unit 0x00FC, which is ü.
  std::vector<Row> rows = {
      {"exists", "* 23 EXISTS", NumberResponse{NumberResponse::What::Exists, 23}},
      {"expunge lower case", "* 4 expunge", NumberResponse{NumberResponse::What::Expunge, 4}},
      {"uidvalidity code", "* OK [UIDVALIDITY 3857529045] UIDs valid", uidvalidity},
      {"code with a list", "* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited", permanent},
      {"keep-alive", "* OK Still here", still_here},
      {"capability keeps case", "* CAPABILITY IMAP4rev1 uidplus IDLE AUTH=PLAIN",
       CapabilityResponse{{"IMAP4rev1", "uidplus", "IDLE", "AUTH=PLAIN"}}},
      {"search", "* SEARCH 2 84 882", SearchResponse{{2, 84, 882}}},
      {"empty search", "* SEARCH", SearchResponse{}},
      {"search with modseq", "* SEARCH 3 5 (MODSEQ 917162500)", SearchResponse{{3, 5}}},
      {"flags", "* FLAGS (\\Answered \\Flagged $Forwarded)", FlagsResponse{{"\\Answered", "\\Flagged", "$Forwarded"}}},
      {"list quoted", "* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent Messages\"",
       ListEntry{{"\\HasNoChildren", "\\Sent"}, '/', "Sent Messages"}},
      {"list atom, NIL delimiter", "* LIST (\\Noselect) NIL Archive", ListEntry{{"\\Noselect"}, std::nullopt, "Archive"}},
      {"list literal name", "* LIST () \".\" {7}\r\nA \"b\" c", ListEntry{{}, '.', "A \"b\" c"}},
      {"list modified utf-7", "* LIST () \"/\" \"Entw&APw-rfe\"", ListEntry{{}, '/', "Entw\xc3\xbc" "rfe"}},
      {"unknown", "* 3 XFOO bar", OtherResponse{"3 XFOO bar"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(untagged(row.raw), row.expected);
  }
}

TEST(ImapResponseParser, FetchResponses) {
  FetchResponse full;
  full.seq = 12;
  full.uid = 4827;
  full.flags = {"\\Seen", "$Junk"};
  full.internal_date = " 5-Mar-2026 09:00:00 +0200";
  // The header literal is 11 characters plus two CRLFs, 15 bytes, and the body is 5. The ")"
  // inside the body belongs to the counted data and must not close the FETCH list.
  full.sections = {{"BODY[HEADER]", "From: a@b.c\r\n\r\n"}, {"BODY[TEXT]", "Hi)\r\n"}};
  EXPECT_EQ(untagged("* 12 FETCH (UID 4827 FLAGS (\\Seen $Junk) INTERNALDATE \" 5-Mar-2026 09:00:00 +0200\" "
                     "BODY[HEADER] {15}\r\nFrom: a@b.c\r\n\r\n BODY[TEXT] {5}\r\nHi)\r\n)"),
            Untagged{full});

  // The space and parentheses in HEADER.FIELDS (TO CC) are part of the section name. RFC822.SIZE
  // has no field in the expected record, so its value must be passed over without losing the item
  // after it.
  FetchResponse fields;
  fields.seq = 1;
  fields.uid = 9;
  fields.sections = {{"BODY[HEADER.FIELDS (TO CC)]", "To: x@y.z\r\n\r\n"}};
  EXPECT_EQ(untagged("* 1 FETCH (UID 9 RFC822.SIZE 4200 BODY[HEADER.FIELDS (TO CC)] {13}\r\nTo: x@y.z\r\n\r\n)"),
            Untagged{fields});

  // The section name comes back in upper case without its <0> origin, and a NIL section is stored
  // as an empty string instead of being left out. The uid stays unset because the server sent
  // none.
  FetchResponse partial_nil;
  partial_nil.seq = 2;
  partial_nil.sections = {{"BODY[]", "abc"}, {"RFC822.TEXT", ""}};
  EXPECT_EQ(untagged("* 2 FETCH (body[]<0> \"abc\" RFC822.TEXT NIL MODSEQ (12))"), Untagged{partial_nil});

  // Envelope fields are positional: the two NILs after the sender list stand for sender and
  // reply-to, and the three after the recipients for cc, bcc and in-reply-to. UID comes last to
  // show that parsing resumes at the right place after the envelope.
  auto env = untagged(
      "* 3 FETCH (ENVELOPE (\"Thu, 5 Mar 2026\" \"=?utf-8?q?Hi?=\" ((\"Ann\" NIL \"ann\" \"ex.com\")) NIL NIL "
      "((NIL NIL \"bob\" \"ex.org\")(\"\" NIL \"carol\" \"ex.org\")) NIL NIL NIL \"<id@ex.com>\") UID 5)");
  auto* f = std::get_if<FetchResponse>(&env);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->envelope);
  // The encoded word stays as sent; the parser does not decode headers.
  EXPECT_EQ(f->envelope->subject, "=?utf-8?q?Hi?=");
  ASSERT_EQ(f->envelope->from.size(), 1u);
  EXPECT_EQ(f->envelope->from[0], (EnvelopeAddress{"Ann", std::nullopt, "ann", "ex.com"}));
  // The two addresses stand side by side with no space between them.
  EXPECT_EQ(f->envelope->to.size(), 2u);
  EXPECT_TRUE(f->envelope->cc.empty());
  EXPECT_EQ(f->envelope->message_id, "<id@ex.com>");
  EXPECT_EQ(f->uid, 5u);
}

TEST(ImapResponseParser, TaggedContinuationAndMalformed) {
  auto tagged = parse_response("A7 NO [AUTHENTICATIONFAILED] Authentication failed.");
  ASSERT_TRUE(tagged);
  auto& t = std::get<Tagged>(*tagged);
  EXPECT_EQ(t.tag, "A7");
  EXPECT_EQ(t.status.kind, StatusKind::No);
  EXPECT_EQ(t.status.full_text, "[AUTHENTICATIONFAILED] Authentication failed.");
  EXPECT_EQ(t.status.code->name, "AUTHENTICATIONFAILED");

  auto cont = parse_response("+ idling");
  ASSERT_TRUE(cont);
  EXPECT_EQ(std::get<Continuation>(*cont).text, "idling");

  // In order: a UID that is no number, a literal promising 10 bytes with 6 left, a FETCH list that
  // is never closed, a count one past the 32-bit maximum, an unclosed attribute list, an unknown
  // status word, and a line with no structure at all.
  for (const char* bad : {"* 1 FETCH (UID x)", "* 1 FETCH (BODY[TEXT] {10}\r\nshort)", "* 1 FETCH (UID 1",
                          "* 4294967296 EXISTS", "* LIST (\\Sent \"/\" Sent", "A1 MAYBE fine", "garbage"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_response(bad));
  }
}

// An item nobody asked for is skipped however it nests, up to a cap; a hostile server's
// hundred thousand "(" in one line is refused with a clear error instead of ending the
// process on a stack overflow.
TEST(ImapResponseParser, DeepNestingInASkippedItem) {
  auto line = [](std::size_t depth) {
    return "* 1 FETCH (BODYSTRUCTURE " + std::string(depth, '(') + "\"x\" NIL" + std::string(depth, ')') + " UID 7)";
  };
  // Exactly the cap must still pass, and reading UID 7 shows that the skip ended at the matching
  // parenthesis.
  auto fine = parse_response(line(tok::kMaxSkippedListDepth));
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(std::get<FetchResponse>(std::get<Untagged>(*fine)).uid, 7u);
  for (std::size_t depth : {tok::kMaxSkippedListDepth + 1, std::size_t{100'000}}) {
    auto deep = parse_response(line(depth));
    ASSERT_FALSE(deep);
    EXPECT_NE(deep.error().find(fmt::format("list nested deeper than {} levels", tok::kMaxSkippedListDepth)),
              std::string::npos)
        << deep.error();
  }
  // An unclosed list still names what it expected.
  auto open = parse_response("* 1 FETCH (BODYSTRUCTURE ((NIL)");
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().find("')' closing the list"), std::string::npos) << open.error();
}

TEST(ImapCommandWriter, MailboxNames) {
  struct Row {
    std::string name;
    std::string expected;  // argument, or the error text
    bool ok;
  };
  // The name is encoded first and quoted only if the result needs it, so ü alone gives a bare atom
  // while a space, quote, backslash, parenthesis or % forces quotes. A plain & becomes &-. The
  // units 53F0 5317 give U,BTFw, with a comma where ordinary base64 has a slash. Control
  // characters are judged by code point: the bytes C2 85 are reported as U+0085.
  std::vector<Row> rows = {
      {"Archive", "Archive", true},
      {"INBOX", "INBOX", true},
      {"Deleted Messages", "\"Deleted Messages\"", true},
      {"Tovrand Quarantine", "\"Tovrand Quarantine\"", true},
      {"a\\b", "\"a\\\\b\"", true},
      {"say \"hi\"", "\"say \\\"hi\\\"\"", true},
      {"Work (old)", "\"Work (old)\"", true},
      {"50%", "\"50%\"", true},
      {"R&D", "R&-D", true},
      {"Entw\xc3\xbc" "rfe", "Entw&APw-rfe", true},
      {"\xe5\x8f\xb0\xe5\x8c\x97 Mail", "\"&U,BTFw- Mail\"", true},
      {"tab\there", "Invalid mailbox name: control character U+0009", false},
      {"line\nbreak", "Invalid mailbox name: control character U+000A", false},
      {"next\xc2\x85line", "Invalid mailbox name: control character U+0085", false},
      {"", "No destination folder specified", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = quote_mailbox_name(row.name);
    // Has to be an ASSERT, since the next line reads the value or the error according to row.ok.
    ASSERT_EQ(r.has_value(), row.ok);
    EXPECT_EQ(row.ok ? *r : r.error(), row.expected);
  }
  // Names that always go quoted (INBOX and the swept mailboxes) are encoded once too.
  EXPECT_EQ(*quoted_mailbox("INBOX"), "\"INBOX\"");
  EXPECT_EQ(*quoted_mailbox("Entw\xc3\xbc" "rfe"), "\"Entw&APw-rfe\"");
  EXPECT_EQ(quoted_mailbox("a\r\nb").error().debug(), "Validate(\"argument contains CR or LF\")");
}

TEST(ImapCommandWriter, ModifiedUtf7RoundTrip) {
  // The emoji lies outside the 16-bit range and travels as a surrogate pair; three é fill 48 bits,
  // exactly eight base64 digits with no padding bits.
  for (std::string name : {"INBOX", "R&D", "Entw\xc3\xbc" "rfe", "\xf0\x9f\x93\xa7 mail", "&&", "\xc3\xa9\xc3\xa9\xc3\xa9"}) {
    SCOPED_TRACE(name);
    auto back = decode_modified_utf7(encode_modified_utf7(name));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, name);
  }
  // The shifted run is never closed by "-".
  EXPECT_FALSE(decode_modified_utf7("&AAA"));
  EXPECT_FALSE(decode_modified_utf7("&2D3-"));  // a lone surrogate
}

TEST(ImapCommandWriter, IdSetsCapabilitiesAndDebugForms) {
  EXPECT_EQ(join_id_set({3, 17, 42}), "3,17,42");
  EXPECT_EQ(join_id_set({}), "");
  EXPECT_EQ(join_id_set({9, 3, 5, 6, 7, 8, 5}), "3,5:9");  // sorted, repeats dropped
  // A run of two is also written with a colon. The last id is the 32-bit maximum, where adding one
  // to look for a neighbour would wrap to 0.
  EXPECT_EQ(join_id_set({1, 2, 4294967294u, 4294967295u}), "1:2,4294967294:4294967295");
  std::vector<std::uint32_t> all(20'000);
  for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i + 1;
  EXPECT_EQ(join_id_set(all), "1:20000");

  // Cut between runs, never inside one, each set within the bound; together they name every id.
  std::vector<std::uint32_t> sparse;
  // 50,000 odd ids have no neighbours, so each is a run of its own; the three ids added next form
  // the only longer run. The joined text is about 294,000 characters, which needs at least 37
  // chunks of 8000.
  for (std::uint32_t u = 1; u <= 100'000; u += 2) sparse.push_back(u);
  sparse.insert(sparse.end(), {200'000, 200'001, 200'002});
  auto chunks = split_id_set(sparse, 8000);
  std::vector<std::uint32_t> named;
  std::string joined;
  for (auto& c : chunks) {
    EXPECT_LE(c.set.size(), 8000u);
    EXPECT_EQ(c.set, join_id_set(c.ids));
    named.insert(named.end(), c.ids.begin(), c.ids.end());
    // Putting back one comma per cut must rebuild the full set exactly.
    joined += (joined.empty() ? "" : ",") + c.set;
  }
  EXPECT_EQ(named, sparse);
  EXPECT_EQ(joined, join_id_set(sparse));
  // The leading comma shows that the closing run shares its chunk with earlier ids and was not
  // cut.
  EXPECT_TRUE(chunks.back().set.ends_with(",200000:200002"));
  EXPECT_EQ(split_id_set({}, 10).size(), 0u);
  EXPECT_EQ(split_id_set({1, 2, 3}, 2).size(), 1u);  // one run longer than the bound stays whole
  Capabilities caps{"IMAP4rev1", "uidplus", "MOVE", "IDLE"};
  // Capability names are compared with case, and the parser keeps the server's spelling, so
  // "uidplus" does not count.
  EXPECT_FALSE(supports_uidplus(caps));
  EXPECT_TRUE(supports_move(caps));
  EXPECT_FALSE(supports_move({"move"}));

  EXPECT_EQ((ImapError{ImapError::Kind::No, "Mailbox doesn't exist: \"X\""}).debug(),
            "No(\"Mailbox doesn't exist: \\\"X\\\"\")");
  // These kinds print as a bare name, without parentheses or an empty string.
  EXPECT_EQ((ImapError{ImapError::Kind::ConnectionLost, ""}).debug(), "ConnectionLost");
  EXPECT_EQ((ImapError{ImapError::Kind::Append, ""}).debug(), "Append");
  EXPECT_EQ(debug_quoted("a\\b\tc\x01"), "\"a\\\\b\\tc\\u{1}\"");
  EXPECT_EQ(debug_optional(std::optional<std::uint64_t>(5)), "Some(5)");
  EXPECT_EQ(debug_optional(std::optional<std::uint64_t>()), "None");
  EXPECT_EQ(debug_optional(std::optional<std::string>("Junk")), "Some(\"Junk\")");
}

}  // namespace
