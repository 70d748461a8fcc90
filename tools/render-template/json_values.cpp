/*
 * Turns JSON text into template values in two passes. ValueFromJSON first parses the text into a
 * JSON tree, watching the nesting depth, and then convert walks that tree recursively and builds
 * the matching Value. An object whose single key is "$html" or "$time" becomes a special value
 * instead of a map, with ParseRFC3339 reading the time. Errors come back as results, and the first
 * one ends the conversion.
 */
#include "tools/render-template/json_values.h"

#include <nlohmann/json.hpp>

#include "lib/base/ascii.h"

namespace rendertemplate {
namespace {

using htmltemplate::Value;
using Json = nlohmann::json;

constexpr int MaxDepth = 100;

// Reads exactly n decimal digits from position `at`; a sign, a space or too short a string fails.
// Callers ask for at most four digits, so v cannot overflow.
bool digits(std::string_view s, size_t at, size_t n, int& v) {
  if (at + n > s.size()) return false;
  v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

base::Error convert(const Json& j, Value& out) {
  switch (j.type()) {
    case Json::value_t::null:
      out = Value();
      return {};
    case Json::value_t::boolean:
      out = Value::Bool(j.get<bool>());
      return {};
    case Json::value_t::number_integer:
      out = Value::Int(j.get<int64_t>());
      return {};
    case Json::value_t::number_unsigned:
      // The parser delivers non-negative integers as unsigned. Up to 9223372036854775807 they fit
      // an Int; larger ones become doubles, which may lose low digits.
      if (j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        out = Value::Double(j.get<double>());
      } else {
        out = Value::Int(static_cast<int64_t>(j.get<uint64_t>()));
      }
      return {};
    case Json::value_t::number_float:
      out = Value::Double(j.get<double>());
      return {};
    case Json::value_t::string:
      out = Value::Text(j.get<std::string>());
      return {};
    case Json::value_t::array: {
      // Sized up front so that each element is converted in place; out is set only after all of
      // them succeed.
      Value::List items(j.size());
      for (size_t i = 0; i < j.size(); ++i) {
        base::Error err = convert(j[i], items[i]);
        if (!err.ok()) return err;
      }
      out = Value::MakeList(std::move(items));
      return {};
    }
    case Json::value_t::object: {
      // The special keys count only when alone and with a string: {"$html": 5}, or a second key
      // beside it, makes an ordinary map.
      if (j.size() == 1 && j.begin().value().is_string()) {
        const std::string& key = j.begin().key();
        const std::string text = j.begin().value().get<std::string>();
        if (key == "$html") {
          out = Value::Html(text);
          return {};
        }
        if (key == "$time") {
          base::Result<base::Instant> t = ParseRFC3339(text);
          if (!t.error.ok()) return t.error;
          out = Value::Time(t.value);
          return {};
        }
      }
      Value::Map entries;
      for (auto it = j.begin(); it != j.end(); ++it) {
        base::Error err = convert(it.value(), entries[it.key()]);
        if (!err.ok()) return err;
      }
      out = Value::MakeMap(std::move(entries));
      return {};
    }
    default:
      break;
  }
  return base::Error::Failure("data: unsupported JSON value");
}

}  // namespace

base::Result<base::Instant> ParseRFC3339(std::string_view s) {
  const base::Error bad = base::Error::Failure("data: bad $time \"" + std::string(s) +
                                               "\", want e.g. 2022-03-05T14:07:09+01:00");
  base::CivilTime c;
  int year, month, day, hour, minute, second;
  // The size test must come before the fixed positions are indexed; 20 is the length of
  // "2022-03-05T14:07:09Z", the shortest form accepted.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return {{}, bad};
  }
  // The month is checked first, so DaysInMonth is asked only about 1 to 12. A second of 60 is
  // refused.
  if (month < 1 || month > 12 || day < 1 || day > base::DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return {{}, bad};
  }
  size_t i = 19;
  int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    int scale = 100'000'000;
    ++i;
    const size_t start = i;
    while (i < s.size() && base::IsDigit(s[i])) {
      // ".5" adds 5 * 100000000 nanoseconds. After nine digits scale is 0, so further digits add
      // nothing and cannot overflow nanos; the length check below then refuses them.
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start || i - start > 9) return {{}, bad};
  }
  int32_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
    offset = 0;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || !digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return {{}, bad};
    }
    // "-05:30" gives -(18000 + 1800) = -19800 seconds.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
  } else {
    return {{}, bad};
  }
  c.year = year;
  c.month = month;
  c.day = day;
  c.hour = hour;
  c.minute = minute;
  c.second = second;
  c.nanos = nanos;
  return {base::FromCivil(c, offset), {}};
}

base::Result<Value> ValueFromJSON(std::string_view json) {
  // Deeper data would only exhaust the stack of the conversion below; templates never need it.
  bool tooDeep = false;
  // The parser counts the levels already open when an object or array starts.
  auto depthCheck = [&tooDeep](int depth, Json::parse_event_t event, Json&) {
    const bool opens =
        event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    // With 100 levels open the next one would be the 101st and is refused. Once set, the flag
    // makes later calls return false too, which drops the values they report.
    if (opens && depth >= MaxDepth) tooDeep = true;
    return !tooDeep;
  };
  Json j = Json::parse(json, depthCheck, false);
  // Asked first, since the dropped levels can leave j discarded as well, and that would be
  // reported as invalid JSON.
  if (tooDeep) {
    return {Value(), base::Error::Failure("data: the JSON nests more than " +
                                          std::to_string(MaxDepth) + " levels deep")};
  }
  if (j.is_discarded()) return {Value(), base::Error::Failure("data: the file is not valid JSON")};
  Value v;
  base::Error err = convert(j, v);
  if (!err.ok()) return {Value(), err};
  return {std::move(v), {}};
}

}  // namespace rendertemplate
