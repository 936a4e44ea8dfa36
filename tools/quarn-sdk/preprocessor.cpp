// Line-based preprocessing of device sources.
#include "preprocessor.hpp"

#include <cctype>
#include <charconv>
#include <optional>
#include <set>

#include <fmt/core.h>

namespace quarn_sdk {
namespace {

// Characters are cast to unsigned char because the ctype functions accept only values in unsigned
// char range or EOF.
bool is_identifier_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool is_identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

bool is_identifier(std::string_view text) {
  if (text.empty() || !is_identifier_start(text.front())) return false;
  for (char c : text) {
    if (!is_identifier_char(c)) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) text.remove_suffix(1);
  return text;
}

// Removes a "//" comment.
std::string_view strip_comment(std::string_view line) {
  // Everything from the first "//" on is dropped.
  std::size_t const at = line.find("//");
  return at == std::string_view::npos ? line : line.substr(0, at);
}

// Expanded lines are capped, so that macros that double their text at every level fail instead
// of exhausting memory.
constexpr std::size_t max_expanded_line = 1 << 20;

// Appends `text` to `out` with every identifier that names a macro replaced by its expansion; a
// macro is not expanded inside its own expansion. False once `out` exceeds the cap.
bool expand(std::string_view text, const Defines& defines, std::set<std::string, std::less<>>& active,
            std::string& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Checked before every token, so a runaway expansion stops soon after the 1 MiB cap is passed.
    if (out.size() > max_expanded_line) return false;
    // Numbers such as 0x1F are copied whole, so their digits are never taken for identifiers.
    if (std::isdigit(static_cast<unsigned char>(text[i])) != 0) {
      // Letters and dots are taken along with the digits. So 0x1F, 1.5 and 10u are copied as they
      // are, and a macro named x or u is not expanded inside them.
      std::size_t j = i;
      while (j < text.size() && (is_identifier_char(text[j]) || text[j] == '.')) ++j;
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    if (!is_identifier_start(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_identifier_char(text[j])) ++j;
    std::string_view const name = text.substr(i, j - i);
    auto const found = defines.find(name);
    // Names that are not macros are copied literally, and so are macros already being expanded
    // further up. With A defined as B and B as A, expanding A gives B, then A, which stays "A".
    if (found == defines.end() || active.contains(name)) {
      out.append(name);
    } else {
      // The name is active only during its own expansion and is erased after it, so a later
      // sibling use of the same name expands again.
      active.insert(std::string(name));
      bool const fits = expand(found->second, defines, active, out);
      active.erase(active.find(name));
      if (!fits) return false;
    }
    i = j;
  }
  // A final check catches text appended after the last test inside the loop.
  return out.size() <= max_expanded_line;
}

// Joins the tokens on either side of every "##".
std::string paste(std::string text) {
  // Whitespace on both sides of "##" is removed with it, so "a ## b" becomes "ab". The search
  // resumes at the join, so "a ## b ## c" becomes "abc".
  for (std::size_t at = text.find("##"); at != std::string::npos; at = text.find("##", at)) {
    std::size_t left = at;
    while (left > 0 && std::isspace(static_cast<unsigned char>(text[left - 1])) != 0) --left;
    std::size_t right = at + 2;
    while (right < text.size() && std::isspace(static_cast<unsigned char>(text[right])) != 0) ++right;
    text.erase(left, right - left);
    at = left;
  }
  return text;
}

// Each line gets a fresh active set. Pasting runs only after expansion, so a "##" supplied by a
// macro body is joined too.
std::expected<std::string, std::string> expand_line(std::string_view text, const Defines& defines) {
  std::set<std::string, std::less<>> active;
  std::string out;
  if (!expand(text, defines, active, out)) return std::unexpected(std::string("macro expansion exceeds 1 MiB"));
  return paste(std::move(out));
}

// Integer expressions of #if and #elif, evaluated in 64 bits with wrapping arithmetic. After
// expansion, identifiers that remain count as 0.
class Expression {
 public:
  // Holds a view of the text, which must outlive the Expression; pos_ only moves forward.
  explicit Expression(std::string_view text) : text_(text) {}

  // Parsing starts at conditional, the lowest precedence, and each level calls the next higher one
  // down to primary, in C's operator order. The whole text must be consumed, so "1 2" fails at
  // "2".
  std::expected<std::int64_t, std::string> evaluate() {
    auto value = conditional();
    if (!value) return value;
    skip_space();
    if (pos_ != text_.size()) return fail(fmt::format("unexpected '{}' in expression", text_.substr(pos_)));
    return value;
  }

 private:
  using Value = std::expected<std::int64_t, std::string>;

  static Value fail(std::string message) { return std::unexpected(std::move(message)); }

  void skip_space() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_])) != 0) ++pos_;
  }

  // Skips space before matching. On a mismatch it returns false without consuming the operator.
  bool take(std::string_view op) {
    skip_space();
    if (text_.substr(pos_, op.size()) != op) return false;
    // "<" must not take the first character of "<<" or "<=", and so on.
    std::string_view const rest = text_.substr(pos_ + op.size());
    // A one-character operator is refused when it begins a longer one. take("<") fails on "<<2"
    // and "<=2", take("&") on "&&", and take("!") on "!=".
    if (op.size() == 1 && !rest.empty()) {
      char const next = rest.front();
      if ((op == "<" || op == ">") && (next == op.front() || next == '=')) return false;
      if ((op == "&" || op == "|") && next == op.front()) return false;
      if ((op == "!" || op == "=") && next == '=') return false;
    }
    pos_ += op.size();
    return true;
  }

  // Converts modulo 2^64, so results past INT64_MAX come out negative instead of overflowing.
  static std::int64_t wrap(std::uint64_t value) { return static_cast<std::int64_t>(value); }

  // Right-associative through recursion. Both branches are evaluated before one is chosen, so a
  // division by zero in either branch fails the whole condition.
  Value conditional() {
    auto condition = logical_or();
    if (!condition) return condition;
    if (!take("?")) return condition;
    auto yes = conditional();
    if (!yes) return yes;
    if (!take(":")) return fail("missing ':' in expression");
    auto no = conditional();
    if (!no) return no;
    return *condition != 0 ? *yes : *no;
  }

  Value logical_or() {
    auto left = logical_and();
    // The right operand is always evaluated, so "1 || 1/0" is an error. The result is 0 or 1.
    while (left && take("||")) {
      auto right = logical_and();
      if (!right) return right;
      left = (*left != 0 || *right != 0) ? 1 : 0;
    }
    return left;
  }

  Value logical_and() {
    auto left = bit_or();
    while (left && take("&&")) {
      auto right = bit_or();
      if (!right) return right;
      left = (*left != 0 && *right != 0) ? 1 : 0;
    }
    return left;
  }

  Value bit_or() {
    auto left = bit_xor();
    while (left && take("|")) {
      auto right = bit_xor();
      if (!right) return right;
      left = *left | *right;
    }
    return left;
  }

  Value bit_xor() {
    auto left = bit_and();
    while (left && take("^")) {
      auto right = bit_and();
      if (!right) return right;
      left = *left ^ *right;
    }
    return left;
  }

  Value bit_and() {
    auto left = equality();
    while (left && take("&")) {
      auto right = equality();
      if (!right) return right;
      left = *left & *right;
    }
    return left;
  }

  Value equality() {
    auto left = relational();
    while (left) {
      // The comparison's outcome is matched against which operator was taken. "==" gives 1 when
      // the operands match, and "!=" gives 1 when they differ.
      bool const equal = take("==");
      if (!equal && !take("!=")) break;
      auto right = relational();
      if (!right) return right;
      left = ((*left == *right) == equal) ? 1 : 0;
    }
    return left;
  }

  Value relational() {
    auto left = shift();
    while (left) {
      int op = 0;
      // The two-character operators are tried first; take also refuses "<" before "=".
      if (take("<="))
        op = 1;
      else if (take(">="))
        op = 2;
      else if (take("<"))
        op = 3;
      else if (take(">"))
        op = 4;
      else
        break;
      auto right = shift();
      if (!right) return right;
      bool const result = op == 1   ? *left <= *right
                          : op == 2 ? *left >= *right
                          : op == 3 ? *left < *right
                                    : *left > *right;
      left = result ? 1 : 0;
    }
    return left;
  }

  Value shift() {
    auto left = additive();
    while (left) {
      bool const is_left = take("<<");
      if (!is_left && !take(">>")) break;
      auto right = additive();
      if (!right) return right;
      // Counts outside 0 to 63 are errors. Left shifts run on the unsigned value, so bits shifted
      // out are dropped, and right shifts keep the sign.
      if (*right < 0 || *right > 63) return fail("shift count out of range in expression");
      left = is_left ? wrap(static_cast<std::uint64_t>(*left) << *right) : (*left >> *right);
    }
    return left;
  }

  Value additive() {
    auto left = multiplicative();
    while (left) {
      bool const plus = take("+");
      if (!plus && !take("-")) break;
      auto right = multiplicative();
      if (!right) return right;
      // Done in unsigned arithmetic and then wrapped back, so INT64_MAX + 1 gives INT64_MIN.
      auto const a = static_cast<std::uint64_t>(*left);
      auto const b = static_cast<std::uint64_t>(*right);
      left = wrap(plus ? a + b : a - b);
    }
    return left;
  }

  Value multiplicative() {
    auto left = unary();
    while (left) {
      char op = 0;
      if (take("*"))
        op = '*';
      else if (take("/"))
        op = '/';
      else if (take("%"))
        op = '%';
      else
        break;
      auto right = unary();
      if (!right) return right;
      if (op == '*') {
        left = wrap(static_cast<std::uint64_t>(*left) * static_cast<std::uint64_t>(*right));
        continue;
      }
      if (*right == 0) return fail("division by zero in expression");
      // A divisor of -1 is handled separately because INT64_MIN / -1 overflows. The quotient is
      // the wrapped negation, so INT64_MIN / -1 gives INT64_MIN, and the remainder is 0.
      if (*right == -1) {
        left = op == '/' ? wrap(0 - static_cast<std::uint64_t>(*left)) : 0;
        continue;
      }
      // Division truncates toward zero: -7 / 2 is -3 and -7 % 2 is -1.
      left = op == '/' ? *left / *right : *left % *right;
    }
    return left;
  }

  // Unary operators recurse, so "!!5" gives 1 and "- -1" gives 1.
  Value unary() {
    if (take("!")) {
      auto value = unary();
      if (!value) return value;
      return *value == 0 ? 1 : 0;
    }
    if (take("~")) {
      auto value = unary();
      if (!value) return value;
      return ~*value;
    }
    if (take("-")) {
      auto value = unary();
      if (!value) return value;
      return wrap(0 - static_cast<std::uint64_t>(*value));
    }
    if (take("+")) return unary();
    return primary();
  }

  Value primary() {
    skip_space();
    if (take("(")) {
      auto value = conditional();
      if (!value) return value;
      if (!take(")")) return fail("missing ')' in expression");
      return value;
    }
    // Any name left after expansion, true included, evaluates to 0.
    if (pos_ < text_.size() && is_identifier_start(text_[pos_])) {
      while (pos_ < text_.size() && is_identifier_char(text_[pos_])) ++pos_;
      return 0;
    }
    std::size_t end = pos_;
    while (end < text_.size() && (is_identifier_char(text_[end]) || text_[end] == '.')) ++end;
    std::string_view number = text_.substr(pos_, end - pos_);
    if (number.empty()) {
      return fail(pos_ < text_.size() ? fmt::format("unexpected '{}' in expression", text_.substr(pos_))
                                      : std::string("expression ends early"));
    }
    int base = 10;
    // Only a 0x or 0X prefix changes the base. A leading 0 does not select octal, so 010 is ten,
    // and "0x" alone is parsed as decimal and fails.
    if (number.size() > 2 && number[0] == '0' && (number[1] == 'x' || number[1] == 'X')) {
      base = 16;
      number.remove_prefix(2);
    }
    // Any mix of u, U, l and L suffixes is dropped, so 0x1Fu is 31.
    while (!number.empty() &&
           (number.back() == 'u' || number.back() == 'U' || number.back() == 'l' || number.back() == 'L')) {
      number.remove_suffix(1);
    }
    std::uint64_t value = 0;
    // from_chars must consume every remaining character. Values above INT64_MAX that fit in 64
    // bits wrap, so 0xFFFFFFFFFFFFFFFF is -1; larger ones fail.
    auto const [end_of_number, error] = std::from_chars(number.data(), number.data() + number.size(), value, base);
    if (error != std::errc() || end_of_number != number.data() + number.size()) {
      return fail(fmt::format("invalid integer '{}' in expression", text_.substr(pos_, end - pos_)));
    }
    pos_ = end;
    return wrap(value);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Replaces "defined NAME" and "defined(NAME)" by 1 or 0 before macro expansion.
std::expected<std::string, std::string> resolve_defined(std::string_view text, const Defines& defines) {
  // Runs before expansion, so the operand of defined is never replaced by its macro's body.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_identifier_start(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_identifier_char(text[j])) ++j;
    std::string_view const word = text.substr(i, j - i);
    if (word != "defined") {
      out.append(word);
      i = j;
      continue;
    }
    std::size_t k = j;
    while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k])) != 0) ++k;
    bool const parenthesised = k < text.size() && text[k] == '(';
    if (parenthesised) {
      ++k;
      while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k])) != 0) ++k;
    }
    std::size_t name_end = k;
    while (name_end < text.size() && is_identifier_char(text[name_end])) ++name_end;
    std::string_view const name = text.substr(k, name_end - k);
    if (!is_identifier(name)) return std::unexpected(std::string("'defined' needs a macro name"));
    k = name_end;
    if (parenthesised) {
      while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k])) != 0) ++k;
      if (k >= text.size() || text[k] != ')') return std::unexpected(std::string("missing ')' after 'defined'"));
      ++k;
    }
    // The spaces keep the digit from joining neighbouring text into a longer number or name.
    out += defines.contains(name) ? " 1 " : " 0 ";
    i = k;
  }
  return out;
}

// defined is resolved first, then macros expand, then what remains is evaluated; any nonzero value
// is true.
std::expected<bool, std::string> evaluate_condition(std::string_view text, const Defines& defines) {
  // A blank condition is an error rather than false.
  if (trim(text).empty()) return std::unexpected(std::string("#if needs an expression"));
  auto resolved = resolve_defined(text, defines);
  if (!resolved) return std::unexpected(resolved.error());
  auto const expanded = expand_line(*resolved, defines);
  if (!expanded) return std::unexpected(expanded.error());
  auto value = Expression(*expanded).evaluate();
  if (!value) return std::unexpected(value.error());
  return *value != 0;
}

// One open conditional block.
struct Block {
  bool parent_active = true;  // whether the enclosing text is taken
  bool taken = false;         // whether a branch of this block has been taken
  bool active = false;        // whether the current branch is taken
  // Set by #else; after it, another #else or an #elif is an error.
  bool seen_else = false;
};

}  // namespace

// Splits at the first '=': "A" gives "1", "A=" gives an empty value, and "A=B=C" gives "B=C". A
// missing name, as in "=1", is an error.
std::expected<std::pair<std::string, std::string>, std::string> parse_define(std::string_view body) {
  std::size_t const equals = body.find('=');
  std::string_view const name = body.substr(0, equals);
  if (!is_identifier(name)) return std::unexpected(fmt::format("invalid macro name '{}' in -D{}", name, body));
  std::string value = equals == std::string_view::npos ? std::string("1") : std::string(body.substr(equals + 1));
  return std::pair{std::string(name), std::move(value)};
}

// Keeps only nonblank lines in active branches, each with comments stripped, trimmed and expanded,
// and paired with its source line number counted from 1.
std::expected<std::vector<SourceLine>, SourceError> preprocess(std::string_view source, Defines defines) {
  std::vector<SourceLine> lines;
  std::vector<Block> blocks;
  std::uint32_t number = 0;
  auto const active = [&] { return blocks.empty() || blocks.back().active; };
  // The error carries the number of the line being processed at the time of the call.
  auto const error = [&](std::string message) { return std::unexpected(SourceError{number, std::move(message)}); };

  std::size_t start = 0;
  // The "<=" lets the last line be read when the text does not end in a newline.
  while (start <= source.size()) {
    std::size_t end = source.find('\n', start);
    if (end == std::string_view::npos) end = source.size();
    std::string_view raw = source.substr(start, end - start);
    // CRLF line endings are accepted by dropping the carriage return.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    ++number;
    start = end + 1;
    // Stops at the empty piece after a final newline, so "a\n" is one line, not two.
    if (end == source.size() && raw.empty()) break;

    // Comments are stripped before the '#' test, so a directive inside a "//" comment is ignored.
    std::string_view const line = trim(strip_comment(raw));
    if (line.empty() || line.front() != '#') {
      if (active() && !line.empty()) {
        auto expanded = expand_line(line, defines);
        if (!expanded) return error(expanded.error());
        lines.push_back({number, std::move(*expanded)});
      }
      continue;
    }
    std::string_view directive = trim(line.substr(1));
    std::size_t word_end = 0;
    while (word_end < directive.size() && is_identifier_char(directive[word_end])) ++word_end;
    std::string_view const word = directive.substr(0, word_end);
    std::string_view const argument = trim(directive.substr(word_end));

    if (word == "if" || word == "ifdef" || word == "ifndef") {
      // Inside skipped text the new block is pushed inactive and its condition is not evaluated. A
      // broken #if there is not reported, and no branch of it can become active.
      Block block{.parent_active = active()};
      if (block.parent_active) {
        bool condition = false;
        if (word == "if") {
          auto value = evaluate_condition(argument, defines);
          if (!value) return error(value.error());
          condition = *value;
        } else {
          if (!is_identifier(argument)) return error(fmt::format("#{} needs a macro name", word));
          // ifdef is true when the name is defined, and ifndef when it is not.
          condition = defines.contains(argument) == (word == "ifdef");
        }
        block.active = block.taken = condition;
      }
      blocks.push_back(block);
    } else if (word == "elif") {
      if (blocks.empty()) return error("#elif without #if");
      Block& block = blocks.back();
      if (block.seen_else) return error("#elif after #else");
      // Once one branch has been taken, every later #elif is inactive and its expression is not
      // evaluated.
      block.active = false;
      if (block.parent_active && !block.taken) {
        auto value = evaluate_condition(argument, defines);
        if (!value) return error(value.error());
        block.active = block.taken = *value;
      }
    } else if (word == "else") {
      if (blocks.empty()) return error("#else without #if");
      Block& block = blocks.back();
      if (block.seen_else) return error("#else after #else");
      block.seen_else = true;
      // #else is active only when the enclosing text is and no earlier branch was taken.
      block.active = block.parent_active && !block.taken;
      block.taken = true;
    } else if (word == "endif") {
      if (blocks.empty()) return error("#endif without #if");
      blocks.pop_back();
    } else if (!active()) {
      // Other directives in skipped text are not looked at.
    } else if (word == "define") {
      std::size_t name_end = 0;
      while (name_end < argument.size() && is_identifier_char(argument[name_end])) ++name_end;
      std::string_view const name = argument.substr(0, name_end);
      if (!is_identifier(name)) return error("#define needs a macro name");
      // A '(' directly after the name marks a function-like macro. With a space between them,
      // "#define A (1)" defines A as "(1)".
      if (name_end < argument.size() && argument[name_end] == '(')
        return error("function-like macros are not supported");
      // A redefinition replaces the body without notice; the body is trimmed and may be empty.
      defines[std::string(name)] = std::string(trim(argument.substr(name_end)));
    } else if (word == "undef") {
      if (!is_identifier(argument)) return error("#undef needs a macro name");
      auto const found = defines.find(argument);
      // Undefining a name that is not defined is not an error.
      if (found != defines.end()) defines.erase(found);
    } else if (word == "error") {
      return error(fmt::format("#error {}", argument));
    } else if (word == "include") {
      return error("#include is not supported: device sources are self-contained");
    } else {
      return error(fmt::format("unknown directive #{}", word));
    }
  }
  // The error reports the number of the last line read.
  if (!blocks.empty()) return std::unexpected(SourceError{number, "unterminated #if"});
  return lines;
}

}  // namespace quarn_sdk
