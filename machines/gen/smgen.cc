// Machine table generator: reads machine sources (*.sm) and a device
// catalogue (*.dev) and writes the constant tables the state processor runs
// (a .cc and a .h). Every mistake in a source stops the build with
// "file:line: message".
//
// Usage: smgen --out-cc F --out-h F [--prefix P] [--actions F] sources...
//   --prefix P   prefixes the catalogue symbols (devicelist, machinelist, the
//                Dev constants), so fixture tables can live beside the real ones
//   --actions F  extra actions ("name kinds" per line) for fixture tables; they
//                are declared in the generated header
//
// The notation is described in machines/sm/README.md.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "wire/event_types.h"

namespace {

struct ActionKind {
  std::string kinds;
  bool extra = false;
};

std::map<std::string, ActionKind>& Registry() {
  static std::map<std::string, ActionKind> registry = [] {
    std::map<std::string, ActionKind> r;
#define WARD_ACTION(name, kinds) r[#name] = ActionKind{kinds, false};
#include "state/actions_list.h"
    return r;
  }();
  return registry;
}

// Provider functions the tables may pass to actions, with their kind
// (t text, c colour, i icon, u URL).
std::map<std::string, char>& Providers() {
  static std::map<std::string, char> providers = [] {
    std::map<std::string, char> r;
#define WARD_PROVIDER(name, kind) r[#name] = kind;
#include "state/providers_list.h"
    return r;
  }();
  return providers;
}

const char* ProviderKindName(char kind) {
  switch (kind) {
    case 't':
      return "text";
    case 'c':
      return "colour";
    case 'i':
      return "icon";
    default:
      return "URL";
  }
}

int g_errors = 0;

void Error(const std::string& file, int line, const std::string& message) {
  std::fprintf(stderr, "%s:%d: %s\n", file.c_str(), line, message.c_str());
  ++g_errors;
}

// ---------------------------------------------------------------- tokens
enum class Tok { kIdent, kNumber, kText, kPunct, kArrow, kEnd };

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;  // identifier (backticks removed), text contents, punct
  long long number = 0;
};

bool Tokenize(const std::string& line, std::vector<Token>* out, std::string* why) {
  size_t i = 0;
  out->clear();
  while (i < line.size()) {
    char c = line[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    Token t;
    if (c == '`') {
      size_t j = line.find('`', i + 1);
      if (j == std::string::npos) {
        *why = "unterminated backtick";
        return false;
      }
      t.kind = Tok::kIdent;
      t.text = line.substr(i + 1, j - i - 1);
      i = j + 1;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '@') {
      size_t j = i + 1;
      while (j < line.size() && (std::isalnum(static_cast<unsigned char>(line[j])) || line[j] == '_')) ++j;
      t.kind = Tok::kIdent;
      t.text = line.substr(i, j - i);
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '-' && i + 1 < line.size() && std::isdigit(static_cast<unsigned char>(line[i + 1])) &&
                !out->empty() && (out->back().text == "(" || out->back().text == ","))) {
      size_t j = i + 1;
      while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j]))) ++j;
      t.kind = Tok::kNumber;
      t.text = line.substr(i, j - i);
      if (j - i > 11) {
        *why = "number out of range: " + t.text;
        return false;
      }
      t.number = std::stoll(t.text);
      i = j;
    } else if (c == '"') {
      size_t j = i + 1;
      std::string s;
      while (j < line.size() && line[j] != '"') {
        if (line[j] == '\\' && j + 1 < line.size()) ++j;
        s += line[j];
        ++j;
      }
      if (j >= line.size()) {
        *why = "unterminated text";
        return false;
      }
      t.kind = Tok::kText;
      t.text = s;
      i = j + 1;
    } else if (c == '-' && i + 1 < line.size() && line[i + 1] == '>') {
      t.kind = Tok::kArrow;
      t.text = "->";
      i += 2;
    } else if (std::string("(),;:-=|").find(c) != std::string::npos) {
      t.kind = Tok::kPunct;
      t.text = std::string(1, c);
      ++i;
    } else {
      *why = std::string("unexpected character '") + c + "'";
      return false;
    }
    out->push_back(t);
  }
  return true;
}

// ---------------------------------------------------------------- model
struct Arg {
  enum Kind { kNone, kNumber, kText, kName } kind = kNone;
  long long number = 0;
  std::string text;
  bool range = false;  // "number to last": spread "in turn" or over a run of codes
  long long last = 0;
  bool event_name = false;  // written as an event's name: allowed only where a code is taken
};

struct Action {
  std::string name;
  std::vector<Arg> args;
  int line = 0;
};

using List = std::vector<Action>;

struct Transition {
  int code = 0;
  List list;
  int line = 0;
  int right = 0;  // AccessRight the row needs, 0 none
};

// "needs <Right>" on a row: the rights the engine checks before it runs.
int RightNumber(const std::string& name) {
  static const char* const kRights[] = {"Master", "Station", "Zone", "Patient", "Staff", "Clock", "Redetect"};
  for (int i = 0; i < 7; ++i)
    if (name == kRights[i]) return i + 1;
  return 0;
}

// A named transition set used by a state, less the codes it excepts.
struct SetUse {
  std::string name;
  std::set<int> except;
  std::vector<long long> values;  // for the set's parameters
  std::vector<Action> then;       // follows every row of the set
  int line = 0;
};

struct State {
  List entry, exit;
  bool has_entry = false, has_exit = false;
  std::vector<Transition> transitions;
  std::vector<SetUse> sets;
  int line = 0;
  int number = -1;        // in a derived machine: the state it overrides
  std::set<int> removed;  // in a derived machine: codes whose rows go
};

// Named fragments: action blocks and transition sets, global to the run.
std::map<std::string, List> g_blocks;
struct SetSrc {
  std::vector<Transition> transitions;
  std::vector<std::string> params;  // names its rows use as number arguments
  std::string file;
  int line = 0;
};
std::map<std::string, SetSrc> g_sets;

struct MachineSrc {
  std::string module, name, file;
  int line = 0;
  int side = 2;
  bool has_init = false;
  List init;
  std::vector<State> states;
  int seq = 0;
  // Derivation from another machine.
  std::string like_module, like_name;
  int like_line = 0;
  std::vector<std::pair<int, int>> code_subst;  // new, old
  struct ArgSubst {
    long long from, to;
    std::vector<std::string> actions;
  };
  std::vector<ArgSubst> arg_subst;
  int subst_line = 0;
  int drop_first = -1, drop_last = -1, drop_line = 0;  // "= drop S<a> to S<b>"

  bool resolved = false;
  bool resolving = false;
  bool uses_sets = false;  // built from transition sets: linted for repeated events

  std::string Key() const { return module + " " + name; }
  std::string Symbol() const {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%03d", seq);
    return module + "_sta_" + name + "_" + buf;
  }
};

struct DeviceSrc {
  int type = 0;
  std::string name;
  std::vector<std::string> machines;  // keys "module name"
  std::vector<int> machine_lines;
  int count = -1;
  std::string file;
  int line = 0;
};

std::vector<MachineSrc> g_machines;
std::map<std::string, size_t> g_machine_index;
std::vector<DeviceSrc> g_devices;

// ---------------------------------------------------------------- parsing
struct Cursor {
  const std::vector<Token>& t;
  size_t i = 0;
  bool AtEnd() const { return i >= t.size(); }
  const Token& Peek() const {
    static Token end;
    return AtEnd() ? end : t[i];
  }
  bool IsPunct(const char* p) const { return !AtEnd() && t[i].kind == Tok::kPunct && t[i].text == p; }
  bool IsWord(const char* w) const { return !AtEnd() && t[i].kind == Tok::kIdent && t[i].text == w; }
};

// An event code is written as its number or as its name on the text
// interfaces (CallStart for 307): both read as the number.
bool IsCode(const Token& t) {
  return t.kind == Tok::kNumber || (t.kind == Tok::kIdent && LookupEvent(t.text.c_str()) >= 0);
}
long long CodeOf(const Token& t) { return t.kind == Tok::kNumber ? t.number : LookupEvent(t.text.c_str()); }

bool ParseAction(Cursor& c, Action* a, std::string* why) {
  if (c.AtEnd() || c.Peek().kind != Tok::kIdent) {
    *why = "expected an action name";
    return false;
  }
  a->name = c.Peek().text;
  ++c.i;
  if (!c.IsPunct("(")) return true;  // bare name: no arguments
  ++c.i;
  if (c.IsPunct(")")) {
    ++c.i;
    return true;
  }
  for (;;) {
    Arg arg;
    const Token& t = c.Peek();
    if (t.kind == Tok::kNumber) {
      arg.kind = Arg::kNumber;
      arg.number = t.number;
      if (c.i + 2 < c.t.size() && c.t[c.i + 1].kind == Tok::kIdent && c.t[c.i + 1].text == "to" &&
          c.t[c.i + 2].kind == Tok::kNumber) {
        arg.range = true;
        arg.last = c.t[c.i + 2].number;
        if (arg.last <= arg.number) {
          *why = "a range in the arguments of " + a->name + " must go up";
          return false;
        }
        c.i += 2;
      }
    } else if (t.kind == Tok::kText) {
      arg.kind = Arg::kText;
      arg.text = t.text;
    } else if (t.kind == Tok::kIdent && IsCode(t)) {
      arg.kind = Arg::kNumber;
      arg.number = CodeOf(t);
      arg.text = t.text;
      arg.event_name = true;
    } else if (t.kind == Tok::kIdent) {
      arg.kind = Arg::kName;
      arg.text = t.text;
    } else {
      *why = "bad argument of " + a->name;
      return false;
    }
    ++c.i;
    a->args.push_back(arg);
    if (c.IsPunct(")")) {
      ++c.i;
      return true;
    }
    if (!c.IsPunct(",")) {
      *why = "expected ',' or ')' in the arguments of " + a->name;
      return false;
    }
    ++c.i;
  }
}

// A list runs to the end of the line, or to a ',' followed by a clause word
// (entry, exit, init) or a ':' that ends a heading.
// A block's name stands for its actions; "in turn" repeats an action with
// each ranged argument advancing by one; "respectively" marks ranges that
// the transition's run of codes spreads (one value per code).
bool ParseList(Cursor& c, List* list, int line, std::string* why) {
  for (;;) {
    Action a;
    a.line = line;
    if (!ParseAction(c, &a, why)) return false;
    if (auto b = g_blocks.find(a.name); b != g_blocks.end() && a.args.empty()) {
      list->insert(list->end(), b->second.begin(), b->second.end());
    } else if (c.IsWord("in") && c.i + 1 < c.t.size() && c.t[c.i + 1].text == "turn") {
      c.i += 2;
      long long n = -1;
      for (const Arg& g : a.args) {
        if (!g.range) continue;
        if (n >= 0 && g.last - g.number + 1 != n) {
          *why = "the ranges of " + a.name + " in turn differ in length";
          return false;
        }
        n = g.last - g.number + 1;
      }
      if (n < 0) {
        *why = a.name + " in turn has no range";
        return false;
      }
      for (long long k = 0; k < n; ++k) {
        Action one = a;
        for (Arg& g : one.args)
          if (g.range) {
            g.number += k;
            g.range = false;
          }
        list->push_back(one);
      }
    } else {
      list->push_back(a);
    }
    if (c.IsWord("respectively")) ++c.i;
    if (c.AtEnd() || c.IsPunct(":")) return true;
    if (c.IsPunct(";")) {
      ++c.i;
      continue;
    }
    if (c.IsPunct(",")) {
      if (c.i + 1 < c.t.size() && c.t[c.i + 1].kind == Tok::kIdent &&
          (c.t[c.i + 1].text == "entry" || c.t[c.i + 1].text == "exit" || c.t[c.i + 1].text == "init")) {
        return true;
      }
      ++c.i;  // a comma between two actions
      continue;
    }
    *why = "expected ';' between actions";
    return false;
  }
}

bool ParseSide(Cursor& c, int* side, std::string* why) {
  if (!c.IsWord("side")) {
    *why = "expected 'side any', 'side A' or 'side B'";
    return false;
  }
  ++c.i;
  if (c.IsWord("any")) *side = 2;
  else if (c.IsWord("A")) *side = 0;
  else if (c.IsWord("B")) *side = 1;
  else {
    *why = "side must be any, A or B";
    return false;
  }
  ++c.i;
  return true;
}

void ParseMachineFile(const std::string& path, const std::string& text) {
  std::istringstream in(text);
  std::string raw;
  int lineno = 0;
  MachineSrc* cur = nullptr;
  SetSrc* cur_set = nullptr;       // a set being defined takes the 'on' lines
  std::map<std::string, int> seq;  // per module within this file
  while (std::getline(in, raw)) {
    ++lineno;
    size_t first = raw.find_first_not_of(" \t\r");
    if (first == std::string::npos || raw[first] == '#') continue;
    std::vector<Token> toks;
    std::string why;
    if (!Tokenize(raw, &toks, &why)) {
      Error(path, lineno, why);
      continue;
    }
    Cursor c{toks};
    // Fragments: "block Name = LIST" and "set Name:" with 'on' lines under it.
    if (toks[0].kind == Tok::kIdent && (toks[0].text == "block" || toks[0].text == "set") && toks.size() >= 3 &&
        toks[1].kind == Tok::kIdent && (toks[2].text == "=" || toks[2].text == ":" || toks[2].text == "(")) {
      cur = nullptr;
      cur_set = nullptr;
      const std::string& name = toks[1].text;
      if (g_blocks.count(name) || g_sets.count(name) || Registry().count(name)) {
        Error(path, lineno, "fragment name " + name + " already used");
        continue;
      }
      if (toks[0].text == "block" && toks[2].text == "=") {
        c.i = 3;
        List list;
        if (!ParseList(c, &list, lineno, &why) || !c.AtEnd()) {
          Error(path, lineno, why.empty() ? "unexpected text after the block's list" : why);
          continue;
        }
        g_blocks[name] = list;
      } else if (toks[0].text == "set" && (toks[2].text == ":" ? toks.size() == 3 : toks.back().text == ":")) {
        // "set name (p1, p2):" takes numbers for p1, p2 where it is used.
        std::vector<std::string> params;
        bool ok = true;
        for (size_t k = 3; toks[2].text == "(" && k + 1 < toks.size(); ++k) {
          if (toks[k].text == ")") break;
          if (toks[k].text == ",") continue;
          if (toks[k].kind != Tok::kIdent) ok = false;
          params.push_back(toks[k].text);
        }
        if (!ok) {
          Error(path, lineno, "a set's parameters are names");
          continue;
        }
        cur_set = &g_sets[name];
        cur_set->file = path;
        cur_set->line = lineno;
        cur_set->params = params;
      } else {
        Error(path, lineno, "expected 'block Name = LIST' or 'set Name:'");
      }
      continue;
    }
    // Heading: `module` `Name`, side X[, init LIST]:
    if (toks[0].kind == Tok::kIdent) {
      cur_set = nullptr;
      if (toks.size() < 4 || toks[1].kind != Tok::kIdent || !(toks[2].kind == Tok::kPunct && toks[2].text == ",")) {
        Error(path, lineno, "expected a machine heading: `module` `Name`, side any:");
        cur = nullptr;
        continue;
      }
      MachineSrc m;
      m.module = toks[0].text;
      m.name = toks[1].text;
      m.file = path;
      m.line = lineno;
      c.i = 3;
      if (!ParseSide(c, &m.side, &why)) {
        Error(path, lineno, why);
        cur = nullptr;
        continue;
      }
      if (c.IsPunct(",") && c.i + 1 < toks.size() && toks[c.i + 1].text == "init") {
        c.i += 2;
        m.has_init = true;
        if (!ParseList(c, &m.init, lineno, &why)) {
          Error(path, lineno, why);
          cur = nullptr;
          continue;
        }
      }
      if (!c.IsPunct(":") || c.i + 1 != toks.size()) {
        Error(path, lineno, "a machine heading ends with ':'");
        cur = nullptr;
        continue;
      }
      if (g_machine_index.count(m.Key())) {
        const MachineSrc& other = g_machines[g_machine_index[m.Key()]];
        Error(path, lineno,
              "machine " + m.module + " " + m.name + " already defined at " + other.file + ":" +
                  std::to_string(other.line));
        cur = nullptr;
        continue;
      }
      m.seq = seq[m.module]++;
      if (m.seq > 999) Error(path, lineno, "more than 1000 machines in module " + m.module);
      g_machine_index[m.Key()] = g_machines.size();
      g_machines.push_back(m);
      cur = &g_machines.back();
      continue;
    }
    if (cur == nullptr && !(cur_set != nullptr && toks.size() > 1 && toks[0].text == "-" &&
                            (toks[1].text == "on" || toks[1].text == "with"))) {
      Error(path, lineno, "line outside a machine");
      continue;
    }
    // Derivation lines: "= like `module` `Name`", "= code NEW for OLD",
    // "= arg NEW for OLD in `action`, ...".
    if (toks[0].kind == Tok::kPunct && toks[0].text == "=") {
      c.i = 1;
      if (c.IsWord("like")) {
        if (toks.size() != 4 || toks[2].kind != Tok::kIdent || toks[3].kind != Tok::kIdent) {
          Error(path, lineno, "expected '= like `module` `Name`'");
          continue;
        }
        if (!cur->states.empty() || !cur->like_name.empty()) {
          Error(path, lineno, "'= like' must come first in a machine");
          continue;
        }
        cur->like_module = toks[2].text;
        cur->like_name = toks[3].text;
        cur->like_line = lineno;
        continue;
      }
      if (cur->like_name.empty()) {
        Error(path, lineno, "substitutions need a '= like' line first");
        continue;
      }
      if (c.IsWord("drop")) {  // "= drop S51 to S53": later states move down
        auto state_no = [](const Token& t) {
          return t.kind == Tok::kIdent && t.text.size() > 1 && t.text[0] == 'S' &&
                         t.text.find_first_not_of("0123456789", 1) == std::string::npos
                     ? std::atoi(t.text.c_str() + 1)
                     : -1;
        };
        int a = toks.size() >= 3 ? state_no(toks[2]) : -1;
        int b = a;
        if (toks.size() == 5 && toks[3].text == "to") b = state_no(toks[4]);
        if (a < 1 || b < a || !(toks.size() == 3 || toks.size() == 5) || cur->drop_first >= 0) {
          Error(path, lineno, "expected one '= drop S<a>' or '= drop S<a> to S<b>' (not S0)");
          continue;
        }
        cur->drop_first = a;
        cur->drop_last = b;
        cur->drop_line = lineno;
        continue;
      }
      bool is_code = c.IsWord("code");
      bool is_arg = c.IsWord("arg");
      if ((!is_code && !is_arg) || toks.size() < 5 || !IsCode(toks[2]) || toks[3].text != "for" || !IsCode(toks[4])) {
        Error(path, lineno, "expected '= code NEW for OLD' or '= arg NEW for OLD in `action`, ...'");
        continue;
      }
      cur->subst_line = lineno;
      if (is_code) {
        if (toks.size() != 5) {
          Error(path, lineno, "trailing words after '= code NEW for OLD'");
          continue;
        }
        cur->code_subst.push_back({static_cast<int>(CodeOf(toks[2])), static_cast<int>(CodeOf(toks[4]))});
      } else {
        MachineSrc::ArgSubst s{CodeOf(toks[4]), CodeOf(toks[2]), {}};
        if (toks.size() < 7 || toks[5].text != "in") {
          Error(path, lineno, "an argument substitution names its actions after 'in'");
          continue;
        }
        for (size_t k = 6; k < toks.size(); ++k) {
          if (toks[k].kind == Tok::kIdent) s.actions.push_back(toks[k].text);
          else if (!(toks[k].kind == Tok::kPunct && toks[k].text == ",")) Error(path, lineno, "bad action list");
        }
        cur->arg_subst.push_back(s);
      }
      continue;
    }
    // State and transition lines begin with '-'.
    if (!(toks[0].kind == Tok::kPunct && toks[0].text == "-") || toks.size() < 2) {
      Error(path, lineno, "expected a state line '- S<n>' or a transition line '- on <code> -> ...'");
      continue;
    }
    // "- no CODES" in a derived machine: the base's rows on these codes go.
    if (cur != nullptr && toks[1].kind == Tok::kIdent && toks[1].text == "no") {
      if (cur->like_name.empty() || cur->states.empty()) {
        Error(path, lineno, "'no' removes rows of a state of a derived machine");
        continue;
      }
      c.i = 2;
      while (!c.AtEnd()) {
        long long off = 0;
        if (c.IsWord("press")) {
          off = 1208;
          ++c.i;
        }
        if (!IsCode(c.Peek())) {
          Error(path, lineno, "expected event codes after 'no'");
          break;
        }
        cur->states.back().removed.insert(static_cast<int>(CodeOf(c.Peek()) + off));
        ++c.i;
        if (c.IsPunct(",")) ++c.i;
      }
      continue;
    }
    // "- with SET [except CODES]; SET ...": the state has these sets' rows,
    // less the codes excepted and those it lists itself.
    if (toks[1].kind == Tok::kIdent && toks[1].text == "with") {
      if (cur != nullptr && cur->states.empty()) {
        Error(path, lineno, "'with' before the first state");
        continue;
      }
      c.i = 2;
      bool ok = true;
      while (ok && !c.AtEnd()) {
        SetUse use;
        use.line = lineno;
        if (c.Peek().kind != Tok::kIdent) {
          Error(path, lineno, "expected a set name after 'with'");
          ok = false;
          break;
        }
        use.name = c.Peek().text;
        ++c.i;
        if (c.IsPunct("(")) {  // the set's parameters
          ++c.i;
          while (c.Peek().kind == Tok::kNumber) {
            use.values.push_back(c.Peek().number);
            ++c.i;
            if (c.IsPunct(",")) ++c.i;
          }
          if (!c.IsPunct(")")) {
            Error(path, lineno, "expected numbers and ')' after the set's name");
            ok = false;
            break;
          }
          ++c.i;
        }
        if (c.IsWord("then")) {  // actions after every row; ends the line
          ++c.i;
          if (!ParseList(c, &use.then, lineno, &why)) {
            Error(path, lineno, why);
            ok = false;
            break;
          }
        }
        if (c.IsWord("except")) {
          ++c.i;
          while (IsCode(c.Peek()) || c.IsWord("press")) {
            long long off = 0;
            if (c.IsWord("press")) {
              off = 1208;
              ++c.i;
            }
            if (!IsCode(c.Peek())) break;
            use.except.insert(static_cast<int>(CodeOf(c.Peek()) + off));
            ++c.i;
            if (c.IsPunct(",")) ++c.i;
          }
        }
        if (cur != nullptr) {
          cur->states.back().sets.push_back(use);
        } else if (auto from = g_sets.find(use.name); from == g_sets.end() || &from->second == cur_set) {
          Error(path, lineno, "a set takes the rows of a set defined before it: " + use.name);
        } else {  // a set made from another one: its rows, less the excepted
          for (const Transition& t : from->second.transitions)
            if (!use.except.count(t.code)) cur_set->transitions.push_back(t);
        }
        if (c.IsPunct(";")) ++c.i;
        else if (!c.AtEnd()) {
          Error(path, lineno, "expected ';' between sets");
          ok = false;
        }
      }
      continue;
    }
    c.i = 1;
    const Token& head = toks[1];
    if (head.kind == Tok::kIdent && head.text.size() > 1 && head.text[0] == 'S' &&
        head.text.find_first_not_of("0123456789", 1) == std::string::npos) {
      int n = std::atoi(head.text.c_str() + 1);
      State s;
      s.line = lineno;
      c.i = 2;
      bool ok = true;
      while (!c.AtEnd()) {
        if (!c.IsPunct(",")) {
          Error(path, lineno, "expected ', entry' or ', exit' after the state number");
          ok = false;
          break;
        }
        ++c.i;
        List* list = nullptr;
        if (c.IsWord("entry")) {
          list = &s.entry;
          s.has_entry = true;
        } else if (c.IsWord("exit")) {
          list = &s.exit;
          s.has_exit = true;
        } else {
          Error(path, lineno, "expected 'entry' or 'exit'");
          ok = false;
          break;
        }
        ++c.i;
        if (!ParseList(c, list, lineno, &why)) {
          Error(path, lineno, why);
          ok = false;
          break;
        }
      }
      if (!ok) continue;
      if (!cur->like_name.empty()) {
        // In a derived machine a state line overrides the lists it names and
        // the transitions under it; a new number appends a state.
        s.number = n;
        cur->states.push_back(s);
        continue;
      }
      if (n != static_cast<int>(cur->states.size())) {
        Error(path, lineno,
              "state S" + std::to_string(n) + " out of order: expected S" + std::to_string(cur->states.size()));
        continue;
      }
      cur->states.push_back(s);
      continue;
    }
    if (head.kind == Tok::kIdent && head.text == "on") {
      if (cur == nullptr) {
        // a row of the set being defined: parsed below into a scratch state
      } else if (cur->states.empty()) {
        Error(path, lineno, "a transition before the first state");
        continue;
      }
      c.i = 2;
      std::vector<int> codes;
      bool ok = true;
      for (;;) {
        long long offset = 0;  // "press n" is event 1208 + n
        if (c.IsWord("press")) {
          offset = 1208;
          ++c.i;
        }
        if (!IsCode(c.Peek())) {
          Error(path, lineno, "expected an event code or an event's name after 'on'");
          ok = false;
          break;
        }
        long long code = CodeOf(c.Peek()) + offset;
        if (code < 1 || code > 32767) {
          Error(path, lineno, "event code " + std::to_string(code) + " out of range 1-32767");
          ok = false;
          break;
        }
        codes.push_back(static_cast<int>(code));
        ++c.i;
        if (c.IsWord("to")) {  // a run of codes: "on 1208 to 1257"
          ++c.i;
          if (!IsCode(c.Peek()) || CodeOf(c.Peek()) + offset <= code || CodeOf(c.Peek()) + offset > 32767) {
            Error(path, lineno, "expected a higher event code up to 32767 after 'to'");
            ok = false;
            break;
          }
          for (long long k = code + 1; k <= CodeOf(c.Peek()) + offset; ++k) codes.push_back(static_cast<int>(k));
          ++c.i;
        } else if (c.IsPunct("(")) {  // the event's name: it must be the code's name
          if (c.i + 2 >= toks.size() || toks[c.i + 1].kind != Tok::kIdent || toks[c.i + 2].text != ")") {
            Error(path, lineno, "expected '(EventName)' after the code");
            ok = false;
            break;
          }
          const char* known = ReverseLookupEvent(static_cast<int>(code));
          if (known == nullptr || toks[c.i + 1].text != known) {
            Error(
                path, lineno,
                "event " + std::to_string(code) + " is " + (known ? known : "unnamed") + ", not " + toks[c.i + 1].text);
            ok = false;
            break;
          }
          c.i += 3;
        }
        if (c.IsPunct(",") || c.IsWord("and")) {
          ++c.i;
          continue;
        }
        break;
      }
      if (!ok) continue;
      int right = 0;
      if (c.IsWord("needs")) {
        ++c.i;
        right = c.Peek().kind == Tok::kIdent ? RightNumber(c.Peek().text) : 0;
        if (right == 0) {
          Error(path, lineno, "'needs' names a right: Master, Station, Zone, Patient, Staff, Clock or Redetect");
          continue;
        }
        ++c.i;
      }
      if (c.Peek().kind != Tok::kArrow) {
        Error(path, lineno, "expected '->' after the event code");
        continue;
      }
      ++c.i;
      List list;
      if (!c.AtEnd() && !ParseList(c, &list, lineno, &why)) {
        Error(path, lineno, why);
        continue;
      }
      if (!c.AtEnd()) {
        Error(path, lineno, "unexpected text after the action list");
        continue;
      }
      // Ranges left in the list spread over the run of codes, one value each.
      bool spread_ok = true;
      for (const Action& a : list)
        for (const Arg& g : a.args)
          if (g.range && g.last - g.number + 1 != static_cast<long long>(codes.size())) {
            Error(path, lineno, "a range of " + a.name + " needs 'in turn' or as many codes as values");
            spread_ok = false;
          }
      if (!spread_ok) continue;
      std::vector<Transition>& into = cur != nullptr ? cur->states.back().transitions : cur_set->transitions;
      for (size_t k = 0; k < codes.size(); ++k) {
        Transition t;
        t.code = codes[k];
        t.list = list;
        for (Action& a : t.list)
          for (Arg& g : a.args)
            if (g.range) {
              g.number += static_cast<long long>(k);
              g.range = false;
            }
        t.line = lineno;
        t.right = right;
        into.push_back(t);
      }
      continue;
    }
    Error(path, lineno, "expected 'S<n>' or 'on' after '-'");
  }
}

// ---------------------------------------------------------------- derivation
void Resolve(MachineSrc& m);

void ResolveDerived(MachineSrc& m) {
  auto it = g_machine_index.find(m.like_module + " " + m.like_name);
  if (it == g_machine_index.end()) {
    Error(m.file, m.like_line, "'= like' names unknown machine " + m.like_module + " " + m.like_name);
    return;
  }
  MachineSrc& base = g_machines[it->second];
  if (base.resolving) {
    Error(m.file, m.like_line, "'= like' loops back to " + m.Key());
    return;
  }
  Resolve(base);
  m.uses_sets = m.uses_sets || base.uses_sets;
  std::vector<State> overrides = m.states;
  m.states = base.states;
  if (m.drop_first >= 0) {
    // States a..b go; every state argument above b moves down, one into the
    // dropped run becomes -1 and fails the target check unless replaced.
    const int a = m.drop_first, b = m.drop_last, n = b - a + 1;
    if (b >= static_cast<int>(m.states.size())) {
      Error(m.file, m.drop_line, "'= drop' names states the base lacks");
    } else {
      m.states.erase(m.states.begin() + a, m.states.begin() + b + 1);
      auto move = [&](List& list) {
        for (Action& act : list) {
          auto reg = Registry().find(act.name);
          if (reg == Registry().end()) continue;
          for (size_t i = 0; i < act.args.size() && i < reg->second.kinds.size(); ++i) {
            Arg& g = act.args[i];
            if (reg->second.kinds[i] != 'S' || g.kind != Arg::kNumber || g.number < a) continue;
            g.number = g.number > b ? g.number - n : -1;
          }
        }
      };
      move(m.init);
      for (State& st : m.states) {
        move(st.entry);
        move(st.exit);
        for (Transition& t : st.transitions) move(t.list);
      }
    }
  }
  if (!m.has_init) {
    m.has_init = base.has_init;
    m.init = base.init;
  }
  for (State& o : overrides) {
    int n = o.number;
    if (n > static_cast<int>(m.states.size())) {
      Error(m.file, m.like_line, "state S" + std::to_string(n) + " skips a number");
      continue;
    }
    if (n == static_cast<int>(m.states.size())) m.states.push_back(State{});
    State& s = m.states[n];
    for (int code : o.removed) {
      auto gone = std::remove_if(s.transitions.begin(), s.transitions.end(),
                                 [code](const Transition& t) { return t.code == code; });
      if (gone == s.transitions.end())
        Error(m.file, o.line, "'no' finds no row on " + std::to_string(code) + " in S" + std::to_string(n));
      s.transitions.erase(gone, s.transitions.end());
    }
    if (o.has_entry) {
      s.entry = o.entry;
      s.has_entry = true;
    }
    if (o.has_exit) {
      s.exit = o.exit;
      s.has_exit = true;
    }
    for (Transition& t : o.transitions) {
      bool replaced = false;
      for (Transition& bt : s.transitions) {
        if (bt.code == t.code) {
          bt = t;
          replaced = true;
          break;
        }
      }
      if (!replaced) s.transitions.push_back(t);
    }
  }
  for (auto& [to, from] : m.code_subst) {
    int hits = 0;
    for (State& s : m.states)
      for (Transition& t : s.transitions)
        if (t.code == from) {
          t.code = to;
          ++hits;
        }
    if (hits == 0) Error(m.file, m.subst_line, "'= code' finds no transition on " + std::to_string(from));
  }
  for (auto& sub : m.arg_subst) {
    int hits = 0;
    auto fix = [&](List& list) {
      for (Action& a : list) {
        bool named = false;
        for (auto& n : sub.actions) named = named || n == a.name;
        if (!named) continue;
        long long a1 = a.args.empty() ? 0 : (a.args[0].kind == Arg::kNumber ? a.args[0].number : -1);
        if (a.args.empty() && sub.from == 0) {
          a.args.push_back(Arg{Arg::kNumber, sub.to, {}});
          ++hits;
        } else if (!a.args.empty() && a.args[0].kind == Arg::kNumber && a1 == sub.from) {
          a.args[0].number = sub.to;
          ++hits;
        }
      }
    };
    fix(m.init);
    for (State& s : m.states) {
      fix(s.entry);
      fix(s.exit);
      for (Transition& t : s.transitions) fix(t.list);
    }
    if (hits == 0) Error(m.file, m.subst_line, "'= arg' finds no argument " + std::to_string(sub.from));
  }
}

// Adds the rows of the sets each state uses; a state's own row for an event
// replaces the set's, and an excepted code must be one the set has.
void ApplySets(MachineSrc& m) {
  for (State& s : m.states) {
    if (!s.sets.empty()) m.uses_sets = true;
    std::set<int> own;
    for (const Transition& t : s.transitions) own.insert(t.code);
    std::set<int> added;
    for (const SetUse& use : s.sets) {
      auto it = g_sets.find(use.name);
      if (it == g_sets.end()) {
        Error(m.file, use.line, "unknown set " + use.name);
        continue;
      }
      std::set<int> in_set;
      for (const Transition& t : it->second.transitions) in_set.insert(t.code);
      for (int code : use.except)
        if (!in_set.count(code)) Error(m.file, use.line, "set " + use.name + " has no row on " + std::to_string(code));
      if (use.values.size() != it->second.params.size()) {
        Error(m.file, use.line, "set " + use.name + " takes " + std::to_string(it->second.params.size()) + " numbers");
        continue;
      }
      for (const Transition& t : it->second.transitions) {
        if (use.except.count(t.code) || own.count(t.code)) continue;
        if (!added.insert(t.code).second) {
          Error(m.file, use.line, "event " + std::to_string(t.code) + " comes from two sets");
          continue;
        }
        Transition row = t;
        for (Action& a : row.list)
          for (Arg& g : a.args)
            for (size_t p = 0; p < it->second.params.size(); ++p)
              if (g.kind == Arg::kName && g.text == it->second.params[p]) {
                g.kind = Arg::kNumber;
                g.number = use.values[p];
              }
        // "then" follows the row's own work; a last action the row already
        // ends with (its redraw) closes the row once.
        auto same = [](const Action& x, const Action& y) {
          if (x.name != y.name || x.args.size() != y.args.size()) return false;
          for (size_t k = 0; k < x.args.size(); ++k)
            if (x.args[k].kind != y.args[k].kind || x.args[k].number != y.args[k].number ||
                x.args[k].text != y.args[k].text)
              return false;
          return true;
        };
        if (!use.then.empty() && !row.list.empty() && same(row.list.back(), use.then.back()))
          row.list.insert(row.list.end() - 1, use.then.begin(), use.then.end() - 1);
        else row.list.insert(row.list.end(), use.then.begin(), use.then.end());
        s.transitions.push_back(row);
      }
    }
    s.sets.clear();
  }
}

void Resolve(MachineSrc& m) {
  if (m.resolved) return;
  m.resolving = true;
  if (!m.like_name.empty()) ResolveDerived(m);
  m.resolving = false;
  m.resolved = true;
}

// ---------------------------------------------------------------- checks
std::set<std::string> g_counters;  // none declared by the notation yet

void CheckList(const MachineSrc& m, const List& list, const char* what, int line) {
  if (list.size() > 127) Error(m.file, line, std::string(what) + " list longer than 127 rows");
  for (const Action& a : list) {
    auto it = Registry().find(a.name);
    if (it == Registry().end()) {
      Error(m.file, a.line, "unknown action " + a.name);
      continue;
    }
    const std::string& kinds = it->second.kinds;
    if (a.args.size() > 3) {
      Error(m.file, a.line, a.name + " takes at most three arguments");
      continue;
    }
    for (size_t k = 0; k < a.args.size(); ++k) {
      const Arg& arg = a.args[k];
      char kind = k < kinds.size() ? kinds[k] : '-';
      std::string where = a.name + " argument " + std::to_string(k + 1);
      if (arg.event_name && kind != 'E') {
        Error(m.file, a.line, where + " is not an event code: " + arg.text + " names one");
        continue;
      }
      switch (kind) {
        case '-':
          if (!(arg.kind == Arg::kNumber && arg.number == 0)) Error(m.file, a.line, where + " is not taken");
          break;
        case 'N':
          if (arg.kind != Arg::kNumber) Error(m.file, a.line, where + " must be a number");
          else if (arg.number < -2147483648LL || arg.number > 2147483647LL)
            Error(m.file, a.line, where + " out of the 32-bit range");
          break;
        case 'S':
          if (arg.kind != Arg::kNumber) Error(m.file, a.line, where + " must be a state number");
          else if (arg.number < 0 || arg.number >= static_cast<long long>(m.states.size()))
            Error(m.file, a.line,
                  where + ": no state S" + std::to_string(arg.number) + " in " + m.module + " " + m.name);
          break;
        case 'E':
          if (arg.kind != Arg::kNumber) Error(m.file, a.line, where + " must be an event code");
          else if (arg.number < 1 || arg.number > 32767)
            Error(m.file, a.line, where + ": event code " + std::to_string(arg.number) + " out of range 1-32767");
          break;
        case 'T':
          if (arg.kind != Arg::kText) Error(m.file, a.line, where + " must be a text in double quotes");
          break;
        case 'P':  // a provider's argument: a small number, or a text (which reads back as an address above it)
          if (arg.kind == Arg::kNumber) {
            if (arg.number < 0 || arg.number > 65535)
              Error(m.file, a.line, where + " must be a number 0-65535 or a text");
          } else if (arg.kind != Arg::kText) {
            Error(m.file, a.line, where + " must be a number or a text");
          }
          break;
        case 't':
        case 'c':
        case 'i':
        case 'u': {
          auto p = arg.kind == Arg::kName ? Providers().find(arg.text) : Providers().end();
          if (p == Providers().end())
            Error(m.file, a.line, where + " must name a registered " + ProviderKindName(kind) + " provider");
          else if (p->second != kind)
            Error(m.file, a.line,
                  where + ": " + arg.text + " is a " + ProviderKindName(p->second) + " provider, not a " +
                      ProviderKindName(kind) + " provider");
          break;
        }
        case 'C':
          if (arg.kind != Arg::kName || !g_counters.count(arg.text))
            Error(m.file, a.line, where + " must name a declared counter");
          break;
        default:
          Error(m.file, a.line, where + ": bad kind in the registry");
      }
    }
    // A state action with no argument goes to state 0: it must exist.
    if (!kinds.empty() && kinds[0] == 'S' && a.args.empty() && m.states.empty())
      Error(m.file, a.line, a.name + ": the machine has no state S0");
  }
}

void CheckMachine(const MachineSrc& m) {
  if (m.states.empty()) Error(m.file, m.line, "machine " + m.Key() + " has no states");
  // Other machines may repeat an event on purpose (the first row whose
  // guards pass runs); the screens, built from sets, may not.
  for (size_t n = 0; m.uses_sets && n < m.states.size(); ++n) {
    std::set<int> seen;
    for (const Transition& t : m.states[n].transitions)
      if (!seen.insert(t.code).second)
        Error(m.file, t.line, "event " + std::to_string(t.code) + " twice in S" + std::to_string(n) + " of " + m.Key());
  }
  if (m.states.size() > 255) Error(m.file, m.line, "more than 255 states");
  if (m.init.size() > 255) Error(m.file, m.line, "init list longer than 255 rows");
  CheckList(m, m.init, "init", m.line);
  for (const State& s : m.states) {
    int line = s.line > 0 ? s.line : m.line;  // derived states keep their own lines
    CheckList(m, s.entry, "entry", line);
    CheckList(m, s.exit, "exit", line);
    if (s.transitions.size() > 127) Error(m.file, line, "more than 127 transitions in one state");
    for (const Transition& t : s.transitions) CheckList(m, t.list, "action", t.line);
  }
}

// ---------------------------------------------------------------- catalogue
std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  for (char c : s) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == sep && depth == 0) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

std::string StripParens(const std::string& s) {
  std::string out;
  int depth = 0;
  for (char c : s) {
    if (c == '(') ++depth;
    else if (c == ')') --depth;
    else if (depth == 0) out += c;
  }
  return out;
}

bool SplitNumbered(const std::string& name, std::string* stem, int* n) {
  size_t k = name.size();
  while (k > 0 && std::isdigit(static_cast<unsigned char>(name[k - 1]))) --k;
  if (k == name.size()) return false;
  *stem = name.substr(0, k);
  *n = std::atoi(name.c_str() + k);
  return true;
}

std::map<std::string, std::vector<std::string>> g_groups;

// "`module` `A`, `B` to `C`; the four ... machines; `m2` `D`"
bool ExpandList(const std::string& cell, std::vector<std::string>* out, std::string* why) {
  std::string body = Trim(cell);
  if (body.rfind("none", 0) == 0) return true;
  for (std::string seg : Split(body, ';')) {
    seg = Trim(StripParens(seg));
    if (seg.empty()) continue;
    if (g_groups.count(seg)) {
      for (auto& k : g_groups[seg]) out->push_back(k);
      continue;
    }
    std::vector<Token> toks;
    if (!Tokenize(seg, &toks, why)) return false;
    if (toks.empty() || toks[0].kind != Tok::kIdent) {
      *why = "expected `module` then machine names in '" + seg + "'";
      return false;
    }
    std::string module = toks[0].text;
    std::string prev;
    bool range = false;
    size_t names = 0;
    for (size_t k = 1; k < toks.size(); ++k) {
      const Token& t = toks[k];
      if (t.kind == Tok::kPunct && t.text == ",") continue;
      if (t.kind == Tok::kIdent && t.text == "to") {
        range = true;
        continue;
      }
      if (t.kind != Tok::kIdent) {
        *why = "unexpected '" + t.text + "' in '" + seg + "'";
        return false;
      }
      if (range) {
        std::string s1, s2;
        int a = 0, b = 0;
        if (!SplitNumbered(prev, &s1, &a) || !SplitNumbered(t.text, &s2, &b) || s1 != s2 || b < a) {
          *why = "bad range " + prev + " to " + t.text;
          return false;
        }
        for (int n = a + 1; n <= b; ++n) out->push_back(module + " " + s1 + std::to_string(n));
        range = false;
      } else {
        out->push_back(module + " " + t.text);
      }
      prev = t.text;
      ++names;
    }
    if (names == 0) {
      *why = "module " + module + " names no machine";
      return false;
    }
  }
  return true;
}

// Lines: "group <words> = <list>" and table rows "| type | `Name` | count | list |".
void ParseCatalogue(const std::string& path, const std::string& text) {
  std::istringstream in(text);
  std::string raw;
  int lineno = 0;
  while (std::getline(in, raw)) {
    ++lineno;
    std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    std::string why;
    if (line.rfind("group ", 0) == 0) {
      size_t eq = line.find('=');
      if (eq == std::string::npos) {
        Error(path, lineno, "expected 'group <name> = <machines>'");
        continue;
      }
      std::string name = Trim(line.substr(6, eq - 6));
      std::vector<std::string> list;
      if (!ExpandList(line.substr(eq + 1), &list, &why)) {
        Error(path, lineno, why);
        continue;
      }
      g_groups[name] = list;
      continue;
    }
    if (line[0] != '|') {
      Error(path, lineno, "expected a catalogue row '| type | `Name` | count | machines |'");
      continue;
    }
    std::vector<std::string> cells;
    {
      std::string cur;
      int depth = 0;
      for (size_t k = 1; k < line.size(); ++k) {
        char ch = line[k];
        if (ch == '(') ++depth;
        if (ch == ')') --depth;
        if (ch == '|' && depth == 0) {
          cells.push_back(Trim(cur));
          cur.clear();
        } else {
          cur += ch;
        }
      }
    }
    if (cells.size() != 4) {
      Error(path, lineno, "a catalogue row has four cells");
      continue;
    }
    if (cells[0].find_first_not_of("0123456789") != std::string::npos || cells[0].empty()) {
      if (cells[0] == "type" || cells[0].find("---") != std::string::npos) continue;  // table head
      Error(path, lineno, "device type must be a number");
      continue;
    }
    DeviceSrc d;
    d.file = path;
    d.line = lineno;
    d.type = std::atoi(cells[0].c_str());
    if (d.type > 32767) Error(path, lineno, "device type out of range");
    std::string name = cells[1];
    if (name.size() > 2 && name.front() == '`' && name.back() == '`') name = name.substr(1, name.size() - 2);
    d.name = name;
    d.count = std::atoi(cells[2].c_str());
    if (!ExpandList(cells[3], &d.machines, &why)) {
      Error(path, lineno, why);
      continue;
    }
    if (static_cast<int>(d.machines.size()) != d.count)
      Error(path, lineno,
            "device " + d.name + " lists " + std::to_string(d.machines.size()) + " machines, count says " +
                std::to_string(d.count));
    for (auto& other : g_devices) {
      if (other.name == d.name) Error(path, lineno, "device name " + d.name + " used twice");
      if (other.type == d.type) Error(path, lineno, "device type " + std::to_string(d.type) + " used twice");
    }
    g_devices.push_back(d);
  }
}

// ---------------------------------------------------------------- output
std::string CString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string ArgExpr(const Arg& a) {
  if (a.kind == Arg::kNumber) return std::to_string(a.number);
  if (a.kind == Arg::kText) return "reinterpret_cast<intptr_t>(" + CString(a.text) + ")";
  if (a.kind == Arg::kName && Providers().count(a.text)) return "reinterpret_cast<intptr_t>(&" + a.text + ")";
  return "0";
}

struct Writer {
  std::ostringstream out;
  int serial = 0;
  std::map<std::string, std::string> lists;

  // Emits a FuncEntry array and returns its name ("nullptr" for none).
  std::string EmitList(const List& list) {
    if (list.empty()) return "nullptr";
    std::ostringstream rows;
    for (const Action& a : list) {
      rows << "{&" << a.name;
      for (size_t k = 0; k < 3; ++k) rows << ", " << (k < a.args.size() ? ArgExpr(a.args[k]) : "0");
      rows << "},";
    }
    // Identical lists are shared: the tables hold many "rtsetstate (n)".
    auto it = lists.find(rows.str());
    if (it != lists.end()) return it->second;
    std::string name = "L" + std::to_string(serial++);
    out << "const FuncEntry " << name << "[] = {" << rows.str() << "};\n";
    lists[rows.str()] = name;
    return name;
  }
};

std::string ReadFile(const std::string& path, bool* ok) {
  std::ifstream f(path);
  if (!f) {
    *ok = false;
    return "";
  }
  std::ostringstream ss;
  ss << f.rdbuf();
  *ok = true;
  return ss.str();
}

bool WriteIfChanged(const std::string& path, const std::string& text) {
  bool ok = false;
  if (ReadFile(path, &ok) == text && ok) return true;
  std::ofstream f(path, std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_cc, out_h, prefix, extra;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--out-cc" && i + 1 < argc) out_cc = argv[++i];
    else if (a == "--out-h" && i + 1 < argc) out_h = argv[++i];
    else if (a == "--prefix" && i + 1 < argc) prefix = argv[++i];
    else if (a == "--actions" && i + 1 < argc) extra = argv[++i];
    else inputs.push_back(a);
  }
  if (out_cc.empty() || out_h.empty() || inputs.empty()) {
    std::fprintf(stderr, "usage: smgen --out-cc F --out-h F [--prefix P] [--actions F] sources...\n");
    return 2;
  }
  std::vector<std::string> extra_names;
  if (!extra.empty()) {
    bool ok = false;
    std::istringstream in(ReadFile(extra, &ok));
    if (!ok) {
      std::fprintf(stderr, "%s: cannot read\n", extra.c_str());
      return 1;
    }
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
      ++lineno;
      std::istringstream ls(line);
      std::string name, kinds;
      if (!(ls >> name) || name[0] == '#') continue;
      ls >> kinds;
      if (kinds == "-") kinds.clear();
      if (Registry().count(name)) Error(extra, lineno, "action " + name + " already registered");
      Registry()[name] = ActionKind{kinds, true};
      extra_names.push_back(name);
    }
  }
  for (const std::string& path : inputs) {
    bool ok = false;
    std::string text = ReadFile(path, &ok);
    if (!ok) {
      Error(path, 0, "cannot read");
      continue;
    }
    if (path.size() > 4 && path.substr(path.size() - 4) == ".dev") ParseCatalogue(path, text);
    else ParseMachineFile(path, text);
  }
  for (MachineSrc& m : g_machines) ApplySets(m);
  for (MachineSrc& m : g_machines) Resolve(m);
  for (const MachineSrc& m : g_machines) CheckMachine(m);
  // Every catalogue entry names a machine; every machine is used.
  std::set<std::string> used;
  for (const DeviceSrc& d : g_devices) {
    for (const std::string& key : d.machines) {
      if (!g_machine_index.count(key)) Error(d.file, d.line, "device " + d.name + " names unknown machine " + key);
      used.insert(key);
    }
  }
  if (!g_devices.empty()) {
    for (const MachineSrc& m : g_machines)
      if (!used.count(m.Key())) Error(m.file, m.line, "machine " + m.Key() + " is in no device");
  }
  if (g_errors) {
    std::fprintf(stderr, "smgen: %d error(s)\n", g_errors);
    return 1;
  }

  // ---- header
  std::ostringstream h;
  h << "// Generated by machines/gen/smgen from machines/sm: do not edit.\n#pragma once\n\n"
    << "#include \"state/sm_tables.h\"\n\n";
  for (const std::string& n : extra_names) h << "void " << n << "(Device*, Machine*, intptr_t, intptr_t, intptr_t);\n";
  for (const MachineSrc& m : g_machines) h << "extern const MachineDef " << m.Symbol() << ";\n";
  for (const DeviceSrc& d : g_devices) h << "extern const DeviceDef " << prefix << "Dev" << d.name << ";\n";
  h << "extern const DeviceDef* const " << prefix << "devicelist[];\n";
  h << "extern const MachineDef* const " << prefix << "machinelist[];\n";
  h << "inline constexpr int " << prefix << "kMachineCount = " << g_machines.size() << ";\n";
  h << "inline constexpr int " << prefix << "kDeviceDefCount = " << g_devices.size() << ";\n";

  // ---- tables
  Writer w;
  std::string header_name = out_h.substr(out_h.find_last_of('/') + 1);
  w.out << "// Generated by machines/gen/smgen from machines/sm: do not edit.\n"
        << "#include \"state/actions.h\"\n#include \"" << header_name << "\"\n\nnamespace {\n";
  std::vector<std::string> machine_bodies;
  for (const MachineSrc& m : g_machines) {
    std::string init = w.EmitList(m.init);
    std::ostringstream states;
    states << "{";
    for (const State& s : m.states) {
      std::string en = w.EmitList(s.entry), ex = w.EmitList(s.exit);
      std::string tr = "nullptr";
      if (!s.transitions.empty()) {
        std::vector<std::string> lists;
        for (const Transition& t : s.transitions) lists.push_back(w.EmitList(t.list));
        tr = "T" + std::to_string(w.serial++);
        w.out << "const TransitionDef " << tr << "[] = {";
        for (size_t k = 0; k < s.transitions.size(); ++k)
          w.out << "{" << s.transitions[k].code << ", 0, " << s.transitions[k].list.size() << ", " << lists[k]
                << (s.transitions[k].right ? ", " + std::to_string(s.transitions[k].right) : std::string()) << "},";
        w.out << "};\n";
      }
      states << "{" << en << ", " << ex << ", " << tr << ", " << s.entry.size() << ", " << s.exit.size() << ", "
             << s.transitions.size() << "},";
    }
    states << "}";
    std::string sname = "St" + std::to_string(w.serial++);
    w.out << "const StateDef " << sname << "[] = " << states.str() << ";\n";
    std::ostringstream def;
    def << "const MachineDef " << m.Symbol() << " = {" << init << ", " << sname << ", " << m.init.size() << ", "
        << m.side << ", " << m.states.size() << ", " << CString(m.Symbol()) << "};\n";
    machine_bodies.push_back(def.str());
  }
  for (const DeviceSrc& d : g_devices) {
    if (d.machines.empty()) continue;
    w.out << "const MachineDef* const M_" << d.name << "[] = {";
    for (const std::string& key : d.machines) w.out << "&" << g_machines[g_machine_index[key]].Symbol() << ", ";
    w.out << "nullptr};\n";
  }
  w.out << "}  // namespace\n\n";
  for (const std::string& b : machine_bodies) w.out << b;
  for (const DeviceSrc& d : g_devices) {
    w.out << "const DeviceDef " << prefix << "Dev" << d.name << " = {" << CString(d.name) << ", "
          << (d.machines.empty() ? "nullptr" : "M_" + d.name) << ", nullptr, nullptr, " << d.type << "};\n";
  }
  w.out << "const DeviceDef* const " << prefix << "devicelist[] = {";
  for (const DeviceSrc& d : g_devices) w.out << "&" << prefix << "Dev" << d.name << ", ";
  w.out << "nullptr};\n";
  w.out << "const MachineDef* const " << prefix << "machinelist[] = {";
  for (const MachineSrc& m : g_machines) w.out << "&" << m.Symbol() << ", ";
  w.out << "nullptr};\n";

  if (!WriteIfChanged(out_h, h.str()) || !WriteIfChanged(out_cc, w.out.str())) {
    std::fprintf(stderr, "smgen: cannot write the output\n");
    return 1;
  }
  return 0;
}
