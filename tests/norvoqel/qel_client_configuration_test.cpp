/*
 * Checks how a client arrives at its settings: an endpoint string is split into protocol, host and
 * port, the caller's configuration is laid over the defaults, and an endpoint is composed when
 * none was given. The remaining tests pin down the retry policies, whose answers depend only on
 * the number of retries already made. Nothing here opens a connection.
 */
#include "norvoqel/qel_client_configuration.h"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvoqel/qel_base_client.h"
#include "norvoqel/retry/retry_policy.h"

namespace norvoqel {
namespace {

TEST(ParseHostPort, SplitsEndpointsIntoProtocolHostAndPort) {
  struct Case {
    std::string endpoint;
    // Used only when the endpoint has no scheme of its own.
    Protocol default_protocol;
    Endpoint expected;
  };
  const std::vector<Case> cases = {
      {"10.0.0.5", HTTP, {HTTP, "10.0.0.5", 80}},
      {"10.0.0.5:8080", HTTP, {HTTP, "10.0.0.5", 8080}},
      {"//10.0.0.5:8080", HTTP, {HTTP, "10.0.0.5", 8080}},
      {"10.0.0.5:8443", HTTP, {HTTP, "10.0.0.5", 8443}},
      {"http://10.0.0.5", HTTP, {HTTP, "10.0.0.5", 80}},
      {"https://10.0.0.5", HTTP, {HTTPS, "10.0.0.5", 443}},
      {"HTTPS://10.0.0.5:9443/base", HTTP, {HTTPS, "10.0.0.5", 9443}},
      {"10.0.0.5", HTTPS, {HTTPS, "10.0.0.5", 443}},
      {"user:pw@Console.Example:81/x?y#z", HTTP, {HTTP, "console.example", 81}},
      {"[::1]:8080", HTTP, {HTTP, "::1", 8080}},
      {"10.0.0.5:", HTTP, {HTTP, "10.0.0.5", 80}},
      {"10.0.0.5:00080", HTTP, {HTTP, "10.0.0.5", 80}},
      {"http://:8080", HTTP, {HTTP, "", 8080}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_host_port(c.endpoint, c.default_protocol), c.expected) << c.endpoint;
}

TEST(ParseHostPort, RejectsBadSchemesPortsAndCharacters) {
  // The messages quote the endpoint as given, except for an unknown scheme, where only the scheme
  // is named. 65536 is one above the highest port.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ftp://10.0.0.5", "Unsupported protocol ftp"},
      {"10.0.0.5:http", "Invalid endpoint:10.0.0.5:http, error:Port could not be cast to integer value as 'http'"},
      {"10.0.0.5:65536", "Invalid endpoint:10.0.0.5:65536, error:Port out of range 0-65535"},
      {"10.0.0.5:-1", "Invalid endpoint:10.0.0.5:-1, error:Port could not be cast to integer value as '-1'"},
      {"[::1:8080", "Invalid endpoint:[::1:8080, error:Invalid IPv6 URL"},
      {"consol\xC3\xA9.example",
       "Invalid endpoint:consol\xC3\xA9.example, error:the endpoint holds a character outside ASCII"},
  };
  for (const auto& [endpoint, message] : cases) {
    try {
      parse_host_port(endpoint, HTTP);
      // Reached only if no exception came; without it an accepted endpoint would pass the test
      // unnoticed.
      ADD_FAILURE() << endpoint << " was accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
}

TEST(QelBaseClient, FillsWhatTheCallerLeavesOutFromTheDefaults) {
  const auto credentials = std::make_shared<const QelCredentials>("AK", "SK");
  QelClientConfiguration given{.credentials = credentials, .endpoint = "10.0.0.5:8080"};
  const QelBaseClient client("agent_client", given);

  // Compares pointers: the client shares the caller's credentials object instead of copying it.
  EXPECT_EQ(client.config.credentials, credentials);
  EXPECT_EQ(client.config.endpoint, "10.0.0.5:8080");
  EXPECT_EQ(client.config.protocol, HTTP);
  EXPECT_EQ(client.config.region->region_id_list, std::vector<std::string>{"bj"});
  EXPECT_EQ(client.config.connection_timeout_in_mills, 50000);
  EXPECT_EQ(client.config.send_buf_size, 1048576);
  const auto* policy = dynamic_cast<const BackOffRetryPolicy*>(client.config.retry_policy.get());
  // Stops the test if the default policy has another type, since the pointer is dereferenced
  // below.
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(policy->max_error_retry, 3);
  EXPECT_EQ(policy->max_delay_in_millis, 20000);
  EXPECT_EQ(policy->base_interval_in_millis, 300);
}

// The composed host is service, region and domain. Passing false leaves the region out, and the
// configured protocol supplies the scheme.
TEST(QelBaseClient, ComposesADefaultEndpointOnlyWhenNoneIsGiven) {
  EXPECT_EQ(QelBaseClient("agent_client", std::nullopt).config.endpoint,
            "http://agent_client.bj.corvane-console.internal");
  EXPECT_EQ(QelBaseClient("agent_client", std::nullopt, false).config.endpoint,
            "http://agent_client.corvane-console.internal");
  EXPECT_EQ(QelBaseClient("agent_client", QelClientConfiguration{.protocol = HTTPS}).config.endpoint,
            "https://agent_client.bj.corvane-console.internal");
}

// Set fields of the other configuration win, unset ones leave the old value alone, and a field
// unset on both sides stays unset.
TEST(QelClientConfiguration, MergeKeepsFieldsThatTheOtherLacks) {
  const auto policy = std::make_shared<const NoRetryPolicy>();
  QelClientConfiguration merged{.endpoint = "a:1", .connection_timeout_in_mills = 1000, .retry_policy = policy};
  merged.merge_non_none_values(QelClientConfiguration{.endpoint = "b:2", .send_buf_size = 10});

  EXPECT_EQ(merged.endpoint, "b:2");
  EXPECT_EQ(merged.connection_timeout_in_mills, 1000);
  EXPECT_EQ(merged.send_buf_size, 10);
  EXPECT_EQ(merged.protocol, std::nullopt);
  // Every configuration has a policy, so a merge always brings the other's.
  EXPECT_NE(merged.retry_policy, policy);
}

// The region is reached through a pointer-like member, so appending to the copy's list would show
// up in new clients if copies shared it.
TEST(QelClientConfiguration, ClientsHoldIndependentCopiesOfTheDefaults) {
  const QelBaseClient first("agent_client", std::nullopt);
  QelClientConfiguration copy = first.config;
  copy.connection_timeout_in_mills = 1;
  copy.region->region_id_list.push_back("sh");

  EXPECT_EQ(first.config.connection_timeout_in_mills, 50000);
  EXPECT_EQ(QelBaseClient("agent_client", std::nullopt).config.region->region_id_list.size(), 1U);
  EXPECT_EQ(DEFAULT_CONFIG.connection_timeout_in_mills, 50000);
  // The endpoint composed for a client must not be written back into the defaults, or the next
  // client would inherit it.
  EXPECT_EQ(DEFAULT_CONFIG.endpoint, std::nullopt);
}

// The wait is 300 ms doubled once per retry made: 6 retries give 300 * 64 = 19200, and 7 would
// give 38400, so the cap of 20000 applies. A count of 100 must reach the cap too, without
// overflowing on the way, and a negative count means no wait.
TEST(BackOffRetryPolicy, DoublesTheWaitUpToTheCap) {
  const BackOffRetryPolicy policy;
  const AttemptFailure failure{"ConnectionError: refused"};
  const std::vector<std::pair<int, long>> delays = {{-1, 0},    {0, 300},   {1, 600},    {2, 1200},
                                                    {6, 19200}, {7, 20000}, {100, 20000}};
  for (const auto& [retries, delay] : delays) {
    EXPECT_EQ(policy.get_delay_before_next_retry_in_millis(failure, retries), delay) << retries;
  }
  // The argument is the number of retries already made, so a limit of 3 allows a retry after 2 and
  // refuses it after 3.
  EXPECT_TRUE(policy.should_retry(failure, 2));
  EXPECT_FALSE(policy.should_retry(failure, 3));
  EXPECT_FALSE(BackOffRetryPolicy(0).should_retry(failure, 0));
  EXPECT_FALSE(NoRetryPolicy().should_retry(failure, 0));
  EXPECT_EQ(NoRetryPolicy().get_delay_before_next_retry_in_millis(failure, 3), 0);
}

TEST(BackOffRetryPolicy, RejectsNegativeLimits) {
  EXPECT_THAT([] { BackOffRetryPolicy(-1); },
              ::testing::ThrowsMessage<std::invalid_argument>("max_error_retry should be a non-negative integer."));
  EXPECT_THAT([] { BackOffRetryPolicy(3, -1); },
              ::testing::ThrowsMessage<std::invalid_argument>("max_delay_in_millis should be a non-negative integer."));
  // The base interval, unlike the two limits, is not checked for its sign.
  EXPECT_NO_THROW(BackOffRetryPolicy(3, 20000, -5));
}

}  // namespace
}  // namespace norvoqel
