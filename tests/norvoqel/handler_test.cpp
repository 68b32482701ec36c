/*
 * Feeds hand-built answers to two handlers that share a QelResponse. parse_error returns false for
 * a 2xx answer and otherwise throws, taking the request id from the response's metadata when the
 * body is empty. parse_json returns true and fills the response's attributes from a JSON object.
 * Bodies that either one cannot use end in ResponseFormatError.
 */
#include "norvoqel/http/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvoqel/exception.h"

namespace norvoqel::handler {
namespace {

struct ServerErrorFields {
  std::string message;
  int status_code;
  std::optional<std::string> code;
  std::optional<std::string> request_id;
  friend bool operator==(const ServerErrorFields&, const ServerErrorFields&) = default;
};

// Turns the thrown error into a value that EXPECT_EQ can compare. It works on a copy, so a const
// response can serve several checks. If nothing is thrown, the test is marked failed and empty
// fields with status 0 come back; an exception of another type passes through.
ServerErrorFields server_error_of(const RawResponse& answer, const QelResponse& response) {
  QelResponse filled = response;
  try {
    parse_error(answer, filled);
  } catch (const QelServerError& error) {
    return {error.what(), error.status_code, error.code, error.request_id};
  }
  ADD_FAILURE() << "no QelServerError for status " << answer.status;
  return {};
}

TEST(ParseError, LetsTwoHundredsPassWithoutReadingTheBody) {
  QelResponse response;
  // "not json" would be a format error if it were parsed, so a plain false shows that the body was
  // left alone.
  EXPECT_FALSE(parse_error(RawResponse{204, "No Content", {}, "not json"}, response));
}

TEST(ParseError, RefusesInterimAnswers) {
  QelResponse response;
  EXPECT_THAT(
      [&] {
        parse_error(RawResponse{102, "Processing", {}, ""}, response);
      },
      ::testing::ThrowsMessage<QelClientError>("Can not handle 1xx http status code"));
}

TEST(ParseError, ReadsTheConsoleErrorBodyOrFallsBackOnTheReasonPhrase) {
  QelResponse with_id;
  with_id.set_metadata_from_headers({{"x-qel-request-id", "req-9"}});
  const QelResponse without_id;

  EXPECT_EQ(server_error_of({404, "Not Found", {}, R"({"message": "m", "code": "c", "requestId": "r"})"}, without_id),
            (ServerErrorFields{"m", 404, "c", "r"}));
  // A null code becomes no value, and the numeric request id 7 becomes the text "7".
  EXPECT_EQ(server_error_of({500, "Internal Server Error", {}, R"({"message": "m", "code": null, "requestId": 7})"},
                            without_id),
            (ServerErrorFields{"m", 500, std::nullopt, "7"}));
  // An empty body is no format error: the reason phrase becomes the message and the id comes from
  // the headers, here "req-9". The 302 below takes the same path, so redirects are errors too.
  EXPECT_EQ(server_error_of({404, "Not Found", {}, ""}, with_id), (ServerErrorFields{"Not Found", 404, {}, "req-9"}));
  EXPECT_EQ(server_error_of({302, "Found", {}, ""}, without_id), (ServerErrorFields{"Found", 302, {}, {}}));
}

// JSON decoding turns \n into a real line feed, after which the rest of the message would start a
// line of its own and look like a separate log record. The report writes it as a backslash and an
// n, and the escape character as \x1b.
TEST(ParseError, TheReportEscapesTheConsolesControlCharacters) {
  QelResponse response;
  try {
    parse_error({500,
                 "Internal Server Error",
                 {},
                 R"({"message": "m\n01/01/2024 10:00:00 AM - ERROR - forged", "code": "c\r", )"
                 R"("requestId": "\u001b[2J"})"},
                response);
  } catch (const QelServerError& error) {
    EXPECT_EQ(
        "QelServerError: m\\n01/01/2024 10:00:00 AM - ERROR - forged (status 500, code c\\r, request id "
        "\\x1b[2J)",
        error.report());
    return;
  }
  ADD_FAILURE() << "no QelServerError";
}

TEST(ParseError, UnreadableErrorBodiesAreFormatErrors) {
  // The third body lacks requestId. A null value is accepted for code, as shown above, but a
  // missing key is not. The fourth holds a byte that is not valid UTF-8.
  for (const std::string body :
       {"<html/>", R"(["message"])", R"({"message": "m", "code": "c"})", "{\"message\": \"\xFF\"}"}) {
    QelResponse response;
    EXPECT_THROW(parse_error(RawResponse{500, "Internal Server Error", {}, body}, response), ResponseFormatError)
        << body;
  }
}

TEST(ParseJsonHandler, CopiesNormalisedAttributesOfAnObjectBody) {
  QelResponse response;
  response.set_metadata_from_headers({{"content-type", "application/json"}});
  EXPECT_TRUE(
      parse_json(RawResponse{200, "OK", {}, R"({"taskMetadata": {"subTaskId": "s"}, "errMsg": ""})"}, response));
  // Names are changed at every depth shown: taskMetadata.subTaskId is read back as
  // task_metadata.sub_task_id.
  EXPECT_EQ(response.get("task_metadata"), (Json{{"sub_task_id", "s"}}));
  EXPECT_EQ(response.get("err_msg"), "");
  // Metadata set before parsing survives it.
  EXPECT_EQ(response.metadata().get("content_type"), "application/json");
}

TEST(ParseJsonHandler, AnEmptyBodyLeavesEveryAttributeNull) {
  QelResponse response;
  EXPECT_TRUE(parse_json(RawResponse{200, "OK", {}, ""}, response));
  EXPECT_TRUE(response.get("success").is_null());
  EXPECT_TRUE(response.get("task_metadata").is_null());
  EXPECT_TRUE(response.get("task").is_null());
}

TEST(ParseJsonHandler, RejectsBodiesThatAreNotJsonObjects) {
  // This is well-formed JSON, refused for its 3000 nested arrays alone.
  const std::string too_deep = "{\"a\": " + std::string(3000, '[') + std::string(3000, ']') + "}";
  for (const std::string& body : {std::string("OK"), std::string("[1, 2]"), std::string("\"text\""),
                                  std::string("{\"a\": 1} trailing"), too_deep}) {
    QelResponse response;
    EXPECT_THROW(parse_json(RawResponse{200, "OK", {}, body}, response), ResponseFormatError) << body;
  }
}

}  // namespace
}  // namespace norvoqel::handler
