/*
 * Covers two text conversions behind the terminal proxy, the request head sent out and the raw
 * answer read back, and the parsing of a log line count from a query string. No socket is
 * involved: each test passes strings in and compares what comes out. The answer and line count
 * tests walk tables in which a case expects either a value or a refusal.
 */
#include "web/handlers/terminal.hpp"
#include "web/handlers/extensions.hpp"

#include <gtest/gtest.h>

namespace tessery::web::handlers {
namespace {

// The query is what follows the first '?', while the target keeps it. "/api/terminal/token?"
// therefore has an empty query but still ends in '?', which the expected request line preserves.
Request request(std::string target, std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.target = std::move(target);
  auto q = r.target.find('?');
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  r.headers = std::move(headers);
  return r;
}

TEST(TerminalProxy, RequestText) {
  // One Host only: the browser's would be a second one.
  auto r = request("/api/terminal/token?", {{"host", "kvm.lan"},
                                            {"Host", "other.lan"},
                                            {"upgrade", "websocket"},
                                            {"Connection", "keep-alive"},
                                            {"cookie", "tessery_session=abc"},
                                            {"authorization", "Bearer abc"},
                                            {"x-odd", "caf\xC3\xA9"},
                                            {"accept", "*/*"},
                                            {"accept", "text/html"}});
  // The path comes from the second argument, not from the target. Its CR LF becomes %0D%0A, so "X:
  // y" cannot start a header line of its own. Host, upgrade, connection, cookie, authorization and
  // the non-ASCII x-odd are dropped, and both accept lines stay in order.
  EXPECT_EQ(terminal_request_text("GET", "a b\r\nX: y/t", r),
            "GET /api/terminal/a%20b%0D%0AX:%20y/t? HTTP/1.1\r\nHost: localhost\r\n"
            "Connection: close\r\naccept: */*\r\naccept: text/html\r\n\r\n");
  // An empty path still gets the slash after "terminal", and the query is appended to that.
  EXPECT_EQ(terminal_request_text("GET", "", request("/api/terminal?arg=ls", {})),
            "GET /api/terminal/?arg=ls HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

TEST(TerminalProxy, AnswerParsing) {
  // A case with a non-empty error expects failure, and its status, headers and body are then not
  // compared.
  struct Case {
    const char* name;
    // A string, so a case can give its length: 21 is 15 bytes of status line, 4 of line ends and 2
    // of body.
    std::string raw;
    unsigned status;
    // Compared as a vector, so order, repeats and the case of names all count.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string error;
  } cases[] = {
      {"status, headers and body",
       "HTTP/1.1 404 Not Found\r\nX-A: 1\r\nConnection: close\r\nUpgrade: tty\r\nno "
       "colon\r\n\r\nbody",
       404,
       {{"X-A", "1"}, {"Upgrade", "tty"}},
       "body",
       ""},
      {"the session cookie stays ours",
       "HTTP/1.1 200 OK\r\nSet-Cookie: tessery_session=forged; Path=/\r\n"
       "set-cookie:  tessery_session =x\r\nSet-Cookie: tessery_session_x=1\r\n"
       "Set-Cookie: ttyd=2\r\n\r\n",
       200,
       {{"Set-Cookie", "tessery_session_x=1"}, {"Set-Cookie", "ttyd=2"}},
       "",
       ""},
      {"status not a number", "HTTP/1.1 abc\r\n\r\n", 200, {}, "", ""},
      {"status too large", "HTTP/1.1 1000 Big\r\n\r\nx", 200, {}, "x", ""},
      {"body bytes kept",
       std::string{"HTTP/1.1 200 OK\r\n\r\n\xFF\xFE", 21},
       200,
       {},
       "\xFF\xFE",
       ""},
      {"chunked body decoded",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=1\r\nde\r\n0\r\n\r\n",
       200,
       {},
       "abcde",
       ""},
      {"broken chunks",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc",
       0,
       {},
       "",
       "Internal error: Invalid HTTP response"},
      {"no blank line", "HTTP/1.1 200 OK\r\n", 0, {}, "", "Internal error: Invalid HTTP response"},
      {"empty", "", 0, {}, "", "Internal error: Invalid HTTP response"},
      {"only the terminator", "\r\n\r\n", 0, {}, "", "Internal error: Missing status line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_terminal_answer(c.raw);
    if (!c.error.empty()) {
      // The assertion ends the whole test, because error() may only be read when there is no
      // value.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->headers, c.headers);
    EXPECT_EQ(got->body, c.body);
  }
}

TEST(ExtensionLogs, LineCount) {
  // A missing count gives 100 and anything above 500 is cut to 500. "%2B5" is decoded to "+5" and
  // read as 5. Twenty nines overflow 64 bits and are refused rather than cut, as is a repeated
  // parameter.
  struct Case {
    const char* query;
    std::optional<std::size_t> lines;  // nothing: refused
  } cases[] = {
      {"", 100},
      {"other=1", 100},
      {"lines=0", 0},
      {"lines=501", 500},
      {"lines=10000", 500},
      {"lines=%2B5", 5},
      {"lines=+7", 7},
      {"lines=-1", std::nullopt},
      {"lines=abc", std::nullopt},
      {"lines=1.5", std::nullopt},
      {"lines=99999999999999999999", std::nullopt},
      {"lines=1&lines=2", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = log_line_count(c.query);
    // Only the value or its absence is compared, so the kind of refusal does not matter here.
    EXPECT_EQ(got ? std::optional<std::size_t>{*got} : std::nullopt, c.lines) << c.query;
  }
}

}  // namespace
}  // namespace tessery::web::handlers
