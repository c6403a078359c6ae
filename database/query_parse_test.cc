/*
 * Checks the statement reader on its own, in three parts: tokenizer cases run through a fresh
 * QueryTokenizer over a writable copy, the operator table is checked token by token, and whole
 * statements go through ParseQuery. Whole statements use a table lookup that refuses only
 * "unknown". Each parsed result keeps its own text buffer, because the names and values ParseQuery
 * stores point into that text. The tests check the kinds, fields, selectors, functions and rows
 * that ParseQuery fills, and the exact error text of each refused statement.
 */
#include "database/query_parse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies the text into a NUL-terminated buffer because the tokenizer writes into the text it
// splits. It collects tokens until Next gives nullptr. broken() is read after the loop, so it
// tells whether that final nullptr came from a badly closed token or from the real end.
std::vector<std::string> Tokens(const std::string& text, bool* broken = nullptr) {
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  QueryTokenizer tok(buf.data());
  std::vector<std::string> out;
  for (char* t = tok.Next(); t != nullptr; t = tok.Next()) out.emplace_back(t);
  if (broken != nullptr) *broken = tok.broken();
  return out;
}

// One tokenizer case: the input, every token expected before the tokenizer stops, and whether it
// stopped on a badly closed token.
struct TokenCase {
  const char* text;
  std::vector<std::string> tokens;
  bool broken;
};

// The broken cases show that an unclosed or run-on quoted or bracketed token yields none of
// itself, while the tokens before it are still returned. Empty or separator-only text yields no
// tokens and is not broken. A comma splits "a,b" like a blank, and the quotes and brackets stay
// part of the token text.
TEST(QueryTokenizer, SplitsOnSeparatorsAndKeepsQuotedAndBracketedTextWhole) {
  const TokenCase cases[] = {
      {"select a b from t", {"select", "a", "b", "from", "t"}, false},
      {"  select,\ta\nb  ", {"select", "a", "b"}, false},
      {"x = \"a b, c\" y", {"x", "=", "\"a b, c\"", "y"}, false},
      {"in [ 0 1 ] and", {"in", "[ 0 1 ]", "and"}, false},
      {"values {1 2 3 } x", {"values", "{1 2 3 }", "x"}, false},
      {"\"\"", {"\"\""}, false},
      {"a \"end\"", {"a", "\"end\""}, false},
      {"a,b", {"a", "b"}, false},
      // Closing character missing: no token, the statement ends there.
      {"name = \"unterminated", {"name", "="}, true},
      // Closing character followed by another character.
      {"name = \"abc\"d x", {"name", "="}, true},
      {"set [1 2", {"set"}, true},
      {"", {}, false},
      {" , \t", {}, false},
  };
  for (const auto& c : cases) {
    bool broken = false;
    EXPECT_EQ(Tokens(c.text, &broken), c.tokens) << c.text;
    EXPECT_EQ(broken, c.broken) << c.text;
  }
}

// querytok keeps its place between calls. After "call", the rest begins at "Proc", since the blank
// after the token was passed over, and a nullptr call goes on from that same place.
TEST(QueryTokenizer, SharedTokenizerContinuesAndGivesTheRest) {
  char text[] = "call Proc 1 2 3";
  EXPECT_STREQ(querytok(text), "call");
  EXPECT_STREQ(querytok_rest(), "Proc 1 2 3");
  EXPECT_STREQ(querytok(nullptr), "Proc");
  EXPECT_STREQ(querytok(nullptr), "1");
}

// Only the listed spellings count, so "==", "=<", "like" and "<>" all give 0 (kOpNone). Case is
// ignored only for the word operators, as in "CONTAINS" and "In".
TEST(SelectorOps, TokensMapToOperatorNumbers) {
  const struct {
    const char* token;
    int op;
  } cases[] = {
      {"=", 1},        {"<", 2},  {"<=", 3}, {">", 4},        {">=", 5},       {"contains", 6},
      {"CONTAINS", 6}, {"in", 7}, {"In", 7}, {"includes", 8}, {"dialedby", 9}, {"intersects", 10},
      {"!=", 11},      {"==", 0}, {"=<", 0}, {"like", 0},     {"<>", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(SelectorOpFromToken(c.token), c.op) << c.token;
}

// The outcome of one ParseQuery call kept together with the text it parsed. text must live as long
// as q, since q's table, field and value pointers refer into it.
struct Parsed {
  int rc;
  ParsedQuery q;
  std::string err;
  std::vector<char> text;  // the parsed pointers live here
};

// The result is returned through unique_ptr, so the buffer, and with it every pointer in q, stays
// at one address after return. The lookup gives -1 only for "unknown" and table_fields for any
// other name, which lets "insert ... *" resolve without a real table. err is read only when rc is
// -1, the one case in which ParseQuery fills it.
std::unique_ptr<Parsed> Parse(const std::string& text, int table_fields = 5) {
  auto p = std::make_unique<Parsed>();
  p->text.assign(text.begin(), text.end());
  p->text.push_back('\0');
  char err[1024];
  p->rc = ParseQuery(
      p->text.data(), &p->q,
      [table_fields](const char* name) { return strcmp(name, "unknown") == 0 ? -1 : table_fields; }, err, sizeof err);
  p->err = p->rc == 0 ? "" : err;
  return p;
}

// With two selectors joined by "or", the relation is stored on the first selector as its link to
// the next, so the last one keeps kRelNone. The quotes around "ann" are not part of the stored
// value.
TEST(QueryParser, ReadsSelectWithSelectorsAndRelations) {
  auto p = Parse("select index name from Staff where name contains \"ann\" or index >= 4");
  ASSERT_EQ(p->rc, 0) << p->err;
  EXPECT_EQ(p->q.kind, kQuerySelect);
  EXPECT_FALSE(p->q.quick);
  EXPECT_STREQ(p->q.table, "Staff");
  ASSERT_EQ(p->q.nfields, 2);
  EXPECT_STREQ(p->q.fields[1], "name");
  ASSERT_EQ(p->q.nselectors, 2);
  EXPECT_STREQ(p->q.selectors[0].field, "name");
  EXPECT_EQ(p->q.selectors[0].op, kOpContains);
  EXPECT_STREQ(p->q.selectors[0].value, "ann");
  EXPECT_EQ(p->q.selectors[0].relation, kRelOr);
  EXPECT_EQ(p->q.selectors[1].op, kOpGreaterEqual);
  EXPECT_STREQ(p->q.selectors[1].value, "4");
  EXPECT_EQ(p->q.selectors[1].relation, kRelNone);
}

// "in [ 1 2 ]" sets bits 1 and 2 of the first byte, giving 0x06 with offset 0. In the "#" form,
// the first byte of the set comes from the first hex pair and set[31] from the last. Naming
// "count" as the only field makes the kind kQueryCount.
TEST(QueryParser, ReadsInAndIntersectsSetsAtParseTime) {
  auto p = Parse(
      "select count from masterbuttons where masterid = 3 and buttontype in [ 1 2 ] and zones intersects "
      "[#0100000000000000000000000000000000000000000000000000000000000080]");
  ASSERT_EQ(p->rc, 0) << p->err;
  EXPECT_EQ(p->q.kind, kQueryCount);
  ASSERT_EQ(p->q.nselectors, 3);
  EXPECT_EQ(p->q.selectors[1].op, kOpIn);
  EXPECT_EQ(p->q.selectors[1].set[0], 0x06);
  EXPECT_EQ(p->q.selectors[1].offset, 0);
  EXPECT_EQ(p->q.selectors[2].op, kOpIntersects);
  EXPECT_EQ(p->q.selectors[2].set[0], 0x01);
  EXPECT_EQ(p->q.selectors[2].set[31], 0x80);

  // A leading "+16" gives the set an offset of 16 and leaves the bytes after "#" placed as without
  // it.
  auto off = Parse("select a from t where a in [+16#0300000000000000000000000000000000000000000000000000000000000000]");
  ASSERT_EQ(off->rc, 0) << off->err;
  EXPECT_EQ(off->q.selectors[0].offset, 16);
  EXPECT_EQ(off->q.selectors[0].set[0], 0x03);
}

// A bit function stores the index of its field in fields, not a copy of the name, and keeps its
// value text as written.
TEST(QueryParser, ReadsUpdatesFunctionsInsertsAndSelectnext) {
  auto u = Parse("update staffgroup clrbit( staff , 7 )");
  ASSERT_EQ(u->rc, 0) << u->err;
  EXPECT_EQ(u->q.kind, kQueryUpdate);
  ASSERT_EQ(u->q.nfunctions, 1);
  EXPECT_STREQ(u->q.functions[0].name, "clrbit");
  EXPECT_STREQ(u->q.fields[u->q.functions[0].field_index], "staff");
  EXPECT_STREQ(u->q.functions[0].value, "7");

  // "set" pairs fields and values by position until "where", and quotes are removed from "North
  // wing".
  auto s = Parse("update zone set name = \"North wing\" level 3 where zoneid = 2");
  ASSERT_EQ(s->rc, 0) << s->err;
  ASSERT_EQ(s->q.nfields, 2);
  EXPECT_STREQ(s->q.values[0], "North wing");
  EXPECT_STREQ(s->q.values[1], "3");
  EXPECT_EQ(s->q.nselectors, 1);

  // A braced value keeps the text after the opening brace, closing brace included, and "nextkey"
  // is stored as a plain value for the running side to resolve.
  auto i = Parse("insert into patient index name defaultlocation values nextkey \"Ann\" {1 2 }");
  ASSERT_EQ(i->rc, 0) << i->err;
  EXPECT_EQ(i->q.kind, kQueryInsert);
  EXPECT_STREQ(i->q.table, "patient");
  EXPECT_STREQ(i->q.values[1], "Ann");
  EXPECT_STREQ(i->q.values[2], "1 2 }");

  // selectnext reads its count and then its start before the field list, and marks the statement
  // quick.
  auto n = Parse("selectnext 5 10 name from staff");
  ASSERT_EQ(n->rc, 0) << n->err;
  EXPECT_TRUE(n->q.quick);
  EXPECT_TRUE(n->q.has_selectnext);
  EXPECT_EQ(n->q.selectnext_count, 5);
  EXPECT_EQ(n->q.selectnext_start, 10);

  // field_is_function is kept per entry of fields, so it is true only for the slot taken by
  // bitstate.
  auto b = Parse("select bitstate( zones , 3 ) name from staff");
  ASSERT_EQ(b->rc, 0) << b->err;
  EXPECT_EQ(b->q.nfunctions, 1);
  EXPECT_TRUE(b->q.field_is_function[0]);
  EXPECT_FALSE(b->q.field_is_function[1]);

  // Seven values over two fields make 3 complete rows (6 values, kept row by row, so rows[4] is
  // the third row's first value, "5") and 1 leftover value.
  auto q = Parse("quickinsert into t a b values 1 2 3 4 5 6 7");
  ASSERT_EQ(q->rc, 0) << q->err;
  EXPECT_EQ(q->q.nrows, 3);
  EXPECT_EQ(q->q.leftover_values, 1);
  EXPECT_STREQ(q->q.rows[4], "5");

  // "quietly" only clears hooks, and "call" stops the parse, leaving the rest of the text unread
  // in keyword_rest.
  auto k = Parse("quietly call PatientInfo 3");
  ASSERT_EQ(k->rc, 0);
  EXPECT_EQ(k->q.keyword, kKeywordCall);
  EXPECT_FALSE(k->q.hooks);
  EXPECT_STREQ(k->q.keyword_rest, "PatientInfo 3");
}

struct ErrorCase {
  const char* statement;
  const char* error;
};

// Each statement must fail with exactly this text. The built strings sit one past each limit:
// 131-character selector names and values against 130, 31 fields against 30, and 31 values against
// 30. The five bitstate calls pass the limit of four functions.
TEST(QueryParser, MalformedStatementsGiveTheirErrorTexts) {
  std::string long_sel(131, 'x');
  std::string fields31 = "select";
  for (int i = 0; i < 31; ++i) fields31 += " f" + std::to_string(i);
  std::string values31 = "insert into t a values";
  for (int i = 0; i < 31; ++i) values31 += " 1";
  const std::string long_where = "select a from t where " + long_sel + " = 1";
  const std::string long_value = "select a from t where a = " + long_sel;
  // The last group ends inside a token or a where clause. Each must be refused, so that a cut
  // statement never runs with fewer selectors than it was meant to have.
  const ErrorCase cases[] = {
      {"frobnicate", "ERROR: GetSelect unexpected token 'frobnicate'"},
      {"from t", "ERROR: GetSelect unexpected token 'from'"},
      {"update t where a = 1 set b = 2", "ERROR: syntax error in update: 'where' precedes 'set'"},
      {"select a from t set b = 1", "ERROR: syntax error 'set' unexpected in this query"},
      {"select a from t setbit( b , 1 )", "ERROR: syntax error setbit() not supported in this query"},
      {"select a from t u", "ERROR: table count exceeds 1"},
      {"select a from t where a = 1 and b = 2 and c = 3 and d = 4 and e = 5",
       "ERROR: too many selection clauses, max is 4"},
      {long_where.c_str(), "ERROR: selectors must be less than 130 characters"},
      {long_value.c_str(), "ERROR: selectors must be less than 130 characters"},
      {"select a from t where a like 1", "ERROR: missing comparison operator at 'like'"},
      {fields31.c_str(), "ERROR: field count exceeds 30"},
      {values31.c_str(), "ERROR: too many values in query"},
      {"update t set a =", "ERROR: expected value to follow '=' in update query!"},
      {"update t setbit( a , 1 x", "ERROR: function call not terminated with an ')'"},
      {"update t setbit( a , 1", "ERROR: function call not terminated with an ')'"},
      {"selectnext x 0 a from t", "ERROR: parsing selectnext count"},
      {"selectnext 0 0 a from t", "ERROR: invalid selectnext count 0"},
      {"selectnext 1 y a from t", "ERROR: parsing selectnext start"},
      {"selectnext 1 -2 a from t", "ERROR: invalid selectnext start -2"},
      {"select a from t where a in [x]", "ERROR: bitmap for 'in' selector not parsed correctly"},
      {"select a from t where z intersects 5", "ERROR: bitmap for 'intersects' selector not parsed correctly"},
      {"insert into t a b values 1", "ERROR: missing fields or values field count = 2 , value count = 1"},
      {"update t set a 1 b", "ERROR: missing fields or values field count = 2 , value count = 1"},
      {"select a from t where a = 1 or b = 2 and c = 3",
       "ERROR: only 'and' can be used in where clauses with more than two fields"},
      {"quietly", "ERROR: could not parse request"},
      {"insert into unknown * values 1", "ERROR: unknown table 'unknown'"},
      {"select a b c d e bitstate( a , 1 ) bitstate( a , 2 ) bitstate( a , 3 ) bitstate( a , 4 ) bitstate( a , 5 ) "
       "from t",
       "ERROR: too many functions in query"},
      // Cut-short statements are refused rather than run wider.
      {"delete from t where name = \"abc", kErrUnterminatedToken},
      {"delete from t where name = \"abc\"x", kErrUnterminatedToken},
      {"delete from t where zones intersects [#01", kErrUnterminatedToken},
      {"delete from t where", kErrIncompleteWhere},
      {"delete from t where name", kErrIncompleteWhere},
      {"delete from t where name =", kErrIncompleteWhere},
      {"delete from t where name = and index = 1", kErrIncompleteWhere},
      {"update t set name = \"x", kErrUnterminatedToken},
      {"insert into t a values \"x", kErrUnterminatedToken},
  };
  // Each case uses its own Parse result, so no state carries over from one refused statement to
  // the next.
  for (const auto& c : cases) {
    auto p = Parse(c.statement);
    EXPECT_EQ(p->rc, -1) << c.statement;
    EXPECT_EQ(p->err, c.error) << c.statement;
  }
}

// 130 characters is the longest selector text accepted, for the field name and the value alike.
// Three selectors joined by "and" and two joined by "or" are both allowed.
TEST(QueryParser, SelectorBoundariesAndDanglingRelationsAreAccepted) {
  std::string sel130(130, 's');
  auto a = Parse("select a from t where " + sel130 + " = " + sel130);
  EXPECT_EQ(a->rc, 0) << a->err;
  auto b = Parse("select a from t where a = 1 and b = 2 and c = 3");
  EXPECT_EQ(b->rc, 0) << b->err;
  auto c = Parse("select a from t where a = 1 or b = 2");
  EXPECT_EQ(c->rc, 0) << c->err;
  // A relation with nothing after it is kept; the record test treats it.
  auto d = Parse("select a from t where a = 1 and");
  ASSERT_EQ(d->rc, 0) << d->err;
  EXPECT_EQ(d->q.nselectors, 1);
  EXPECT_EQ(d->q.selectors[0].relation, kRelAnd);
  // A second value for the same selector replaces the first.
  auto e = Parse("select a from t where a = 1 2");
  ASSERT_EQ(e->rc, 0) << e->err;
  EXPECT_STREQ(e->q.selectors[0].value, "2");
}

}  // namespace
