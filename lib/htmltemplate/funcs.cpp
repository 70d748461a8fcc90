/*
 * Evaluates the functions a template calls and turns scalar values into text. CallFunc picks a
 * handler by function. The handler checks its arguments, computes, and writes the result only on
 * success, while a failure comes back as a reason to which the executor adds file and line. The
 * equality and ordering functions share one three-way comparison, and the printing functions build
 * on ScalarText, which the executor also uses for the values a page prints. Nothing is kept
 * between calls.
 */
#include "lib/htmltemplate/funcs.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "lib/base/quote.h"
#include "lib/htmltemplate/escape.h"

namespace htmltemplate {
namespace {

base::Error fail(std::string text) { return base::Error::Failure(std::move(text)); }

bool isNumber(const Value& v) {
  return v.kind() == Value::Kind::Int || v.kind() == Value::Kind::Double;
}
// Call only once isNumber holds: a kind other than Int goes straight to AsDouble.
double asDouble(const Value& v) {
  return v.kind() == Value::Kind::Int ? static_cast<double>(v.AsInt()) : v.AsDouble();
}

// -1, 0 or 1 for a < b, a == b, a > b; `ordered` false when only equality is defined.
base::Error compare(const Value& a, const Value& b, int& order, bool& ordered) {
  ordered = true;
  // Two integers are compared as integers, since a double cannot tell apart all values beyond
  // 2^53. A mixed pair such as 1 and 1.5 goes through doubles below and gives -1.
  if (a.kind() == Value::Kind::Int && b.kind() == Value::Kind::Int) {
    order = a.AsInt() < b.AsInt() ? -1 : a.AsInt() > b.AsInt();
    return {};
  }
  if (isNumber(a) && isNumber(b)) {
    const double x = asDouble(a), y = asDouble(b);
    order = x < y ? -1 : x > y;
    return {};
  }
  if (a.IsText() && b.IsText()) {
    const int c = a.AsText().compare(b.AsText());
    order = c < 0 ? -1 : c > 0;
    return {};
  }
  if (a.kind() == Value::Kind::Time && b.kind() == Value::Kind::Time) {
    const base::Instant x = a.AsTime(), y = b.AsTime();
    // The seconds decide, and the nanos only break a tie; nothing else in the two instants is
    // looked at.
    order = x.seconds != y.seconds ? (x.seconds < y.seconds ? -1 : 1)
                                   : (x.nanos < y.nanos ? -1 : x.nanos > y.nanos);
    return {};
  }
  // From here on order is only 0 for equal or 1 for different, so its sign says nothing about
  // which value is smaller.
  ordered = false;
  if (a.kind() == Value::Kind::Bool && b.kind() == Value::Kind::Bool) {
    order = a.AsBool() == b.AsBool() ? 0 : 1;
    return {};
  }
  // Null can be compared with a value of any kind without an error: it equals only another null.
  if (a.kind() == Value::Kind::Null || b.kind() == Value::Kind::Null) {
    order = a.kind() == b.kind() ? 0 : 1;
    return {};
  }
  return fail(
      fmt::format("incompatible types for comparison: {} and {}", a.TypeName(), b.TypeName()));
}

// The text is copied into `out` before returning, because the view may point into the local
// buffer.
base::Error appendText(const Value& v, std::string& out) {
  ScalarBuffer buf;
  std::string_view text;
  if (!ScalarText(v, buf, text))
    return fail(fmt::format("can't print a value of type {}", v.TypeName()));
  out.append(text);
  return {};
}

// Operands joined as `print` joins them: a space between two operands when neither is text.
base::Error printed(std::span<const Value> args, std::string& out) {
  for (size_t i = 0; i < args.size(); ++i) {
    // The values 1, 2, "a", 3 give "1 2a3": only the first pair has no text on either side.
    if (i > 0 && !args[i - 1].IsText() && !args[i].IsText()) out.push_back(' ');
    base::Error err = appendText(args[i], out);
    if (!err.ok()) return err;
  }
  return {};
}

// Expands `format` into `out`, taking one argument per verb from left to right: "%s=%d%%" with "a"
// and 5 gives "a=5%". A verb is the single byte after the percent sign, so there are no widths or
// flags. On failure `out` keeps what was written so far.
base::Error printfTo(std::string_view format, std::span<const Value> args, std::string& out) {
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out.push_back(format[i]);
      continue;
    }
    if (i + 1 == format.size()) return fail("printf: format ends in %");
    const char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next == args.size()) return fail(fmt::format("printf: missing argument for %{}", verb));
    const Value& a = args[next++];
    base::Error err;
    switch (verb) {
      case 's':
      case 'v':
        err = appendText(a, out);
        break;
      case 'd':
        if (a.kind() != Value::Kind::Int) {
          return fail(fmt::format("printf: %d of a value of type {}", a.TypeName()));
        }
        out += std::to_string(a.AsInt());
        break;
      case 'q': {
        // Rendered into its own string first, because quoting needs the complete text.
        std::string text;
        err = appendText(a, text);
        if (err.ok()) out += base::Quote(text);
        break;
      }
      default:
        return fail(fmt::format("printf: unknown verb %{}", verb));
    }
    if (!err.ok()) return err;
  }
  // Verbs and arguments must match exactly; a leftover argument is an error, just like a missing
  // one.
  if (next != args.size()) return fail("printf: more arguments than verbs");
  return {};
}

}  // namespace

bool ScalarText(const Value& v, ScalarBuffer& buffer, std::string_view& text) {
  char* b = buffer.bytes;
  switch (v.kind()) {
    case Value::Kind::Null:
      text = {};
      return true;
    case Value::Kind::Bool:
      text = v.AsBool() ? "true" : "false";
      return true;
    case Value::Kind::Int: {
      // The longest 64-bit integer takes 20 characters with its sign, so the conversion cannot run
      // out of room and its error code is not checked.
      const auto r = std::to_chars(b, b + sizeof buffer.bytes, v.AsInt());
      text = {b, static_cast<size_t>(r.ptr - b)};
      return true;
    }
    case Value::Kind::Double: {
      const auto r = fmt::format_to_n(b, sizeof buffer.bytes, "{}", v.AsDouble());
      // format_to_n reports the length the full text would have had, even when it wrote less, so
      // the length is capped at the buffer's size.
      text = {b, r.size < sizeof buffer.bytes ? r.size : sizeof buffer.bytes};
      return true;
    }
    case Value::Kind::Text:
    case Value::Kind::Html:
      // No copy is made: the view stays valid only as long as the text held by `v`.
      text = v.AsText();
      return true;
    case Value::Kind::Time: {
      const base::Instant t = v.AsTime();
      text = t.set ? std::string_view(b, base::WriteRFC3339(t, 3, b)) : std::string_view();
      return true;
    }
    case Value::Kind::List:
    case Value::Kind::Map:
    case Value::Kind::Record:
      break;
  }
  return false;
}

namespace {

using Args = std::span<const Value>;

base::Error wantCount(std::string_view name, Args args, size_t n) {
  if (args.size() == n) return {};
  return fail(
      fmt::format("wrong number of arguments for {}: want {}, got {}", name, n, args.size()));
}

base::Error callNot(Args args, Value& result) {
  base::Error err = wantCount("not", args, 1);
  if (err.ok()) result = Value::Bool(!args[0].Truth());
  return err;
}

base::Error callLen(Args args, Value& result) {
  base::Error err = wantCount("len", args, 1);
  if (!err.ok()) return err;
  const Value& a = args[0];
  // The length of a text is in bytes, not characters: "é" in UTF-8 counts 2.
  if (a.IsText()) {
    result = Value::Int(static_cast<int64_t>(a.AsText().size()));
  } else if (a.kind() == Value::Kind::List) {
    result = Value::Int(static_cast<int64_t>(a.AsList().size()));
  } else if (a.kind() == Value::Kind::Map) {
    result = Value::Int(static_cast<int64_t>(a.AsMap().size()));
  } else {
    return fail(fmt::format("len of a value of type {}", a.TypeName()));
  }
  return {};
}

// `v` indexed by `key`: a list by an integer, a map by a text (a missing key gives null).
base::Error indexOnce(const Value& v, const Value& key, Value& element) {
  if (v.kind() == Value::Kind::List && key.kind() == Value::Kind::Int) {
    const int64_t i = key.AsInt();
    // The sign is tested before the cast to an unsigned type. A list of 3 accepts 0 to 2.
    if (i < 0 || static_cast<size_t>(i) >= v.AsList().size()) {
      return fail(fmt::format("index out of range: {}", i));
    }
    element = v.AsList()[static_cast<size_t>(i)];
    return {};
  }
  if (v.kind() == Value::Kind::Map && key.IsText()) {
    auto it = v.AsMap().find(key.AsText());
    element = it == v.AsMap().end() ? Value() : it->second;
    return {};
  }
  return fail(fmt::format("can't index a value of type {} with a value of type {}", v.TypeName(),
                          key.TypeName()));
}

// Applies the keys one after the other, so `index m "a" 0` takes entry "a" of m and then its first
// element. With no keys the value itself is the result. A missing map key gives null, and a
// further key then fails, as null cannot be indexed.
base::Error callIndex(Args args, Value& result) {
  if (args.empty()) return fail("wrong number of arguments for index: want at least 1");
  Value v = args[0];
  for (const Value& key : args.subspan(1)) {
    // A separate value receives the element, since `v` owns or refers to the container being read
    // until the lookup is done.
    Value element;
    base::Error err = indexOnce(v, key, element);
    if (!err.ok()) return err;
    v = std::move(element);
  }
  result = std::move(v);
  return {};
}

// True when the first argument equals at least one of the others: `eq 1 2 1` is true. The loop
// does not stop at a match, so an incompatible type further on still makes the call fail.
base::Error callEq(Args args, Value& result) {
  if (args.size() < 2) return fail("wrong number of arguments for eq: want at least 2");
  bool any = false;
  for (const Value& other : args.subspan(1)) {
    int order;
    bool ordered;
    base::Error err = compare(args[0], other, order, ordered);
    if (!err.ok()) return err;
    any = any || order == 0;
  }
  result = Value::Bool(any);
  return {};
}

// ne, lt, le, gt and ge.
base::Error callCompare(Func f, std::string_view name, Args args, Value& result) {
  base::Error err = wantCount(name, args, 2);
  if (!err.ok()) return err;
  int order;
  bool ordered;
  err = compare(args[0], args[1], order, ordered);
  if (!err.ok()) return err;
  // `ne` needs equality alone, so it also works on booleans and null, where the other four fail.
  if (f != Func::Ne && !ordered) {
    return fail(fmt::format("{}: values of type {} have no order", name, args[0].TypeName()));
  }
  const bool r = f == Func::Ne   ? order != 0
                 : f == Func::Lt ? order < 0
                 : f == Func::Le ? order <= 0
                 : f == Func::Gt ? order > 0
                                 : order >= 0;
  result = Value::Bool(r);
  return {};
}

// print, html and urlquery: the operands joined as print joins them, then escaped.
base::Error callPrint(Func f, Args args, Value& result) {
  std::string text;
  base::Error err = printed(args, text);
  if (!err.ok()) return err;
  if (f == Func::Print) {
    result = Value::Text(std::move(text));
    return {};
  }
  std::string escaped;
  if (f == Func::Html) {
    EscapeHTML(text, escaped);
  } else {
    QueryEscape(text, escaped);
  }
  // The result is plain text and not Html, so the executor does not treat it as markup when
  // printing it.
  result = Value::Text(std::move(escaped));
  return {};
}

base::Error callPrintf(Args args, Value& result) {
  if (args.empty() || !args[0].IsText()) return fail("printf needs a format text first");
  // Collected locally, so the partial text of a failed format is dropped and `result` stays
  // untouched.
  std::string text;
  base::Error err = printfTo(args[0].AsText(), args.subspan(1), text);
  if (err.ok()) result = Value::Text(std::move(text));
  return err;
}

}  // namespace

base::Error CallFunc(Func f, std::string_view name, std::span<const Value> args, Value& result) {
  switch (f) {
    case Func::Not:
      return callNot(args, result);
    case Func::Len:
      return callLen(args, result);
    case Func::Index:
      return callIndex(args, result);
    case Func::Eq:
      return callEq(args, result);
    case Func::Ne:
    case Func::Lt:
    case Func::Le:
    case Func::Gt:
    case Func::Ge:
      return callCompare(f, name, args, result);
    case Func::Print:
    case Func::Html:
    case Func::Urlquery:
      return callPrint(f, args, result);
    case Func::Printf:
      return callPrintf(args, result);
    // The executor handles these two before it evaluates arguments, because they may stop early;
    // reaching this point is reported as an error.
    case Func::And:
    case Func::Or:
      break;
  }
  return fail(fmt::format("{} cannot be called here", name));
}

}  // namespace htmltemplate
