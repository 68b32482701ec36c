/*
 * Turns the console's JSON and response headers into records with snake_case names.
 * dict_to_python_object walks a value recursively and renames keys through pythonize_name, which
 * makes three underscore passes and then lowers the capitals. Header names take the same path in
 * set_metadata_from_headers after their dashes become underscores. Lookups in both record types go
 * through get_attribute, which answers null for a name that is not there.
 */
#include "norvoqel/qel_response.h"

#include "norvoqel/log_value.h"

namespace norvoqel {
namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One left-to-right pass of non-overlapping matches of "(X)(Y)" where
// `match_at` returns the end of a match starting at `p` (0 for none); each
// match gets an underscore between its first character and the rest.
template <class MatchAt>
std::string insert_underscores(const std::string& s, MatchAt match_at) {
  std::string out;
  size_t p = 0;
  while (p < s.size()) {
    const size_t end = match_at(s, p);
    if (end == 0) {
      out += s[p++];
      continue;
    }
    out += s[p];
    out += '_';
    out.append(s, p + 1, end - p - 1);
    // Scanning resumes after the whole match, so characters already matched cannot start another
    // one in the same pass.
    p = end;
  }
  return out;
}

// (.)([A-Z][a-z]+)
size_t capital_word_at(const std::string& s, size_t p) {
  // The line break is excluded because "." in the pattern does not match it. In "IPAddress" the
  // match starts at the "P", giving "IP_Address".
  if (s[p] == '\n' || p + 2 >= s.size() || !is_upper(s[p + 1]) || !is_lower(s[p + 2])) return 0;
  size_t end = p + 3;
  while (end < s.size() && is_lower(s[end])) ++end;
  return end;
}

// ([a-z])([0-9]{2,})
size_t digit_run_at(const std::string& s, size_t p) {
  if (!is_lower(s[p])) return 0;
  size_t end = p + 1;
  while (end < s.size() && is_digit(s[end])) ++end;
  // A single digit is no match: "md5" stays whole, while "sha256" becomes "sha_256".
  return end - p - 1 >= 2 ? end : 0;
}

// ([a-z0-9])([A-Z])
size_t lower_then_capital_at(const std::string& s, size_t p) {
  if (!(is_lower(s[p]) || is_digit(s[p])) || p + 1 >= s.size() || !is_upper(s[p + 1])) return 0;
  return p + 2;
}

// One shared null, so that lookups can return a reference even when the attribute is absent.
const Json& null_json() {
  static const Json null_value;
  return null_value;
}

// The result may refer into the bag itself, so don't hold it across a later change to that bag.
const Json& get_attribute(const Json& attributes, std::string_view name) {
  if (!attributes.is_object()) return null_json();
  const auto it = attributes.find(std::string(name));
  return it == attributes.end() ? null_json() : *it;
}

}  // namespace

std::string pythonize_name(std::string_view name) {
  // The passes below would turn this name into "e_tag", which would miss the "etag" test in
  // set_metadata_from_headers.
  if (name == "eTag") return "etag";
  std::string s(name);
  // The passes depend on capitals, so lowering comes last. The third one catches what the first
  // leaves: "fooID" has no capital followed by a small letter, and becomes "foo_ID" only there.
  s = insert_underscores(s, capital_word_at);
  s = insert_underscores(s, digit_run_at);
  s = insert_underscores(s, lower_then_capital_at);
  for (char& c : s) {
    if (is_upper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

Json dict_to_python_object(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(dict_to_python_object(element));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, member] : value.items()) out[pythonize_name(key)] = dict_to_python_object(member);
  return out;
}

// Anything that is not an object, null included, gives an empty bag.
Expando::Expando(Json attributes) : attributes_(attributes.is_object() ? std::move(attributes) : Json::object()) {}

const Json& Expando::get(std::string_view name) const { return get_attribute(attributes_, name); }

QelResponse::QelResponse() : attributes_(Json::object()) { attributes_["metadata"] = Json::object(); }

const Json& QelResponse::get(std::string_view name) const { return get_attribute(attributes_, name); }

void QelResponse::set(const std::string& name, Json value) { attributes_[name] = std::move(value); }

void QelResponse::set_metadata_from_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
  Json metadata = Json::object();
  for (const auto& [header, value] : headers) {
    std::string name = header;
    // The prefix is six characters long, so "x-qel-sha256" becomes "qel_sha256" here and
    // "qel_sha_256" after pythonize_name.
    if (name.rfind("x-qel-", 0) == 0) name = "qel_" + name.substr(6);
    for (char& c : name) {
      if (c == '-') c = '_';
    }
    name = pythonize_name(name);
    std::string text = value;
    if (name == "etag") {
      while (!text.empty() && text.front() == '"') text.erase(0, 1);
      while (!text.empty() && text.back() == '"') text.pop_back();
    }
    metadata[name] = text;
  }
  // The new metadata replaces the old as a whole; names from an earlier call do not linger.
  attributes_["metadata"] = std::move(metadata);
}

std::string print_object(const Expando& record) { return print_object(record.attributes()); }

std::string print_object(const QelResponse& response) { return print_object(response.attributes()); }

}  // namespace norvoqel
