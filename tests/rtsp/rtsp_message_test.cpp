/*
 * Checks the text side of RTSP: parsing a header block, writing an answer, and cutting a byte
 * stream into requests and interleaved packets. The parser and writer tests work on whole blocks.
 * ClientStream gets its bytes in pieces through append and hands out finished items through next,
 * which has to be called until it returns nothing because one piece can complete several items.
 * Its tests also watch the number of buffered bytes, so that long headers and bodies do not pile
 * up in memory.
 */
#include "rtsp/rtsp_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessery::rtsp {
namespace {

TEST(RtspRequestParser, TableOfBlocks) {
  // The defaults serve the rows that must fail, where only the first two fields are read, and the
  // rows without a Content-Length, which parse as 0.
  struct Case {
    const char* block;
    bool parses;
    const char* method = "";
    const char* uri = "";
    std::size_t content_length = 0;
  };
  // Header names match in any case, and the space after the colon may be missing, as in
  // contentLENGTH:0 with its hyphen. A negative, half numeric or overflowing Content-Length fails
  // the whole block instead of being clamped, since a wrong length would shift where the next
  // request begins.
  const std::vector<Case> cases{
      {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", true, "OPTIONS", "*"},
      {"DESCRIBE rtsp://h:8554/live RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n", true,
       "DESCRIBE", "rtsp://h:8554/live"},
      {"SET_PARAMETER rtsp://h/live RTSP/1.0\r\nContent-Length: 12\r\n\r\n", true, "SET_PARAMETER",
       "rtsp://h/live", 12},
      {"GET_PARAMETER * RTSP/1.0\r\ncontent-LENGTH:0\r\n\r\n", true, "GET_PARAMETER", "*"},
      {"", false},
      {"\r\n\r\n", false},
      {"OPTIONS *\r\n\r\n", false},            // no version
      {"OPTIONS * HTTP/1.1\r\n\r\n", false},   // not RTSP
      {"OPTIONS  * RTSP/1.0\r\n\r\n", false},  // empty URI
      {"OPT(IONS * RTSP/1.0\r\n\r\n", false},  // method is no token
      {"OPTIONS * RTSP/1.0\r\nNoColon\r\n\r\n", false},
      {"OPTIONS * RTSP/1.0\r\nBad Name: x\r\n\r\n", false},
      {"OPTIONS * RTSP/1.0\r\n: empty\r\n\r\n", false},
      {"OPTIONS * RTSP/1.0\r\nX: a\x01z\r\n\r\n", false},   // control byte
      {"OPTIONS * RTSP/1.0\r\nX: a\nY: b\r\n\r\n", false},  // bare line feed inside a value
      {"OPTIONS * RTSP/1.0\r\nContent-Length: -1\r\n\r\n", false},
      {"OPTIONS * RTSP/1.0\r\nContent-Length: 12x\r\n\r\n", false},
      {"OPTIONS * RTSP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    auto parsed = parse_rtsp_request(c.block);
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (!parsed) continue;
    EXPECT_EQ(parsed->method, c.method);
    EXPECT_EQ(parsed->uri, c.uri);
    EXPECT_EQ(parsed->version, "RTSP/1.0");
    EXPECT_EQ(parsed->content_length, c.content_length);
  }
}

TEST(RtspRequestParser, HeadersAreFoundWithoutRegardToCase) {
  // The spaces around 7 are trimmed before the value is returned, and a header that was not sent
  // gives an empty result rather than an empty string.
  auto r = parse_rtsp_request("SETUP x RTSP/1.0\r\ncseq:  7 \r\nTRANSPORT: RTP/AVP/TCP\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("cseq"), "7");
  EXPECT_EQ(r->header("transport"), "RTP/AVP/TCP");
  EXPECT_FALSE(r->header("session"));
}

// A complete block leaves the buffer together with its blank line. An incomplete one stays
// untouched, so more bytes can be appended and the call repeated.
TEST(TakeRequestBytes, TakesOneCompleteBlockAtATime) {
  std::string buffer = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\nOPTIONS * RTSP/1.0\r\n";
  auto first = take_request_bytes(buffer);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  EXPECT_FALSE(take_request_bytes(buffer));
  EXPECT_EQ(buffer, "OPTIONS * RTSP/1.0\r\n");
}

// A missing CSeq is answered with 1, while a CSeq sent without a value is echoed empty. CSeq and
// Session come before the response's own headers and Content-Length comes last. Content-Length is
// left out when there is no body, and Session when it is empty.
TEST(RtspResponseWriter, EchoesCSeqAndOrdersHeaders) {
  auto with = parse_rtsp_request("DESCRIBE x RTSP/1.0\r\nCSeq: 42\r\n\r\n").value();
  auto without = parse_rtsp_request("DESCRIBE x RTSP/1.0\r\n\r\n").value();
  auto empty = parse_rtsp_request("DESCRIBE x RTSP/1.0\r\nCSeq:\r\n\r\n").value();
  RtspResponse sdp{.status = 200,
                   .headers = {{"Content-Type", "application/sdp"}},
                   .body = "v=0\r\n",
                   .session = "abc"};
  EXPECT_EQ(serialize_response(with, sdp).value(),
            "RTSP/1.0 200 OK\r\nCSeq: 42\r\nSession: abc\r\nContent-Type: application/sdp\r\n"
            "Content-Length: 5\r\n\r\nv=0\r\n");
  EXPECT_EQ(serialize_response(without, {.status = 404, .session = ""}).value(),
            "RTSP/1.0 404 Not Found\r\nCSeq: 1\r\n\r\n");
  EXPECT_EQ(serialize_response(empty, {.status = 455}).value(),
            "RTSP/1.0 455 Method Not Valid In This State\r\nCSeq: \r\n\r\n");
  // A code outside the fixed set goes out as 500.
  EXPECT_EQ(serialize_response(with, {.status = 302}).value(),
            "RTSP/1.0 500 Internal Server Error\r\nCSeq: 42\r\n\r\n");
  // A header name with a space would make a malformed answer, so the writer returns an error in
  // place of text.
  auto bad = serialize_response(with, {.status = 200, .headers = {{"Bad Name", "x"}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), AppError::Kind::bad_request);
  // The bare form takes no request and therefore writes no CSeq. The reason text becomes the body,
  // 24 bytes long here.
  EXPECT_EQ(
      serialize_bare_response(453, "another client is active"),
      "RTSP/1.0 453 Not Enough Bandwidth\r\nContent-Length: 24\r\n\r\nanother client is active");
}

// Feeds `input` in pieces of `chunk` bytes and names every item that comes out.
std::vector<std::string> items_of(const std::string& input, std::size_t chunk) {
  ClientStream stream;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < input.size(); i += chunk) {
    auto piece = input.substr(i, chunk);
    stream.append({piece.data(), piece.size()});
    // Drained after each piece, because a piece may finish several items or none. A packet is
    // named by channel and size, so $1:8 is eight bytes on channel 1.
    while (auto item = stream.next()) {
      if (auto* r = std::get_if<RtspRequest>(&*item))
        out.push_back(r->method);
      else if (auto* p = std::get_if<InterleavedPacket>(&*item))
        out.push_back("$" + std::to_string(p->channel) + ":" + std::to_string(p->size));
      else if (std::holds_alternative<UnparsableRequest>(*item))
        out.push_back("bad");
      else {
        out.push_back("oversized");  // the connection ends here
        return out;
      }
    }
  }
  return out;
}

TEST(ClientStream, SplitsRequestsBodiesAndInterleavedPacketsWhateverTheReadSizes) {
  // The explicit length of 4 is needed because the framing header contains a zero byte; without it
  // the string would end after the channel. The last two bytes give the payload size, 8.
  std::string rtcp = std::string{"$\x01\x00\x08", 4} + "RRRRRRRR";
  struct Case {
    std::string input;
    std::vector<std::string> items;
  };
  // In the second row the body is 19 characters and two line ends, 23 bytes in all, and the
  // TEARDOWN inside it must not come out as an item.
  const std::vector<Case> cases{
      // Two requests in one segment are served in order.
      {"OPTIONS * RTSP/1.0\r\n\r\nDESCRIBE x RTSP/1.0\r\n\r\n", {"OPTIONS", "DESCRIBE"}},
      // A body is skipped by its length, even when it looks like a request.
      {"SET_PARAMETER x RTSP/1.0\r\nContent-Length: 23\r\n\r\nTEARDOWN x RTSP/1.0\r\n\r\n"
       "OPTIONS * RTSP/1.0\r\n\r\n",
       {"SET_PARAMETER", "OPTIONS"}},
      // RTCP from the player between keep-alives; line ends between requests are dropped.
      {rtcp + "GET_PARAMETER x RTSP/1.0\r\n\r\n\r\n" + rtcp + "TEARDOWN x RTSP/1.0\r\n\r\n",
       {"$1:8", "GET_PARAMETER", "$1:8", "TEARDOWN"}},
      // A packet whose bytes contain a header end is not read as a request.
      {std::string{"$\x00\x00\x06", 4} + "\r\n\r\nAB" + "OPTIONS * RTSP/1.0\r\n\r\n",
       {"$0:6", "OPTIONS"}},
      // A broken block is reported, and the stream goes on after it.
      {"HELLO\r\n\r\nOPTIONS * RTSP/1.0\r\n\r\n", {"bad", "OPTIONS"}},
  };
  for (const auto& c : cases) {
    // Pieces of one byte put a read boundary inside every header end and framing header; the last
    // size delivers the whole input at once.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7}, c.input.size()}) {
      SCOPED_TRACE(::testing::Message() << c.input << " in pieces of " << chunk);
      EXPECT_EQ(items_of(c.input, chunk), c.items);
    }
  }
}

TEST(ClientStream, RefusesAHeaderBlockPastTheLimitWithoutGrowing) {
  std::string endless = "OPTIONS * RTSP/1.0\r\nX: " + std::string(kMaxHeaderBlock, 'a');
  // No header end ever arrives here, so the refusal has to come from the number of bytes alone.
  EXPECT_EQ(items_of(endless, 4096), std::vector<std::string>{"oversized"});
  // Ended, but too long all the same.
  EXPECT_EQ(items_of(endless + "\r\n\r\n", endless.size() + 4),
            std::vector<std::string>{"oversized"});
  // Just under the limit is still a request.
  std::string head = "OPTIONS * RTSP/1.0\r\nX: ";
  // The filler is reduced by the head and by the four bytes of the blank line, which makes the
  // block exactly kMaxHeaderBlock bytes long.
  std::string fits = head + std::string(kMaxHeaderBlock - head.size() - 4, 'a') + "\r\n\r\n";
  EXPECT_EQ(items_of(fits, 1000), std::vector<std::string>{"OPTIONS"});

  ClientStream stream;
  std::string chunk(4096, 'b');
  // 12288 bytes without a line end are still an unfinished header: next reports neither a request
  // nor a refusal, and the buffer stays within the limit.
  for (int i = 0; i < 3; ++i) stream.append({chunk.data(), chunk.size()});
  EXPECT_FALSE(stream.next());
  EXPECT_LE(stream.buffered(), kMaxHeaderBlock);
}

TEST(ClientStream, DropsAHugeBodyAsItArrives) {
  ClientStream stream;
  std::string head = "SET_PARAMETER x RTSP/1.0\r\nContent-Length: 1000000\r\n\r\n";
  stream.append({head.data(), head.size()});
  // The request comes out as soon as its header block is complete, before any byte of the body has
  // arrived.
  ASSERT_TRUE(stream.next());
  std::string piece(8192, 'z');
  for (int i = 0; i < 122; ++i) {
    stream.append({piece.data(), piece.size()});
    EXPECT_FALSE(stream.next());
    EXPECT_EQ(stream.buffered(), 0u);
  }
  // 122 pieces of 8192 bytes are 999'424, so 576 bytes of the body remain. They share a segment
  // with the next request, which must be found right behind them.
  std::string tail = std::string(1000000 - 122 * 8192, 'z') + "OPTIONS * RTSP/1.0\r\n\r\n";
  stream.append({tail.data(), tail.size()});
  auto next = stream.next();
  ASSERT_TRUE(next);
  EXPECT_EQ(std::get<RtspRequest>(*next).method, "OPTIONS");
}

}  // namespace
}  // namespace tessery::rtsp
