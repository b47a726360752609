/*
 * Holds the hand-written response head formatter to the bytes Beast would produce. One test
 * formats the same response both ways and compares the text; the other checks that the formatter
 * returns nothing where Beast applies rules of its own.
 */
#include "web/response_head.hpp"

#include <gtest/gtest.h>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

namespace tessery::web {
namespace {

namespace http = boost::beast::http;

// The head as the server wrote it through Beast before the fast path existed.
std::string beast_head(const Response& response, bool head, unsigned version, bool keep_alive) {
  http::response<http::string_body> out;
  out.version(version);
  out.result(response.status);
  // insert() adds a field without replacing an earlier one of the same name, so repeated headers
  // survive.
  for (const auto& [name, value] : response.headers) out.insert(name, value);
  if (head) {
    // A HEAD answer carries no body but still states its size, so the length is set by hand. In
    // the other branch prepare_payload() derives it from the body.
    out.content_length(response.body.size());
    out.keep_alive(keep_alive);
  } else {
    out.body() = response.body;
    out.keep_alive(keep_alive);
    out.prepare_payload();
  }
  http::response_serializer<http::string_body> serializer{out};
  // Splitting makes the first next() call hand over the header alone; otherwise body bytes could
  // end up in the text as well.
  serializer.split(true);
  boost::system::error_code ec;
  std::string text;
  serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
    text = boost::beast::buffers_to_string(buffers);
  });
  EXPECT_FALSE(ec);
  return text;
}

TEST(ResponseHead, MatchesBeastByteForByte) {
  auto json = Response::json(R"({"success":true})");
  json.set_header("access-control-allow-origin", "*");
  json.set_header("vary", "origin, access-control-request-method");
  auto created = Response::text(201, "made");
  // 599 has no standard reason phrase, so both sides must agree on the text put in its place.
  auto unknown = Response::text(599, "odd");
  Response empty;
  empty.headers.emplace_back("Set-Cookie", "a=b; Path=/");
  std::string large(100000, 'x');
  auto big = Response::text(200, large);
  // Five responses, two versions, two keep-alive settings and two head settings make 40
  // comparisons. Keep-alive needs both versions because HTTP/1.0 closes by default and HTTP/1.1
  // stays open.
  for (const Response* response : {&json, &created, &unknown, &empty, &big})
    for (unsigned version : {10u, 11u})
      for (bool keep_alive : {true, false})
        for (bool head : {false, true}) {
          SCOPED_TRACE(testing::Message() << response->status << " HTTP/" << version
                                          << " keep-alive " << keep_alive << " head " << head);
          auto fast = format_response_head(*response, head, version, keep_alive);
          ASSERT_TRUE(fast);
          EXPECT_EQ(*fast, beast_head(*response, head, version, keep_alive));
        }
}

// The refused cases are headers that Beast's own framing calls manage, a line break in a name or
// value, which would split the head, and statuses that HTTP defines as having no body.
TEST(ResponseHead, LeavesBeastsOwnRulesToBeast) {
  auto with = [](std::string name, std::string value) {
    auto r = Response::text(200, "x");
    r.headers.emplace_back(std::move(name), std::move(value));
    return r;
  };
  auto bodiless = [](unsigned status) {
    Response r;
    r.status = status;
    return r;
  };
  Response cases[] = {with("connection", "upgrade"),
                      with("Content-Length", "5"),
                      with("transfer-encoding", "chunked"),
                      with("x-note", "a\r\nset-cookie: evil=1"),
                      with("x-bad\nname", "v"),
                      bodiless(204),
                      bodiless(304),
                      bodiless(101)};
  for (const auto& response : cases)
    EXPECT_FALSE(format_response_head(response, false, 11, true)) << response.status;
}

}  // namespace
}  // namespace tessery::web
