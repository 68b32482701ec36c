#include "norvoqel/auth/qel_v1_signer.h"

#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace norvoqel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const QelCredentials kCredentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
constexpr std::int64_t kTimestamp = 1797240407;  // 2026-12-14T09:26:47Z

// Computed once, independently, with
//   printf '%s' "$PREFIX" | openssl dgst -sha256 -mac HMAC -macopt "key:$SK"
// and then the string to sign under that key's hexadecimal text.
constexpr char kSigningKey[] = "21062d3cfab374dd1eab5e38606c77289f10c5e4e1405c3f7ad8efe2243e68fc";
constexpr char kHeartbeatSignature[] = "634062064611b8ba4c58ad01515028cc44b755313ca2c0b529e20b4c34b35878";
constexpr char kDetailSignature[] = "abe0a913813701cb2ec0cca586705cdae865af1c33c1682d7bf61820c32cb1d7";

// The headers of a heartbeat as the transport sends them.
Json heartbeat_headers(Json content_length) {
  return {{"User-Agent", "norvoqel-cpp/0.1.0/test/Linux"},
          {"Host", "10.0.0.5:8080"},
          {"Content-Length", content_length},
          {"Content-Type", "application/json"},
          {"x-qel-request-id", "0e8f3c52-3e0b-11f1-8a3b-a1b2c3d4e5f6"},
          {"x-qel-date", "2026-12-14T09:26:47Z"}};
}

TEST(Sign, HeartbeatSignatureMatchesAnIndependentComputation) {
  EXPECT_EQ(
      sign(kCredentials, "POST", "/api/logic/kx/v1/task/heartSynchronize", heartbeat_headers(57), nullptr, kTimestamp),
      std::string("qel-auth-v1/AKIDEXAMPLE/2026-12-14T09:26:47Z/1800//") + kHeartbeatSignature);
}

TEST(Sign, NumericAndTextContentLengthSignAlike) {
  EXPECT_EQ(
      sign(kCredentials, "POST", "/api/logic/kx/v1/task/heartSynchronize", heartbeat_headers("57"), Json::object(),
           kTimestamp),
      sign(kCredentials, "POST", "/api/logic/kx/v1/task/heartSynchronize", heartbeat_headers(57), nullptr, kTimestamp));
}

TEST(Sign, TaskDetailSignsTheQueryButNotAnAuthorizationParameter) {
  Json headers = heartbeat_headers(0);
  const std::string expected = std::string("qel-auth-v1/AKIDEXAMPLE/2026-12-14T09:26:47Z/1800//") + kDetailSignature;
  EXPECT_EQ(sign(kCredentials, "GET", "/api/logic/kx/v1/task/detail", headers, {{"taskId", "t-01 a/b"}}, kTimestamp),
            expected);
  EXPECT_EQ(sign(kCredentials, "GET", "/api/logic/kx/v1/task/detail", headers,
                 {{"AuthoriZation", "x"}, {"taskId", "t-01 a/b"}}, kTimestamp),
            expected);
}

TEST(Sign, NamedHeadersAreListedAndSignedWithTheQelHeaders) {
  const std::string result = sign(kCredentials, "POST", "/p", heartbeat_headers(57), nullptr, kTimestamp, 60,
                                  std::vector<std::string>{"host"});
  EXPECT_THAT(result, ::testing::StartsWith("qel-auth-v1/AKIDEXAMPLE/2026-12-14T09:26:47Z/60/host/"));
}

TEST(Sign, NeitherTheSecretNorTheSigningKeyIsLogged) {
  corvane_test::LogCapture log(LogLevel::debug);
  sign(kCredentials, "POST", "/api/logic/kx/v1/task/heartSynchronize", heartbeat_headers(57), nullptr, kTimestamp);
  const std::string text = log.all_text();
  EXPECT_THAT(text, HasSubstr("Sign params: POST /api/logic/kx/v1/task/heartSynchronize {'User-Agent': "));
  EXPECT_THAT(
      text, HasSubstr(std::string("result=qel-auth-v1/AKIDEXAMPLE/2026-12-14T09:26:47Z/1800//") + kHeartbeatSignature));
  EXPECT_THAT(text,
              HasSubstr("POST\n/api/logic/kx/v1/task/heartSynchronize\n\ncontent-length:57\n"
                        "content-type:application%2Fjson\nhost:10.0.0.5%3A8080\nx-qel-date:2026-12-14T09%3A26%3A47Z\n"
                        "x-qel-request-id:0e8f3c52-3e0b-11f1-8a3b-a1b2c3d4e5f6"));
  EXPECT_THAT(text, Not(HasSubstr(kCredentials.secret_access_key)));
  EXPECT_THAT(text, Not(HasSubstr(kSigningKey)));
}

TEST(CanonicalTime, FormatsUtcToTheSecond) {
  EXPECT_EQ(get_canonical_time(kTimestamp), "2026-12-14T09:26:47Z");
  EXPECT_EQ(get_canonical_time(1), "1970-01-01T00:00:01Z");
  EXPECT_EQ(get_canonical_time(951782400), "2000-02-29T00:00:00Z");
  const std::time_t before = std::time(nullptr);
  const std::string now = get_canonical_time();
  EXPECT_TRUE(now == get_canonical_time(before) || now == get_canonical_time(before + 1)) << now;
}

TEST(NormalizeString, EncodesEveryByteButTheUnreservedOnes) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {"application/json", "application%2Fjson"},
      {"10.0.0.5:8080", "10.0.0.5%3A8080"},
      {"2026-12-14T09:26:47Z", "2026-12-14T09%3A26%3A47Z"},
      {"\xC3\xA9", "%C3%A9"},
      {"AZaz09.~-_", "AZaz09.~-_"},
      {"a b/c", "a%20b%2Fc"},
      {" +=&%", "%20%2B%3D%26%25"},
      {57, "57"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(normalize_string(value), expected) << value;
}

TEST(CanonicalQueryString, SortsEncodedEntriesByTheirBytes) {
  struct Case {
    Json params;
    std::string for_signature;
    std::string for_target;
  };
  const std::vector<Case> cases = {
      {{{"taskId", "t-01 a/b"}}, "taskId=t-01%20a%2Fb", "taskId=t-01%20a%2Fb"},
      {{{"a", "1"}, {"a-b", "2"}}, "a-b=2&a=1", "a-b=2&a=1"},
      {{{"b", "1"}, {"B", "2"}}, "B=2&b=1", "B=2&b=1"},
      {{{"Authorization", "x"}, {"k", "v"}}, "k=v", "Authorization=x&k=v"},
      {{{"taskId", nullptr}}, "taskId=", "taskId="},
      {{{"name", "\xC3\xA9"}}, "name=%C3%A9", "name=%C3%A9"},
      {Json::object(), "", ""},
      {nullptr, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_canonical_querystring(c.params, true), c.for_signature) << c.params;
    EXPECT_EQ(get_canonical_querystring(c.params, false), c.for_target) << c.params;
  }
}

TEST(CanonicalHeaders, TakesHostContentAndQelHeadersTrimmedAndSorted) {
  struct Case {
    Json headers;
    std::vector<std::string> headers_to_sign;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"  Host ", "  10.0.0.5:8080 \t"}}, {}, "host:10.0.0.5%3A8080"},
      {{{"x-qel-meta", "b"}, {"x-qel-meta-a", "a"}}, {}, "x-qel-meta-a:a\nx-qel-meta:b"},
      {{{"Content-Length", 57}, {"X-Qel-Date", "d"}}, {}, "content-length:57\nx-qel-date:d"},
      {{{"User-Agent", "u"}, {"Authorization", "a"}, {"Content-MD5", "m"}}, {}, "content-md5:m"},
      {{{"User-Agent", "u"}, {"Host", "h"}, {"x-qel-date", "d"}}, {" User-Agent"}, "user-agent:u\nx-qel-date:d"},
      {nullptr, {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_get_canonical_headers(c.headers, c.headers_to_sign), c.expected) << c.headers;
}

}  // namespace
}  // namespace norvoqel
